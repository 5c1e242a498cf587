// The session: one per process, as the library allows, always in the
// library's queued mode. The library then calls back only from inside
// olv_pirk_dispatch, which Dispatch() makes on the thread that created the
// session, so every event of this binding is raised there and the game is
// never entered from one of the library's threads.
//
// Threads. No lock of the binding is ever held across a call into the
// library, which may wait (a request up to its send timeout behind a host
// that stopped reading): the game's thread must not freeze behind a worker's
// request. Instead:
// - gate guards, briefly, the client table, the state flags below and the
//   count of session requests in flight. Events are never raised under it.
// - A request counts itself in flight (the session's count, or its client's
//   own, see PirkClient) before it calls the library and refuses to start
//   once the session is closing or the client has left. A client's removal
//   waits for that client's requests alone before the library may free its
//   handle; closing waits for all of them, so nothing of this session is
//   inside the library when the next one opens.
// - olv_pirk_dispatch and olv_pirk_release must not overlap: a Dispose from
//   another thread waits for a Dispatch in progress to end, and every Dispose
//   returns once the library is released, whichever thread releases it.
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;
#if UNITY_5_3_OR_NEWER
using AOT;
#endif

namespace OlvPirk
{
    /// <summary>
    /// The connection of the game to the host service and its remote clients.
    /// Create one, call <see cref="Dispatch"/> once a frame on the same thread,
    /// and <see cref="Dispose"/> it when the game (or play mode) ends.
    /// </summary>
    public sealed class PirkSession : IDisposable
    {
        // The session the library's callbacks belong to; null while none is open.
        private static readonly object s_guard = new object();
        private static volatile PirkSession s_current;
        private static bool s_unloadHooked;

        private readonly object gate = new object();
        private readonly int ownerThread;
        private readonly Dictionary<IntPtr, PirkClient> byHandle = new Dictionary<IntPtr, PirkClient>();
        private readonly List<PirkClient> clients = new List<PirkClient>();
        private readonly string webRoot;

        // Under gate:
        private volatile bool disposed;     // Dispose has begun: no new request starts
        private bool closed;                // the library is released and every request has returned
        private bool dispatching;           // the owner thread is inside olv_pirk_dispatch
        private bool releasePending;        // Dispose was called from an event handler
        private bool pendingRaise;          // ... and whether the release raises ClientRemoved
        private int releaser;               // the thread inside Release, 0 if none
        private int requests;               // session requests inside the library

        private bool raiseEvents = true;    // false during a release off the owner thread
        private List<Exception> failures;   // thrown by the game's handlers, rethrown by Dispatch

        /// <summary>A client arrived. Its events can be subscribed to here; none of them comes before.</summary>
        public event Action<PirkClient> ClientAdded;
        /// <summary>A client left, or the session is being disposed. Its requests give InvalidHandle from now on.</summary>
        public event Action<PirkClient> ClientRemoved;
        /// <summary>The host reported an error (RequestInvalid, UnknownClientId .. Timeout), or a "connect" could not be sent.</summary>
        public event Action<PirkResult> Error;
        /// <summary>true: the connection came up and the game was announced; resend layouts and variables here. false: it was lost.</summary>
        public event Action<bool> ConnectionChanged;

        /// <summary>
        /// Opens the session and starts connecting in the background. Throws
        /// InvalidOperationException while another PirkSession is open,
        /// ArgumentException for a web root that UTF-8 cannot carry, and
        /// PirkException when the library cannot start one (another session of
        /// the process holds it, or the library is older than this binding or
        /// of another major version: the message names both versions).
        /// </summary>
        public PirkSession(string webRoot)
        {
            byte[] root = Utf8.Encode(webRoot ?? string.Empty);
            if (root == null)
                throw new ArgumentException("The web root contains a NUL or an unpaired surrogate.", "webRoot");
            this.webRoot = webRoot ?? string.Empty;
            ownerThread = Thread.CurrentThread.ManagedThreadId;

            lock (s_guard)
            {
                if (s_current != null)
                    throw new InvalidOperationException("A PirkSession is already open: dispose it before creating another.");
                CheckVersion();
                HookUnload();
                // Set before the library exists, so no callback can miss it.
                s_current = this;
                int result;
                GCHandle pinned = GCHandle.Alloc(root, GCHandleType.Pinned);
                try
                {
                    NativeOptions options = new NativeOptions();
                    options.size = (uint)Marshal.SizeOf(typeof(NativeOptions));
                    options.web_root = pinned.AddrOfPinnedObject();
                    options.on_client_added = Trampolines.ClientAddedPointer;
                    options.on_client_removed = Trampolines.ClientRemovedPointer;
                    options.on_error = Trampolines.ErrorPointer;
                    options.on_connection_changed = Trampolines.ConnectionPointer;
                    options.dispatch = Native.DispatchQueued;
                    result = Native.olv_pirk_init_ex(ref options);
                }
                catch (EntryPointNotFoundException e)
                {
                    s_current = null;
                    throw new PirkException(PirkResult.StartFailed,
                        "This libolv_pirk has no olv_pirk_init_ex; it is older than the binding (" + e.Message + ").");
                }
                catch
                {
                    s_current = null;
                    throw;
                }
                finally
                {
                    pinned.Free();
                }
                if (result != (int)PirkResult.Ok)
                {
                    s_current = null;
                    throw new PirkException((PirkResult)result, result == (int)PirkResult.StartFailed
                        ? "libolv_pirk could not start a session: another one is open in this process."
                        : "libolv_pirk refused the session options (" + (PirkResult)result + ").");
                }
            }
        }

