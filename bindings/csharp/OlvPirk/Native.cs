// The C interface of libolv_pirk as the runtime sees it: one declaration per
// exported function of include/olv_pirk.h, with the marshalling spelt out so
// that Mono, Unity's Mono and IL2CPP all treat it the same way.
//
// - The library is named "libolv_pirk" without an extension. Windows' loader
//   adds ".dll" (the DLL is libolv_pirk.dll); Mono on Linux and macOS tries
//   the name with ".so" / ".dylib" appended first, which gives libolv_pirk.so.
//   "olv_pirk" would not do: Windows would look for olv_pirk.dll.
// - Every returned const char * is an IntPtr: the library owns that memory,
//   and a string return type would make the runtime free it.
// - Every char * argument is a byte[] holding NUL-terminated UTF-8 that
//   Utf8.Encode made; a byte[] goes across pinned, as a pointer to its first
//   byte. No CharSet is involved, so no code page ever touches the text.
// - C bool is one byte: every bool return is marshalled as I1.
// - Callbacks are cdecl function pointers; the delegates passed here are the
//   static fields of Trampolines, alive for as long as the domain.
using System;
using System.Runtime.InteropServices;

namespace OlvPirk
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void ClientFn(IntPtr client);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void ErrorFn(int error);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void ConnectionFn(int connected);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void StateFn(IntPtr client, int state);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void MessageFn(IntPtr client, int type, IntPtr data);

    // olv_pirk_options, member for member. The function pointers are IntPtr
    // taken from the static delegates, so the struct itself is blittable.
    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeOptions
    {
        public uint size;
        public IntPtr web_root;
        public IntPtr on_client_added;
        public IntPtr on_client_removed;
        public IntPtr on_error;
        public IntPtr on_connection_changed;
        public int dispatch;
        public uint connect_retry_ms;  // 0: the library's default
    }

    internal static class Native
    {
        internal const string Library = "libolv_pirk";

        internal const int DispatchThreads = 0;
        internal const int DispatchQueued = 1;

        // --- Version -----------------------------------------------------

        [DllImport(Library, EntryPoint = "olv_pirk_get_version", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern uint olv_pirk_get_version();

        // --- Lifecycle ---------------------------------------------------

        [DllImport(Library, EntryPoint = "olv_pirk_init", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void olv_pirk_init(byte[] web_root, ClientFn on_client_added,
                                                  ClientFn on_client_removed, ErrorFn on_error);

        [DllImport(Library, EntryPoint = "olv_pirk_init_ex", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_init_ex(ref NativeOptions options);

        [DllImport(Library, EntryPoint = "olv_pirk_dispatch", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_dispatch();

        [DllImport(Library, EntryPoint = "olv_pirk_is_connected", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool olv_pirk_is_connected();

        [DllImport(Library, EntryPoint = "olv_pirk_release", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void olv_pirk_release();

        [DllImport(Library, EntryPoint = "olv_pirk_set_active_layout", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_set_active_layout(byte[] layout);

        // --- Client queries ----------------------------------------------

        [DllImport(Library, EntryPoint = "olv_pirk_client_get_type", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_get_type(IntPtr client);

        [DllImport(Library, EntryPoint = "olv_pirk_client_get_id", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr olv_pirk_client_get_id(IntPtr client);

        [DllImport(Library, EntryPoint = "olv_pirk_client_get_name", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr olv_pirk_client_get_name(IntPtr client);

        [DllImport(Library, EntryPoint = "olv_pirk_client_get_device_count", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern uint olv_pirk_client_get_device_count(IntPtr client);

        [DllImport(Library, EntryPoint = "olv_pirk_client_get_device", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr olv_pirk_client_get_device(IntPtr client, uint index);

        [DllImport(Library, EntryPoint = "olv_pirk_client_is_connected", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool olv_pirk_client_is_connected(IntPtr client);

        [DllImport(Library, EntryPoint = "olv_pirk_client_is_interactive", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool olv_pirk_client_is_interactive(IntPtr client);

        [DllImport(Library, EntryPoint = "olv_pirk_client_get_visibility", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_get_visibility(IntPtr client);

        // --- Device queries ----------------------------------------------

        [DllImport(Library, EntryPoint = "olv_pirk_client_device_get_type", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_device_get_type(IntPtr device);

        [DllImport(Library, EntryPoint = "olv_pirk_client_device_get_index", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern uint olv_pirk_client_device_get_index(IntPtr device);

        [DllImport(Library, EntryPoint = "olv_pirk_client_device_get_name", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern IntPtr olv_pirk_client_device_get_name(IntPtr device);

        // --- Client requests ---------------------------------------------

        [DllImport(Library, EntryPoint = "olv_pirk_client_set_active_layout", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_set_active_layout(IntPtr client, byte[] layout);

        [DllImport(Library, EntryPoint = "olv_pirk_client_set_variable", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_set_variable(IntPtr client, byte[] name, byte[] value);

        [DllImport(Library, EntryPoint = "olv_pirk_client_send_message", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_send_message(IntPtr client, int type, byte[] data);

        [DllImport(Library, EntryPoint = "olv_pirk_client_check_active_layout", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_check_active_layout(IntPtr client, byte[] layout);

        [DllImport(Library, EntryPoint = "olv_pirk_client_check_variable", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_check_variable(IntPtr client, byte[] name, byte[] value);

        [DllImport(Library, EntryPoint = "olv_pirk_client_check_message", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern int olv_pirk_client_check_message(IntPtr client, int type, byte[] data);

        // --- Client callbacks --------------------------------------------

        [DllImport(Library, EntryPoint = "olv_pirk_client_set_on_state_changed", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void olv_pirk_client_set_on_state_changed(IntPtr client, StateFn callback);

        [DllImport(Library, EntryPoint = "olv_pirk_client_set_on_devices_changed", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void olv_pirk_client_set_on_devices_changed(IntPtr client, ClientFn callback);

        [DllImport(Library, EntryPoint = "olv_pirk_client_set_on_message_received", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void olv_pirk_client_set_on_message_received(IntPtr client, MessageFn callback);
    }
}
