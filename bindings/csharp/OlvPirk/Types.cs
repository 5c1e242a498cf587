// The library's values as C# enums, with the numbers of include/olv_pirk.h.
using System;

namespace OlvPirk
{
    /// <summary>The result of a request, or an error the host reported.</summary>
    public enum PirkResult
    {
        /// <summary>The whole message was handed to the connection (not: delivered).</summary>
        Ok = 0,
        /// <summary>No session, or a client that has left or belongs to a disposed session. Nothing was sent.</summary>
        InvalidHandle = 1,
        /// <summary>Never reported; the base of the host's failures.</summary>
        RequestFailed = 2,
        /// <summary>The host refused a request, or the text cannot be sent (null, a NUL inside, an unpaired surrogate).</summary>
        RequestInvalid = 3,
        /// <summary>The connection broke while sending, or the message exceeds 16384 bytes.</summary>
        SendFailed = 4,
        /// <summary>Not connected to the host service; nothing was sent, nothing queued.</summary>
        NotConnected = 5,
        /// <summary>The session could not start (another one exists in the process).</summary>
        StartFailed = 6,
        /// <summary>Never reported; the base of the delivery failures.</summary>
        NotDelivered = 8,
        /// <summary>(Error event) a message named no known client.</summary>
        UnknownClientId = 9,
        /// <summary>(Error event) the client was not connected.</summary>
        ClientNotConnected = 10,
        /// <summary>(Error event) the host could not send the message to the client.</summary>
        ClientSendError = 11,
        /// <summary>(Error event) the client did not take the message in time.</summary>
        Timeout = 12
    }

    public enum PirkClientType
    {
        Unknown = 0,
        Mobile = 1,
        TV = 2,
        Web = 3
    }

    public enum PirkVisibility
    {
        Visible = 0,
        OutOfFocus = 1,
        NotVisible = 2
    }

    public enum PirkDeviceType
    {
        Unknown = 0,
        Keyboard = 1,
        Mouse = 2,
        Gamepad = 3
    }

    /// <summary>The property a client's StateChanged event reports.</summary>
    public enum PirkStateChange
    {
        Connected = 0,
        Interactive = 1,
        Visibility = 2
    }

    public enum PirkMessageType
    {
        String = 0,
        Bytes = 1
    }

    /// <summary>An input device of a client, copied when the client's devices last changed.</summary>
    public sealed class PirkDevice
    {
        internal PirkDevice(PirkDeviceType type, uint index, string name)
        {
            Type = type;
            Index = index;
            Name = name;
        }

        public PirkDeviceType Type { get; private set; }
        /// <summary>The device's index as the host numbers it.</summary>
        public uint Index { get; private set; }
        public string Name { get; private set; }

        public override string ToString()
        {
            return Type + " #" + Index + " \"" + Name + "\"";
        }
    }

    /// <summary>A session that could not be created.</summary>
    public sealed class PirkException : Exception
    {
        public PirkException(PirkResult result, string message) : base(message)
        {
            Result = result;
        }

        public PirkResult Result { get; private set; }
    }

    /// <summary>
    /// Versions as the library packs them: MAJOR * 10000 + MINOR * 100 + PATCH
    /// (1.1.0 is 10100). A session opens only on a library of the binding's
    /// major version that is not older than the binding.
    /// </summary>
    public static class PirkVersion
    {
        /// <summary>The version of the library this binding was written for (its OLV_PIRK_VERSION).</summary>
        public const uint Binding = 10100;

        /// <summary>The version of the library that is loaded.</summary>
        public static uint Library
        {
            get { return Native.olv_pirk_get_version(); }
        }

        /// <summary>"1.1.0" for 10100.</summary>
        public static string Format(uint version)
        {
            return (version / 10000) + "." + (version / 100 % 100) + "." + (version % 100);
        }

        // Why a library of version `loaded` cannot serve a binding of
        // version `binding`, or null when it can.
        internal static string Mismatch(uint loaded, uint binding)
        {
            if (loaded / 10000 != binding / 10000 && loaded > binding)
                return "libolv_pirk " + Format(loaded) + " is of another major version than this binding (" +
                       Format(binding) + "): use the binding that comes with that library, or libolv_pirk " +
                       (binding / 10000) + ".x.";
            if (loaded / 10000 != binding / 10000 || loaded < binding)
                return "libolv_pirk " + Format(loaded) + " is older than this binding (" + Format(binding) +
                       "): ship libolv_pirk " + Format(binding) + " or newer of major version " + (binding / 10000) + ".";
            return null;
        }
    }
}
