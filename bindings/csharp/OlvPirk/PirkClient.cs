// A remote client as the game sees it. Everything it shows is a copy taken
// inside the session's Dispatch when the library reported it, so it can be
// read at any time, also after the client has left. Its requests go to the
// library only while the client is present: each counts itself in flight
// under the client's own small lock, never held across the library's call,
// and the client's removal waits for those in flight before the library may
// free the handle.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Threading;

namespace OlvPirk
{
    public sealed class PirkClient
    {
        private static readonly IReadOnlyList<PirkDevice> NoDevices = new ReadOnlyCollection<PirkDevice>(new PirkDevice[0]);

        private readonly PirkSession session;
        private readonly IntPtr handle;     // valid while !left or inFlight > 0
        private readonly object sync = new object();
        private volatile bool left;         // set under sync
        private int inFlight;               // requests inside the library, under sync

        private volatile bool connected;
        private volatile bool interactive;
        private volatile PirkVisibility visibility;
        private volatile IReadOnlyList<PirkDevice> devices = NoDevices;

        /// <summary>Connected, interactive or visibility changed; the property already has its new value.</summary>
        public event Action<PirkClient, PirkStateChange> StateChanged;
        /// <summary>The devices changed; Devices is the new list (the old list object is left as it was).</summary>
        public event Action<PirkClient> DevicesChanged;
        /// <summary>An application message from the client: its kind and its text.</summary>
        public event Action<PirkClient, PirkMessageType, string> MessageReceived;

        // Inside the client-added callback, on the session's thread.
        internal PirkClient(PirkSession session, IntPtr handle)
        {
            this.session = session;
            this.handle = handle;
            Id = Utf8.Decode(Native.olv_pirk_client_get_id(handle)) ?? string.Empty;
            Name = Utf8.Decode(Native.olv_pirk_client_get_name(handle)) ?? string.Empty;
            int type = Native.olv_pirk_client_get_type(handle);
            Type = type >= 0 && type <= (int)PirkClientType.Web ? (PirkClientType)type : PirkClientType.Unknown;
            CopyState();
            CopyDevices();
        }

        public PirkSession Session { get { return session; } }
        /// <summary>The host's id of the client; unique among the clients present.</summary>
        public string Id { get; private set; }
        public string Name { get; private set; }
        public PirkClientType Type { get; private set; }
        public bool IsConnected { get { return connected; } }
        public bool IsInteractive { get { return interactive; } }
        public PirkVisibility Visibility { get { return visibility; } }
        /// <summary>The input devices as of the last DevicesChanged (a read-only copy).</summary>
        public IReadOnlyList<PirkDevice> Devices { get { return devices; } }

        /// <summary>true once the client has left or its session was disposed.</summary>
        public bool HasLeft
        {
            get { return left; }
        }

        /// <summary>Sets this client's controller layout.</summary>
        public PirkResult SetActiveLayout(string layout)
        {
            return Layout(layout, false);
        }

        /// <summary>Sets a named variable on this client.</summary>
        public PirkResult SetVariable(string name, string value)
        {
            return Variable(name, value, false);
        }

        /// <summary>Sends an application message; a failed delivery comes later as the session's Error.</summary>
        public PirkResult SendMessage(PirkMessageType type, string text)
        {
            return Message(type, text, false);
        }

        // The checks answer what the request of the same name would give, without
        // sending anything: Ok when its frame fits, SendFailed when it is too
        // long, RequestInvalid or InvalidHandle as the request would. Whether the
        // host is connected does not enter into it.

        /// <summary>What SetActiveLayout would give for this layout, without sending it.</summary>
        public PirkResult CheckActiveLayout(string layout)
        {
            return Layout(layout, true);
        }

        /// <summary>What SetVariable would give for this name and value, without sending it.</summary>
        public PirkResult CheckVariable(string name, string value)
        {
            return Variable(name, value, true);
        }

        /// <summary>What SendMessage would give for this message, without sending it.</summary>
        public PirkResult CheckMessage(PirkMessageType type, string text)
        {
            return Message(type, text, true);
        }

