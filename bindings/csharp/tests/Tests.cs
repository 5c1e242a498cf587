// The binding's tests, against the real libolv_pirk and pirk-host on the host
// service's port. They run one after the other; each starts its own pirk-host.
//   mono OlvPirk.Tests.exe --host <pirk-host> --header <olv_pirk.h> --layout "<sizes>" [name filter]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;

namespace OlvPirk.Tests
{
    internal static class Tests
    {
        private static string hostPath;
        private static string headerPath;
        private static string nativeLayout;

        private static int Main(string[] args)
        {
            string filter = null;
            for (int i = 0; i < args.Length; ++i)
            {
                if (args[i] == "--host" && i + 1 < args.Length)
                    hostPath = args[++i];
                else if (args[i] == "--header" && i + 1 < args.Length)
                    headerPath = args[++i];
                else if (args[i] == "--layout" && i + 1 < args.Length)
                    nativeLayout = args[++i];
                else
                    filter = args[i];
            }
            if (hostPath == null || headerPath == null || nativeLayout == null)
            {
                Console.Error.WriteLine("usage: OlvPirk.Tests.exe --host <pirk-host> --header <olv_pirk.h> --layout \"<sizeof and offsets of olv_pirk_options>\" [filter]");
                return 2;
            }

            var cases = new List<KeyValuePair<string, Action>>
            {
                Case("declarations cover every exported function", Declarations),
                Case("the library's version against the binding's", Versions),
                Case("client arrival, changes and removal with copied data", ClientLifetime),
                Case("events only inside Dispatch on the session's thread, in order, none lost", EventsOnTheGameThread),
                Case("a client's handlers subscribed in ClientAdded and from the main loop", HandlersFromTheMainThread),
                Case("UTF-8 both ways, and text that cannot be sent", Utf8BothWays),
                Case("requests on a client that has left", RequestsAfterLeaving),
                Case("a check answers as its request would, and sends nothing", Checks),
                Case("connection events across a drop, layout resent from the handler", ConnectionEvents),
                Case("repeated create/dispose, a second session, a stale session", CreateDisposeCycles),
                Case("dispose while the host floods, and a domain unloaded without dispose", ReloadWhileFlooding),
                Case("a request blocked on a host that stopped reading holds up no other call", BlockedRequest),
                Case("concurrent Dispose calls all return with the session closed", ConcurrentDispose),
            };

            int passed = 0, failed = 0;
            Stopwatch total = Stopwatch.StartNew();
            foreach (var test in cases)
            {
                if (filter != null && test.Key.IndexOf(filter, StringComparison.OrdinalIgnoreCase) < 0)
                    continue;
                Stopwatch watch = Stopwatch.StartNew();
                try
                {
                    test.Value();
                    ++passed;
                    Console.WriteLine("PASS {0} ({1} ms)", test.Key, watch.ElapsedMilliseconds);
                }
                catch (Exception e)
                {
                    ++failed;
                    Console.WriteLine("FAIL {0} ({1} ms)\n  {2}", test.Key, watch.ElapsedMilliseconds, e.ToString().Replace("\n", "\n  "));
                    if (HostProcess.Last != null)
                        Console.WriteLine("  pirk-host's last lines:\n    {0}", HostProcess.Last.Tail(30).Replace("\n", "\n    "));
                }
                finally
                {
                    // A failed test must not leave its session open for the next one.
                    PirkSession left = PirkSession.Current;
                    if (left != null)
                    {
                        try { left.Dispose(); } catch (Exception) { }
                    }
                }
            }
            Console.WriteLine("{0} passed, {1} failed ({2} ms)", passed, failed, total.ElapsedMilliseconds);
            return failed == 0 && passed > 0 ? 0 : 1;
        }

        private static KeyValuePair<string, Action> Case(string name, Action body)
        {
            return new KeyValuePair<string, Action>(name, body);
        }

        // --- Checks ----------------------------------------------------------

        private static void Check(bool condition, string what)
        {
            if (!condition)
                throw new Exception("check failed: " + what);
        }

        private static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new Exception(what + ": expected <" + expected + "> but got <" + actual + ">");
        }

        private static void Throws<E>(Action action, string what) where E : Exception
        {
            try
            {
                action();
            }
            catch (E)
            {
                return;
            }
            throw new Exception(what + ": no " + typeof(E).Name);
        }

        // pirk-host's way of printing a text: JSON-quoted, UTF-8 as it is.
        private static string Quoted(string text)
        {
            return "\"" + text.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        }

        // --- The tests -------------------------------------------------------