        // The library a game ships beside its scripts may be of another
        // release than the binding: an older one lacks what the binding
        // calls, one of another major version means something else by it.
        private static void CheckVersion()
        {
            uint loaded;
            try
            {
                loaded = Native.olv_pirk_get_version();
            }
            catch (EntryPointNotFoundException)
            {
                throw new PirkException(PirkResult.StartFailed,
                    "This libolv_pirk has no olv_pirk_get_version: it is older than 1.1.0, and this binding is " +
                    PirkVersion.Format(PirkVersion.Binding) + ".");
            }
            string mismatch = PirkVersion.Mismatch(loaded, PirkVersion.Binding);
            if (mismatch != null)
                throw new PirkException(PirkResult.StartFailed, mismatch);
        }

        public string WebRoot { get { return webRoot; } }

        /// <summary>true once Dispose has begun: every call is then harmless.</summary>
        public bool IsDisposed { get { return disposed; } }

        /// <summary>The session that is open in this domain, or null.</summary>
        public static PirkSession Current { get { lock (s_guard) return s_current; } }

        /// <summary>Whether the connection to the host is up and the game announced, right now.</summary>
        public bool IsConnected
        {
            get
            {
                if (!EnterRequest())
                    return false;
                try
                {
                    return Native.olv_pirk_is_connected();
                }
                finally
                {
                    ExitRequest();
                }
            }
        }

        /// <summary>The clients present, in order of arrival (a copy).</summary>
        public IReadOnlyList<PirkClient> Clients
        {
            get
            {
                lock (gate)
                    return clients.ToArray();
            }
        }

        /// <summary>
        /// Raises every event that has arrived since the last call, on this
        /// thread, in arrival order; returns how many the library handled. Call
        /// it once a frame on the thread that created the session. An exception
        /// thrown by a handler is rethrown here once the others have run.
        /// Inside a handler, or once disposed, it does nothing and returns 0.
        /// </summary>
        public int Dispatch()
        {
            if (Thread.CurrentThread.ManagedThreadId != ownerThread)
                throw new InvalidOperationException("Dispatch must be called on the thread that created the session.");
            lock (gate)
            {
                if (dispatching || disposed)
                    return 0;
                dispatching = true;
            }
            int handled = 0;
            bool release, raise;
            try
            {
                handled = Native.olv_pirk_dispatch();
            }
            finally
            {
                lock (gate)
                {
                    dispatching = false;
                    release = releasePending;
                    raise = pendingRaise;
                    releasePending = false;
                    if (release)
                        releaser = Thread.CurrentThread.ManagedThreadId;
                    // A Dispose on another thread may be waiting for this Dispatch.
                    Monitor.PulseAll(gate);
                }
            }
            if (release)
                Release(raise);
            ThrowFailures();
            return handled;
        }

        /// <summary>Sets the controller layout of every client.</summary>
        public PirkResult SetActiveLayout(string layout)
        {
            byte[] text = Utf8.Encode(layout);
            if (!EnterRequest())
                return PirkResult.InvalidHandle;
            try
            {
                if (text == null)
                    return PirkResult.RequestInvalid;
                return (PirkResult)Native.olv_pirk_set_active_layout(text);
            }
            finally
            {
                ExitRequest();
            }
        }

        // A session request counts itself in flight, unless Dispose has begun.
        private bool EnterRequest()
        {
            lock (gate)
            {
                if (disposed)
                    return false;
                ++requests;
                return true;
            }
        }

        private void ExitRequest()
        {
            lock (gate)
            {
                if (--requests == 0 && disposed)
                    Monitor.PulseAll(gate);
            }
        }