        private PirkResult Layout(string layout, bool checkOnly)
        {
            byte[] text = Utf8.Encode(layout);
            if (!Enter())
                return PirkResult.InvalidHandle;
            try
            {
                if (text == null)
                    return PirkResult.RequestInvalid;
                return (PirkResult)(checkOnly
                    ? Native.olv_pirk_client_check_active_layout(handle, text)
                    : Native.olv_pirk_client_set_active_layout(handle, text));
            }
            finally
            {
                Exit();
            }
        }

        private PirkResult Variable(string name, string value, bool checkOnly)
        {
            byte[] nameBytes = Utf8.Encode(name);
            byte[] valueBytes = Utf8.Encode(value);
            if (!Enter())
                return PirkResult.InvalidHandle;
            try
            {
                if (nameBytes == null || valueBytes == null)
                    return PirkResult.RequestInvalid;
                return (PirkResult)(checkOnly
                    ? Native.olv_pirk_client_check_variable(handle, nameBytes, valueBytes)
                    : Native.olv_pirk_client_set_variable(handle, nameBytes, valueBytes));
            }
            finally
            {
                Exit();
            }
        }

        private PirkResult Message(PirkMessageType type, string text, bool checkOnly)
        {
            byte[] data = Utf8.Encode(text);
            if (!Enter())
                return PirkResult.InvalidHandle;
            try
            {
                if (data == null || (type != PirkMessageType.String && type != PirkMessageType.Bytes))
                    return PirkResult.RequestInvalid;
                return (PirkResult)(checkOnly
                    ? Native.olv_pirk_client_check_message(handle, (int)type, data)
                    : Native.olv_pirk_client_send_message(handle, (int)type, data));
            }
            finally
            {
                Exit();
            }
        }

        public PirkResult SendMessage(string text)
        {
            return SendMessage(PirkMessageType.String, text);
        }

        public override string ToString()
        {
            return Id + " \"" + Name + "\"";
        }

        // --- From the session, on its thread --------------------------------

        // A request counts itself in flight, unless the client has left.
        private bool Enter()
        {
            lock (sync)
            {
                if (left)
                    return false;
                ++inFlight;
                return true;
            }
        }

        private void Exit()
        {
            lock (sync)
            {
                if (--inFlight == 0 && left)
                    Monitor.PulseAll(sync);
            }
        }

        // No request starts on the handle from now on; returns once those
        // already inside the library with it have returned. A request waits
        // in the library for a bounded time only, so this does too.
        internal void MarkLeft()
        {
            lock (sync)
            {
                left = true;
                while (inFlight > 0)
                    Monitor.Wait(sync);
            }
        }

        internal void OnStateChanged(PirkStateChange change)
        {
            CopyState();
            session.Raise(StateChanged, this, change);
        }

        internal void OnDevicesChanged()
        {
            CopyDevices();
            session.Raise(DevicesChanged, this);
        }

        internal void OnMessage(PirkMessageType type, string text)
        {
            session.Raise(MessageReceived, this, type, text);
        }

        private void CopyState()
        {
            connected = Native.olv_pirk_client_is_connected(handle);
            interactive = Native.olv_pirk_client_is_interactive(handle);
            int shown = Native.olv_pirk_client_get_visibility(handle);
            visibility = shown >= 0 && shown <= (int)PirkVisibility.NotVisible ? (PirkVisibility)shown : PirkVisibility.NotVisible;
        }

        // The device handles live only until the next change, so everything
        // is copied now.
        private void CopyDevices()
        {
            uint count = Native.olv_pirk_client_get_device_count(handle);
            if (count == 0)
            {
                devices = NoDevices;
                return;
            }
            List<PirkDevice> copy = new List<PirkDevice>((int)Math.Min(count, 1024u));
            for (uint i = 0; i < count; ++i)
            {
                IntPtr device = Native.olv_pirk_client_get_device(handle, i);
                if (device == IntPtr.Zero)
                    break;
                int type = Native.olv_pirk_client_device_get_type(device);
                copy.Add(new PirkDevice(
                    type >= 0 && type <= (int)PirkDeviceType.Gamepad ? (PirkDeviceType)type : PirkDeviceType.Unknown,
                    Native.olv_pirk_client_device_get_index(device),
                    Utf8.Decode(Native.olv_pirk_client_device_get_name(device)) ?? string.Empty));
            }
            devices = new ReadOnlyCollection<PirkDevice>(copy);
        }
    }
}