        // Every function of the header has exactly one declaration under its
        // own name, and they all resolve in the library the runtime loads; no
        // string crosses as a marshalled string, every bool is one byte, and
        // every callback is static and marked for IL2CPP.
        private static void Declarations()
        {
            string header = File.ReadAllText(headerPath);
            var exported = new SortedSet<string>(
                Regex.Matches(header, @"OLV_PIRK_API\s+[\w\s\*]*?\b(olv_pirk_\w+)\s*\(")
                     .Cast<Match>().Select(m => m.Groups[1].Value));
            Check(exported.Count >= 20, "the header lists the exported functions (found " + exported.Count + ")");

            Assembly binding = typeof(PirkSession).Assembly;
            Type native = binding.GetType("OlvPirk.Native", true);
            var declared = new SortedSet<string>();
            foreach (MethodInfo method in native.GetMethods(BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public))
            {
                var import = (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault();
                if (import == null)
                    continue;
                Equal("libolv_pirk", import.Value, method.Name + "'s library");
                Equal(method.Name, import.EntryPoint, method.Name + "'s entry point");
                Equal(CallingConvention.Cdecl, import.CallingConvention, method.Name + "'s calling convention");
                Check(import.ExactSpelling, method.Name + " is looked up under its exact name");
                Check(declared.Add(import.EntryPoint), method.Name + " is declared once");
                Check(method.ReturnType != typeof(string), method.Name + " returns no string");
                Check(method.GetParameters().All(p => p.ParameterType != typeof(string)), method.Name + " takes no string");
                if (method.ReturnType == typeof(bool))
                {
                    var marshal = (MarshalAsAttribute)method.ReturnParameter.GetCustomAttributes(typeof(MarshalAsAttribute), false).FirstOrDefault();
                    Check(marshal != null && marshal.Value == UnmanagedType.I1, method.Name + " returns a one-byte bool");
                }
                // Throws EntryPointNotFoundException or DllNotFoundException
                // when the name does not resolve.
                Marshal.Prelink(method);
            }
            Equal(string.Join(" ", exported.ToArray()), string.Join(" ", declared.ToArray()), "declared functions");

            // The options struct as the C compiler lays it out (test.sh
            // prints its size and member offsets) and as the marshaller does.
            Type options = binding.GetType("OlvPirk.NativeOptions", true);
            var layout = new List<string> { Marshal.SizeOf(options).ToString() };
            foreach (string member in new[] { "size", "web_root", "on_client_added", "on_client_removed", "on_error", "on_connection_changed", "dispatch", "connect_retry_ms" })
                layout.Add(Marshal.OffsetOf(options, member).ToString());
            Equal(nativeLayout, string.Join(" ", layout.ToArray()), "olv_pirk_options: size and offsets");

            Type trampolines = binding.GetType("OlvPirk.PirkSession+Trampolines", true);
            int marked = 0;
            foreach (MethodInfo method in trampolines.GetMethods(BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Public | BindingFlags.DeclaredOnly))
            {
                if (method.IsSpecialName)
                    continue;
                Check(method.IsStatic, method.Name + " is static");
                Check(method.GetCustomAttributes(false).Any(a => a.GetType().Name == "MonoPInvokeCallbackAttribute"),
                      method.Name + " is marked MonoPInvokeCallback");
                ++marked;
            }
            Equal(7, marked, "callback trampolines");
        }

        // The binding states the header's version, the loaded library gives
        // it, and a session refuses a library that is older than the binding
        // or of another major version, naming both.
        private static void Versions()
        {
            string header = File.ReadAllText(headerPath);
            Func<string, uint> part = name => uint.Parse(Regex.Match(header, @"#define OLV_PIRK_VERSION_" + name + @" +(\d+)").Groups[1].Value);
            uint stated = part("MAJOR") * 10000 + part("MINOR") * 100 + part("PATCH");
            Equal(stated, PirkVersion.Binding, "the binding's version is the header's");
            Equal(stated, PirkVersion.Library, "the loaded library's version");
            Equal("1.1.0", PirkVersion.Format(10100), "formatted");

            MethodInfo mismatch = typeof(PirkVersion).GetMethod("Mismatch", BindingFlags.Static | BindingFlags.NonPublic);
            var cases = new[]
            {
                // loaded, binding, refused, words the message must hold
                new { Loaded = 10100u, Binding = 10100u, Refused = false, Says = "" },
                new { Loaded = 10101u, Binding = 10100u, Refused = false, Says = "" },
                new { Loaded = 10300u, Binding = 10100u, Refused = false, Says = "" },
                new { Loaded = 10099u, Binding = 10100u, Refused = true, Says = "libolv_pirk 1.0.99 is older than this binding (1.1.0)" },
                new { Loaded = 10000u, Binding = 10100u, Refused = true, Says = "libolv_pirk 1.0.0 is older than this binding (1.1.0)" },
                new { Loaded = 10100u, Binding = 10101u, Refused = true, Says = "libolv_pirk 1.1.0 is older than this binding (1.1.1)" },
                new { Loaded = 0u, Binding = 10100u, Refused = true, Says = "libolv_pirk 0.0.0 is older" },
                new { Loaded = 20000u, Binding = 10100u, Refused = true, Says = "libolv_pirk 2.0.0 is of another major version than this binding (1.1.0)" },
                new { Loaded = 10900u, Binding = 20000u, Refused = true, Says = "libolv_pirk 1.9.0 is older than this binding (2.0.0)" },
            };
            foreach (var c in cases)
            {
                string what = PirkVersion.Format(c.Loaded) + " loaded for binding " + PirkVersion.Format(c.Binding);
                var message = (string)mismatch.Invoke(null, new object[] { c.Loaded, c.Binding });
                Equal(c.Refused, message != null, what + ": refused");
                if (c.Refused)
                    Check(message.Contains(c.Says), what + ": the message \"" + message + "\" says \"" + c.Says + "\"");
            }
        }

        private static void ClientLifetime()
        {
            using (var host = new HostProcess(hostPath))
            {
                host.Type("add TV \"Zoë's Fernseher 📺\" tv-1",
                          "controller add tv-1 GAMEPAD \"Manette ½\" 0",
                          "controller add tv-1 KEYBOARD \"Клавиатура\" 3",
                          "add WEB \"Browser\" web-1");
                host.WaitFor("client arrives: web-1", 0);
                var game = new Game();
                PirkClient tv = game.WaitForClient("tv-1");
                game.WaitForClient("web-1");
                Equal("Zoë's Fernseher 📺", tv.Name, "name");
                Equal(PirkClientType.TV, tv.Type, "type");
                Equal(PirkClientType.Web, game.Added.Last().Type, "second client's type");
                Check(tv.IsConnected && tv.IsInteractive, "connected and interactive");
                Equal(PirkVisibility.Visible, tv.Visibility, "visibility");
                Equal("Gamepad #0 \"Manette ½\", Keyboard #3 \"Клавиатура\"", string.Join(", ", tv.Devices.Select(d => d.ToString()).ToArray()), "devices");
                Equal(2, game.Session.Clients.Count, "clients present");
                IReadOnlyList<PirkDevice> before = tv.Devices;

                host.Type("set tv-1 visibility OUT_OF_FOCUS",
                          "set tv-1 interactive off",
                          "controller rename tv-1 0 \"Neue Manette\"",
                          "controller remove tv-1 3",
                          "remove web-1");
                game.PumpUntil(() => game.Saw("removed web-1"), "web-1 leave");
                Equal(string.Join(" | ", new[] {
                          "state tv-1 Visibility", "state tv-1 Interactive",
                          "devices tv-1 Gamepad #0 \"Neue Manette\", Keyboard #3 \"Клавиатура\"",
                          "devices tv-1 Gamepad #0 \"Neue Manette\"", "removed web-1" }),
                      string.Join(" | ", game.Events.SkipWhile(e => !e.StartsWith("state")).ToArray()), "events in order");
                Equal(PirkVisibility.OutOfFocus, tv.Visibility, "visibility copied");
                Check(!tv.IsInteractive && tv.IsConnected, "interactive copied");
                Equal(1, tv.Devices.Count, "devices copied");
                Equal("Manette ½", before[0].Name, "an earlier device list stays as it was");
                Equal(2, before.Count, "an earlier device list keeps its length");
                Check(game.Added.Last().HasLeft && !tv.HasLeft, "only web-1 has left");

                host.Type("remove tv-1");
                game.PumpUntil(() => game.Removed.Contains(tv), "tv-1 leave");
                Check(tv.HasLeft, "tv-1 has left");
                Equal(0, game.Session.Clients.Count, "no client present");
                Equal("Zoë's Fernseher 📺", tv.Name, "the name is still readable");
                Equal("Neue Manette", tv.Devices[0].Name, "the last devices are still readable");
                Equal(1, game.Removed.Count(c => c == tv), "removed once");
                game.Dispose();
                Equal(2, game.Removed.Count, "nothing more removed on dispose");
                Equal(0, game.Misplaced, "events outside the game's calls");
            }
        }

        // The host floods messages and state changes while a worker thread
        // keeps sending requests: every event comes on the main thread inside
        // Dispatch, in order; a handler that throws costs nothing but its
        // exception, rethrown by Dispatch.
        private static void EventsOnTheGameThread()
        {
            const int count = 300;
            using (var host = new HostProcess(hostPath))
            {
                host.Type("reply none", "add MOBILE \"Phone\" p-1");
                var game = new Game();
                PirkClient phone = game.WaitForClient("p-1");
                int nested = -1;
                phone.MessageReceived += (c, type, text) =>
                {
                    if (text == "m10")
                    {
                        nested = game.Session.Dispatch();
                        throw new InvalidOperationException("boom from the game");
                    }
                };

                var flood = new List<string>();
                for (int i = 0; i < count; ++i)
                {
                    flood.Add("send p-1 string m" + i);
                    if (i % 30 == 0)
                        flood.Add("set p-1 interactive " + ((i / 30) % 2 == 0 ? "off" : "on"));
                }
                bool stop = false;
                int sent = 0;
                int mark = host.Mark;
                Thread worker = new Thread(() =>
                {
                    while (!Volatile.Read(ref stop))
                        if (phone.SetVariable("tick", "x") == PirkResult.Ok)
                            ++sent;
                });
                worker.Start();
                host.Type(flood.ToArray());
                try
                {
                    game.PumpUntil(() => game.Messages.Count >= count, count + " messages");
                }
                finally
                {
                    Volatile.Write(ref stop, true);
                    worker.Join();
                }
                Equal(string.Join(",", Enumerable.Range(0, count).Select(i => "m" + i).ToArray()),
                      string.Join(",", game.Messages.ToArray()), "messages in order");
                Equal(10, game.Events.Count(e => e.StartsWith("state p-1 Interactive")), "state changes");
                Equal(1, game.Thrown.Count, "exceptions rethrown by Dispatch");
                Equal("boom from the game", game.Thrown[0].Message, "the handler's own exception");
                Equal(0, nested, "Dispatch inside a handler");
                Check(sent > 0, "the worker's requests went out");
                host.WaitFor(l => l.Contains("<- variable \"tick\""), mark);

                Exception fromWorker = null;
                Thread other = new Thread(() =>
                {
                    try { game.Session.Dispatch(); }
                    catch (Exception e) { fromWorker = e; }
                });
                other.Start();
                other.Join();
                Check(fromWorker is InvalidOperationException, "Dispatch from another thread is refused");
                game.Dispose();
                Equal(0, game.Misplaced, "events outside Dispatch or off the main thread");
            }
        }

        private static void HandlersFromTheMainThread()
        {
            using (var host = new HostProcess(hostPath))
            {
                var game = new Game();
                game.PumpUntil(() => game.Saw("connection True"), "the connection");
                // The kernel completes a connection before pirk-host accepts it.
                host.WaitFor("<- connect", 0);
                // Arrival and a message in one go: the handler subscribed
                // inside ClientAdded must not miss it.
                host.Type("add MOBILE \"Phone\" h-1", "send h-1 string first");
                game.PumpUntil(() => game.Messages.Contains("first"), "the first message");
                PirkClient client = game.Added.Single();

                var late = new List<string>();
                Action<PirkClient, PirkMessageType, string> onLate = (c, type, text) => late.Add(text);
                client.MessageReceived += onLate;  // from the main loop, between two Dispatch calls
                host.Type("send h-1 bytes AAEC", "send h-1 string second");
                game.PumpUntil(() => late.Count == 2, "two messages for the late handler");
                Equal("AAEC,second", string.Join(",", late.ToArray()), "the late handler's messages");
                Check(game.Saw("message h-1 Bytes AAEC"), "the kind of message");

                client.MessageReceived -= onLate;
                host.Type("send h-1 string third");
                game.PumpUntil(() => game.Messages.Contains("third"), "the third message");
                Equal(2, late.Count, "an unsubscribed handler gets nothing");
                game.Dispose();
                Equal(0, game.Misplaced, "events outside the game's calls");
            }
        }

        private static void Utf8BothWays()
        {
            const string root = "http://127.0.0.1:8080/spiel-ü/日本/";
            const string text = "Grüße 👋 日本語 e\u0301 «ok»";
            using (var host = new HostProcess(hostPath))
            {
                host.Type("add MOBILE \"Ελένη's Handy\" u-1", "controller add u-1 GAMEPAD \"Пульт 🎮\" 0");
                host.WaitFor("client changes: u-1", 0);
                var game = new Game(root);
                host.WaitFor("<- connect, web root " + Quoted(root), 0);
                PirkClient client = game.WaitForClient("u-1");
                Equal("Ελένη's Handy", client.Name, "name");
                Equal("Пульт 🎮", client.Devices[0].Name, "device name");

                client.MessageReceived += (c, type, received) => c.SendMessage("Echo: " + received);
                int mark = host.Mark;
                host.Type("send u-1 string " + Quoted(text));
                game.PumpUntil(() => game.Messages.Contains(text), "the message");
                host.WaitFor(" to u-1 (string): " + Quoted("Echo: " + text), mark);

                Equal(PirkResult.Ok, client.SetVariable("größe", "½ 🎮"), "variable");
                host.WaitFor("<- variable " + Quoted("größe") + " for u-1 = " + Quoted("½ 🎮"), mark);
                Equal(PirkResult.Ok, game.Session.SetActiveLayout("レイアウト"), "layout for all");
                host.WaitFor("<- layout for all: " + Quoted("レイアウト"), mark);

                // Text C or UTF-8 cannot carry as written is refused, and nothing goes out.
                var refused = new KeyValuePair<string, Func<PirkResult>>[]
                {
                    new KeyValuePair<string, Func<PirkResult>>("message with a NUL", () => client.SendMessage("a\0b")),
                    new KeyValuePair<string, Func<PirkResult>>("message with a lone surrogate", () => client.SendMessage("x\uD83D")),
                    new KeyValuePair<string, Func<PirkResult>>("null message", () => client.SendMessage(null)),
                    new KeyValuePair<string, Func<PirkResult>>("unknown message type", () => client.SendMessage((PirkMessageType)7, "x")),
                    new KeyValuePair<string, Func<PirkResult>>("variable name with a NUL", () => client.SetVariable("a\0", "v")),
                    new KeyValuePair<string, Func<PirkResult>>("variable value with a lone surrogate", () => client.SetVariable("n", "\uDC00")),
                    new KeyValuePair<string, Func<PirkResult>>("client layout null", () => client.SetActiveLayout(null)),
                    new KeyValuePair<string, Func<PirkResult>>("layout for all with a NUL", () => game.Session.SetActiveLayout("{\0}")),
                };
                int before = host.Mark;
                foreach (var request in refused)
                    Equal(PirkResult.RequestInvalid, request.Value(), request.Key);
                Equal(PirkResult.Ok, client.SetActiveLayout("marker"), "a valid request after them");
                host.WaitFor("<- layout for u-1: \"marker\"", before);
                Equal("layout for u-1: \"marker\"", host.FramesFrom(before).FirstOrDefault(), "the first frame after the refused requests");
                Throws<ArgumentException>(() => new PirkSession("bad\0root"), "a web root with a NUL");
                game.Dispose();
            }
        }

        private static void Checks()
        {
            using (var host = new HostProcess(hostPath))
            {
                host.Type("add MOBILE \"Checker\" c-1");
                var game = new Game();
                PirkClient client = game.WaitForClient("c-1");
                string fits = new string('x', 1000);
                string tooLong = new string('"', 9000);  // 18,000 bytes once escaped

                int mark = host.Mark;
                var cases = new[]
                {
                    new { What = "message that fits", Check = (Func<PirkResult>)(() => client.CheckMessage(PirkMessageType.String, fits)), Send = (Func<PirkResult>)(() => client.SendMessage(PirkMessageType.String, fits)), Expected = PirkResult.Ok },
                    new { What = "message too long once escaped", Check = (Func<PirkResult>)(() => client.CheckMessage(PirkMessageType.Bytes, tooLong)), Send = (Func<PirkResult>)(() => client.SendMessage(PirkMessageType.Bytes, tooLong)), Expected = PirkResult.SendFailed },
                    new { What = "variable too long", Check = (Func<PirkResult>)(() => client.CheckVariable("v", tooLong)), Send = (Func<PirkResult>)(() => client.SetVariable("v", tooLong)), Expected = PirkResult.SendFailed },
                    new { What = "layout too long", Check = (Func<PirkResult>)(() => client.CheckActiveLayout(tooLong)), Send = (Func<PirkResult>)(() => client.SetActiveLayout(tooLong)), Expected = PirkResult.SendFailed },
                    new { What = "message with a NUL", Check = (Func<PirkResult>)(() => client.CheckMessage(PirkMessageType.String, "a\0b")), Send = (Func<PirkResult>)(() => client.SendMessage("a\0b")), Expected = PirkResult.RequestInvalid },
                    new { What = "unknown message type", Check = (Func<PirkResult>)(() => client.CheckMessage((PirkMessageType)7, "x")), Send = (Func<PirkResult>)(() => client.SendMessage((PirkMessageType)7, "x")), Expected = PirkResult.RequestInvalid },
                };
                foreach (var c in cases)
                    Equal(c.Expected, c.Check(), "check: " + c.What);
                // Nothing went out for the checks: the first frame after them is the marker.
                Equal(PirkResult.Ok, client.SetActiveLayout("marker"), "a request after the checks");
                host.WaitFor("<- layout for c-1: \"marker\"", mark);
                Equal("layout for c-1: \"marker\"", host.FramesFrom(mark).FirstOrDefault(), "the first frame after the checks");
                foreach (var c in cases)
                    Equal(c.Expected, c.Send(), "send: " + c.What);

                host.Type("remove c-1");
                game.PumpUntil(() => game.Removed.Contains(client), "c-1 leave");
                Equal(PirkResult.InvalidHandle, client.CheckMessage(PirkMessageType.String, "x"), "check on a client that left");
                game.Dispose();
            }
        }

        private static void RequestsAfterLeaving()
        {
            using (var host = new HostProcess(hostPath))
            {
                host.Type("reply none", "add MOBILE \"Leaver\" l-1", "add TV \"Stayer\" s-1");
                var game = new Game();
                PirkClient leaver = game.WaitForClient("l-1");
                game.WaitForClient("s-1");

                // The host has let the client go, but the game has not been
                // told: the handle is still valid and the request goes out.
                int mark = host.Mark;
                host.Type("remove l-1");
                host.WaitFor("-> clientList with 1 client", mark);
                Equal(PirkResult.Ok, leaver.SendMessage("are you there?"), "a request before the removal is dispatched");
                host.WaitFor(" to l-1 (string): \"are you there?\"", mark);

                game.PumpUntil(() => game.Removed.Contains(leaver), "l-1 leave");
                int after = host.Mark;
                Equal(PirkResult.InvalidHandle, leaver.SendMessage("hello?"), "message to a client that left");
                Equal(PirkResult.InvalidHandle, leaver.SendMessage(PirkMessageType.Bytes, "AA=="), "bytes to a client that left");
                Equal(PirkResult.InvalidHandle, leaver.SetVariable("n", "v"), "variable of a client that left");
                Equal(PirkResult.InvalidHandle, leaver.SetActiveLayout("l"), "layout of a client that left");
                Equal(PirkResult.InvalidHandle, leaver.SendMessage("a\0b"), "even bad text gives the invalid-handle code");
                Equal(PirkResult.Ok, game.Added.Last().SendMessage("marker"), "the client still there");
                host.WaitFor(" to s-1 (string): \"marker\"", after);
                Equal(1, host.FramesFrom(after).Count, "frames after the client left");

                PirkClient stayer = game.Added.Last();
                game.Dispose();
                Check(stayer.HasLeft, "disposing marks every client left");
                Equal(PirkResult.InvalidHandle, stayer.SendMessage("after dispose"), "a client of a disposed session");
            }
        }

        private static void ConnectionEvents()
        {
            using (var host = new HostProcess(hostPath))
            {
                var game = new Game();
                var results = new List<PirkResult>();
                game.Session.ConnectionChanged += up =>
                {
                    if (up)
                        results.Add(game.Session.SetActiveLayout("resent"));
                };
                game.PumpUntil(() => game.Saw("connection True"), "the connection");
                Check(game.Session.IsConnected, "IsConnected once the connection event came");
                host.WaitFor("<- layout for all: \"resent\"", 0);

                int mark = host.Mark;
                host.Type("drop");
                game.PumpUntil(() => game.Events.Count(e => e == "connection True") == 2, "the connection again");
                Equal("connection True,connection False,connection True",
                      string.Join(",", game.Events.Where(e => e.StartsWith("connection")).ToArray()), "connection events");
                int connect = host.WaitFor("<- connect, web root", mark);
                host.WaitFor("<- layout for all: \"resent\"", connect + 1);
                Equal("Ok,Ok", string.Join(",", results.Select(r => r.ToString()).ToArray()), "layouts resent from the handler");
                game.Dispose();
                Check(!game.Session.IsConnected, "not connected once disposed");
                Equal(0, game.Misplaced, "events outside the game's calls");
            }
        }

        private static void CreateDisposeCycles()
        {
            const int cycles = 30;
            using (var host = new HostProcess(hostPath))
            {
                host.Type("add MOBILE \"Keeper\" k-1");
                for (int i = 0; i < cycles; ++i)
                {
                    var game = new Game();
                    PirkClient keeper = game.WaitForClient("k-1");
                    // Once it is up, the host has the "connect" of this cycle.
                    game.PumpUntil(() => game.Saw("connection True"), "the connection");
                    if (i == 0)
                        Throws<InvalidOperationException>(() => new PirkSession("second"), "a second session while one is open");
                    game.Dispose();
                    Equal(1, game.Removed.Count, "cycle " + i + ": the client removed by Dispose");
                    Check(keeper.HasLeft, "cycle " + i + ": the client has left");
                    Equal(0, game.Misplaced, "cycle " + i + ": events outside the game's calls");

                    // A stale session: everything is harmless.
                    Equal(0, game.Session.Dispatch(), "Dispatch of a disposed session");
                    Equal(PirkResult.InvalidHandle, game.Session.SetActiveLayout("x"), "request of a disposed session");
                    Equal(PirkResult.InvalidHandle, keeper.SendMessage("x"), "request of a stale client");
                    game.Session.Dispose();
                    Equal(1, game.Removed.Count, "a second Dispose removes nothing");
                }

                // Dispose from another thread: the clients are marked left,
                // and no event is raised there.
                var elsewhere = new Game();
                PirkClient kept = elsewhere.WaitForClient("k-1");
                Thread disposer = new Thread(() => elsewhere.Session.Dispose());
                disposer.Start();
                Check(disposer.Join(10000), "Dispose on another thread returned");
                Check(kept.HasLeft && elsewhere.Session.IsDisposed, "the session is closed");
                Equal(0, elsewhere.Dispatch(), "Dispatch after a Dispose from another thread");
                Equal(0, elsewhere.Removed.Count, "removals raised off the session's thread");

                // Dispose from inside an event handler: the release waits for
                // the end of the batch, and the client still hears its removal.
                var inner = new Game();
                inner.Session.ClientAdded += client => inner.Session.Dispose();
                inner.PumpUntil(() => inner.Session.IsDisposed, "the dispose from the handler");
                Equal("added k-1,removed k-1", string.Join(",", inner.Events.Where(e => !e.StartsWith("connection")).ToArray()), "events");
                Check(PirkSession.Current == null, "no session open");
                var after = new Game();
                after.WaitForClient("k-1");
                after.Dispose();
                Equal(0, elsewhere.Misplaced + inner.Misplaced + after.Misplaced, "events outside the game's calls");
            }
        }

        private static void ReloadWhileFlooding()
        {
            using (var host = new HostProcess(hostPath))
            {
                host.Type("reply none", "add MOBILE \"Flooder\" f-1");
                var game = new Game();
                game.WaitForClient("f-1");
                bool stop = false;
                Thread feeder = new Thread(() =>
                {
                    var batch = new List<string>();
                    for (int i = 0; i < 50; ++i)
                    {
                        batch.Add("send f-1 string flood-" + i);
                        if (i % 10 == 0)
                            batch.Add("set f-1 visibility " + (i % 20 == 0 ? "OUT_OF_FOCUS" : "VISIBLE"));
                    }
                    string[] lines = batch.ToArray();
                    while (!Volatile.Read(ref stop))
                        host.Type(lines);
                });
                feeder.Start();
                try
                {
                    game.PumpUntil(() => game.Messages.Count >= 200, "the flood");
                    Stopwatch watch = Stopwatch.StartNew();
                    game.Dispose();
                    Check(watch.ElapsedMilliseconds < 10000, "Dispose returned (" + watch.ElapsedMilliseconds + " ms)");
                    int seen = game.Events.Count;
                    for (int i = 0; i < 20; ++i)
                        Equal(0, game.Session.Dispatch(), "Dispatch after Dispose");
                    Equal(seen, game.Events.Count, "events after Dispose");
                    Check(game.Events.Last() == "removed f-1", "the client removed last");

                    // As an engine reloading its scripts: a new session at once.
                    var next = new Game();
                    next.WaitForClient("f-1");
                    next.PumpUntil(() => next.Messages.Count >= 50, "the flood in the new session");
                    next.Dispose();

                    // An unloaded domain that never disposed its session.
                    AppDomain domain = AppDomain.CreateDomain("reloaded", null, AppDomain.CurrentDomain.SetupInformation);
                    var script = (ReloadedScript)domain.CreateInstanceAndUnwrap(typeof(ReloadedScript).Assembly.FullName, typeof(ReloadedScript).FullName);
                    Equal("f-1", script.OpenAndForget(), "the reloaded domain's client");
                    Exception unloadFailure = null;
                    Thread unloader = new Thread(() =>
                    {
                        try { AppDomain.Unload(domain); }
                        catch (Exception e) { unloadFailure = e; }
                    });
                    unloader.Start();
                    Check(unloader.Join(20000), "the domain unloaded");
                    Check(unloadFailure == null, "unload: " + unloadFailure);
                    var fresh = new Game();
                    fresh.WaitForClient("f-1");
                    fresh.Dispose();
                    Equal(0, game.Misplaced + next.Misplaced + fresh.Misplaced, "events outside the game's calls");
                }
                finally
                {
                    Volatile.Write(ref stop, true);
                    feeder.Join();
                }
            }
        }
        // A worker's request waits inside the library for a host that has
        // stopped reading (pirk-host is stopped by a signal; the socket
        // buffers fill). Meanwhile the game's thread dispatches a queued
        // message and the removal of another client, and reads the session's
        // and clients' state: all of it completes while that very request is
        // still inside the library.
        private static void BlockedRequest()
        {
            using (var host = new HostProcess(hostPath))
            {
                host.Type("reply none", "add MOBILE \"Blocked\" b-1", "add TV \"Other\" o-1");
                var game = new Game();
                PirkClient blocked = game.WaitForClient("b-1");
                PirkClient other = game.WaitForClient("o-1");
                game.PumpUntil(() => game.Saw("connection True"), "the connection");

                // A message for the game and another client's removal, sent
                // before the host stops: they wait in the library's queue for
                // the next Dispatch. "list" prints once both have gone out.
                int mark = host.Mark;
                host.Type("send b-1 string queued", "remove o-1", "list");
                host.WaitFor("game connected (connection", mark);
                host.Pause();
                string big = new string('x', 2000);
                int entered = 0, returned = 0;
                bool stop = false;
                var results = new List<PirkResult>();
                Thread worker = new Thread(() =>
                {
                    for (int i = 1; !Volatile.Read(ref stop); ++i)
                    {
                        Volatile.Write(ref entered, i);
                        PirkResult result = blocked.SendMessage(big);
                        lock (results)
                            results.Add(result);
                        Volatile.Write(ref returned, i);
                    }
                });
                worker.Start();
                try
                {
                    // Blocked: one request has been inside the library for a
                    // while (the kernel's buffers are full).
                    int call = 0;
                    Stopwatch steady = Stopwatch.StartNew();
                    Stopwatch bound = Stopwatch.StartNew();
                    int last = -1;
                    while (true)
                    {
                        int now = Volatile.Read(ref entered);
                        if (now != last || Volatile.Read(ref returned) == now)
                        {
                            last = now;
                            steady.Restart();
                        }
                        else if (steady.ElapsedMilliseconds >= 300)
                        {
                            call = now;
                            break;
                        }
                        Check(bound.ElapsedMilliseconds < 30000, "a request blocked on the stopped host");
                        Thread.Sleep(5);
                    }

                    game.PumpUntil(() => game.Messages.Contains("queued") && game.Removed.Contains(other),
                                   "the queued message and o-1's removal");
                    Check(game.Session.IsConnected, "IsConnected while the request waits");
                    Equal(1, game.Session.Clients.Count, "Clients while the request waits");
                    Check(!blocked.HasLeft && other.HasLeft, "HasLeft while the request waits");
                    Equal(0, game.Dispatch(), "another Dispatch while the request waits");
                    Check(Volatile.Read(ref returned) < call && Volatile.Read(ref entered) == call,
                          "the game's calls returned while the worker's request was still inside the library");
                }
                finally
                {
                    host.Resume();
                    Volatile.Write(ref stop, true);
                    Check(worker.Join(20000), "the worker's request returned once the host read again");
                }
                lock (results)
                    Check(results.All(r => r == PirkResult.Ok || r == PirkResult.SendFailed || r == PirkResult.NotConnected),
                          "the worker's results: " + string.Join(",", results.Distinct().Select(r => r.ToString()).ToArray()));
                game.Dispose();
                Equal(0, game.Misplaced, "events outside the game's calls");
            }
        }

        // Several threads, the session's own among them, dispose one session
        // at once: every one of them returns only once it is closed (no
        // session is current any more, so a new one can be opened).
        private static void ConcurrentDispose()
        {
            const int cycles = 20;
            const int threads = 4;
            using (var host = new HostProcess(hostPath))
            {
                host.Type("add MOBILE \"Keeper\" k-1");
                for (int i = 0; i < cycles; ++i)
                {
                    var game = new Game();
                    PirkClient keeper = game.WaitForClient("k-1");
                    var start = new Barrier(threads);
                    var closed = new bool[threads];
                    var failures = new Exception[threads];
                    Action<int> dispose = n =>
                    {
                        try
                        {
                            start.SignalAndWait();
                            game.Session.Dispose();
                            closed[n] = PirkSession.Current == null && keeper.HasLeft && !game.Session.IsConnected;
                        }
                        catch (Exception e)
                        {
                            failures[n] = e;
                        }
                    };
                    var others = Enumerable.Range(1, threads - 1).Select(n => new Thread(() => dispose(n))).ToArray();
                    foreach (Thread t in others)
                        t.Start();
                    dispose(0);
                    foreach (Thread t in others)
                        Check(t.Join(20000), "cycle " + i + ": a Dispose returned");
                    for (int n = 0; n < threads; ++n)
                    {
                        Check(failures[n] == null, "cycle " + i + ", thread " + n + ": " + failures[n]);
                        Check(closed[n], "cycle " + i + ", thread " + n + ": the session was closed when its Dispose returned");
                    }
                    Check(game.Removed.Count <= 1, "cycle " + i + ": the client removed at most once");
                }
                var after = new Game();
                after.WaitForClient("k-1");
                after.Dispose();
            }
        }
    }

    // A game script in a domain of its own that is unloaded without Dispose,
    // as an editor reloading its scripts would.
    public sealed class ReloadedScript : MarshalByRefObject
    {
        public string OpenAndForget()
        {
            var game = new Game();
            return game.WaitForClient("f-1").Id;
        }
    }
}