        /// <summary>
        /// Releases the library. On the session's thread it raises ClientRemoved
        /// for every client still present first (from inside a handler, once the
        /// current Dispatch has finished its batch); on any other thread the
        /// clients are marked left silently. Afterwards every call is harmless.
        /// </summary>
        public void Dispose()
        {
            bool onOwner = Thread.CurrentThread.ManagedThreadId == ownerThread;
            Close(onOwner);
            if (onOwner && !dispatching)
                ThrowFailures();
        }

        // Every caller returns once the library is released, except a call
        // from inside this session's own callbacks, which would wait for
        // itself: from an event handler the release waits for the end of
        // the current Dispatch batch.
        private void Close(bool raise)
        {
            int self = Thread.CurrentThread.ManagedThreadId;
            lock (gate)
            {
                if (disposed)
                {
                    if (releaser == self || (self == ownerThread && dispatching))
                        return;
                    while (!closed)
                        Monitor.Wait(gate);
                    return;
                }
                disposed = true;
                if (self == ownerThread && dispatching)
                {
                    // olv_pirk_release must not run inside a callback.
                    releasePending = true;
                    pendingRaise = raise;
                    return;
                }
                while (dispatching)
                    Monitor.Wait(gate);
                releaser = self;
            }
            Release(raise);
        }

        // On the thread that set releaser, with disposed set and no Dispatch
        // running.
        private void Release(bool raise)
        {
            raiseEvents = raise;
            PirkClient[] rest;
            try
            {
                Native.olv_pirk_release();
            }
            finally
            {
                lock (gate)
                {
                    rest = clients.ToArray();
                    clients.Clear();
                    byHandle.Clear();
                }
                // The library has stopped: requests still inside it return at
                // once, and none starts any more.
                foreach (PirkClient client in rest)
                    client.MarkLeft();
                lock (gate)
                {
                    while (requests > 0)
                        Monitor.Wait(gate);
                }
                lock (s_guard)
                {
                    if (s_current == this)
                        s_current = null;
                }
                lock (gate)
                {
                    closed = true;
                    releaser = 0;
                    Monitor.PulseAll(gate);
                }
            }
            // Any left in the table were not reported by the library (a
            // library of another version); the game still hears of them.
            if (raise)
                foreach (PirkClient client in rest)
                    Raise(ClientRemoved, client);
        }

        // An editor reload or the process end without Dispose: the old
        // domain's session is released from whatever thread unloads it, with
        // no event raised into a domain that is going away.
        private static void HookUnload()
        {
            if (s_unloadHooked)
                return;
            s_unloadHooked = true;
            AppDomain.CurrentDomain.DomainUnload += OnUnload;
            AppDomain.CurrentDomain.ProcessExit += OnUnload;
        }

        private static void OnUnload(object sender, EventArgs e)
        {
            PirkSession session = Current;
            if (session != null)
                session.Close(false);
        }

        // --- Raising events ----------------------------------------------

        internal void Raise<T>(Action<T> handler, T argument)
        {
            if (handler == null)
                return;
            try
            {
                handler(argument);
            }
            catch (Exception e)
            {
                Fail(e);
            }
        }

        internal void Raise<T1, T2>(Action<T1, T2> handler, T1 first, T2 second)
        {
            if (handler == null)
                return;
            try
            {
                handler(first, second);
            }
            catch (Exception e)
            {
                Fail(e);
            }
        }

        internal void Raise<T1, T2, T3>(Action<T1, T2, T3> handler, T1 first, T2 second, T3 third)
        {
            if (handler == null)
                return;
            try
            {
                handler(first, second, third);
            }
            catch (Exception e)
            {
                Fail(e);
            }
        }

        // Exceptions never unwind into the library: they are kept and
        // rethrown once it has returned.
        private void Fail(Exception e)
        {
            if (failures == null)
                failures = new List<Exception>();
            failures.Add(e);
        }

        private void ThrowFailures()
        {
            List<Exception> thrown = failures;
            if (thrown == null)
                return;
            failures = null;
            if (thrown.Count == 1)
                ExceptionDispatchInfo.Capture(thrown[0]).Throw();
            throw new AggregateException("Several PirkSession event handlers threw.", thrown);
        }

        // --- What the trampolines hand over --------------------------------

        private PirkClient Find(IntPtr handle)
        {
            PirkClient client;
            lock (gate)
                return byHandle.TryGetValue(handle, out client) ? client : null;
        }

        private void OnClientAdded(IntPtr handle)
        {
            // A client that arrives after Dispose began is never shown to the
            // game, so its removal by the release is not either.
            if (disposed || handle == IntPtr.Zero)
                return;
            PirkClient client = new PirkClient(this, handle);
            Native.olv_pirk_client_set_on_state_changed(handle, Trampolines.StateChanged);
            Native.olv_pirk_client_set_on_devices_changed(handle, Trampolines.DevicesChanged);
            Native.olv_pirk_client_set_on_message_received(handle, Trampolines.MessageReceived);
            lock (gate)
            {
                byHandle[handle] = client;
                clients.Add(client);
            }
            Raise(ClientAdded, client);
        }

        private void OnClientRemoved(IntPtr handle)
        {
            PirkClient client;
            lock (gate)
            {
                if (!byHandle.TryGetValue(handle, out client))
                    return;
                byHandle.Remove(handle);
                clients.Remove(client);
            }
            // The library frees the handle once this returns: no request may
            // start on it from now on, and those of other threads still
            // inside the library with it are waited for (theirs alone).
            client.MarkLeft();
            if (raiseEvents)
                Raise(ClientRemoved, client);
        }

        private void OnStateChanged(IntPtr handle, int state)
        {
            PirkClient client = disposed ? null : Find(handle);
            if (client != null)
                client.OnStateChanged((PirkStateChange)state);
        }

        private void OnDevicesChanged(IntPtr handle)
        {
            PirkClient client = disposed ? null : Find(handle);
            if (client != null)
                client.OnDevicesChanged();
        }

        private void OnMessage(IntPtr handle, int type, IntPtr data)
        {
            PirkClient client = disposed ? null : Find(handle);
            if (client != null)
                client.OnMessage((PirkMessageType)type, Utf8.Decode(data));
        }

        // The library's callbacks. Static, as IL2CPP requires; they find the
        // session through s_current. Nothing thrown may leave them.
        private static class Trampolines
        {
            internal static readonly ClientFn ClientAdded = OnClientAddedNative;
            internal static readonly ClientFn ClientRemoved = OnClientRemovedNative;
            internal static readonly ErrorFn Error = OnErrorNative;
            internal static readonly ConnectionFn Connection = OnConnectionNative;
            internal static readonly StateFn StateChanged = OnStateChangedNative;
            internal static readonly ClientFn DevicesChanged = OnDevicesChangedNative;
            internal static readonly MessageFn MessageReceived = OnMessageNative;

            internal static readonly IntPtr ClientAddedPointer = Marshal.GetFunctionPointerForDelegate(ClientAdded);
            internal static readonly IntPtr ClientRemovedPointer = Marshal.GetFunctionPointerForDelegate(ClientRemoved);
            internal static readonly IntPtr ErrorPointer = Marshal.GetFunctionPointerForDelegate(Error);
            internal static readonly IntPtr ConnectionPointer = Marshal.GetFunctionPointerForDelegate(Connection);

            private static PirkSession Session
            {
                get { return s_current; }
            }

            [MonoPInvokeCallback(typeof(ClientFn))]
            private static void OnClientAddedNative(IntPtr client)
            {
                PirkSession session = Session;
                if (session == null)
                    return;
                try { session.OnClientAdded(client); }
                catch (Exception e) { session.Fail(e); }
            }

            [MonoPInvokeCallback(typeof(ClientFn))]
            private static void OnClientRemovedNative(IntPtr client)
            {
                PirkSession session = Session;
                if (session == null)
                    return;
                try { session.OnClientRemoved(client); }
                catch (Exception e) { session.Fail(e); }
            }

            [MonoPInvokeCallback(typeof(ErrorFn))]
            private static void OnErrorNative(int error)
            {
                PirkSession session = Session;
                if (session == null || session.disposed)
                    return;
                try { session.Raise(session.Error, (PirkResult)error); }
                catch (Exception e) { session.Fail(e); }
            }

            [MonoPInvokeCallback(typeof(ConnectionFn))]
            private static void OnConnectionNative(int connected)
            {
                PirkSession session = Session;
                if (session == null || session.disposed)
                    return;
                try { session.Raise(session.ConnectionChanged, connected != 0); }
                catch (Exception e) { session.Fail(e); }
            }

            [MonoPInvokeCallback(typeof(StateFn))]
            private static void OnStateChangedNative(IntPtr client, int state)
            {
                PirkSession session = Session;
                if (session == null)
                    return;
                try { session.OnStateChanged(client, state); }
                catch (Exception e) { session.Fail(e); }
            }

            [MonoPInvokeCallback(typeof(ClientFn))]
            private static void OnDevicesChangedNative(IntPtr client)
            {
                PirkSession session = Session;
                if (session == null)
                    return;
                try { session.OnDevicesChanged(client); }
                catch (Exception e) { session.Fail(e); }
            }

            [MonoPInvokeCallback(typeof(MessageFn))]
            private static void OnMessageNative(IntPtr client, int type, IntPtr data)
            {
                PirkSession session = Session;
                if (session == null)
                    return;
                try { session.OnMessage(client, type, data); }
                catch (Exception e) { session.Fail(e); }
            }
        }
    }
}
