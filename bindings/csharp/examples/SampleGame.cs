// A small console game on the C# binding of libolv_pirk.
//
// It prints every client that arrives or leaves with its controllers, follows
// each client's state, devices and messages, sends each new client a
// controller layout and a greeting, and answers every message. It runs until
// Ctrl-C, until a number of seconds has passed, or until a number of clients
// has left.
//
// Unlike the C sample it needs no lock and no queue of its own: the binding
// raises every event inside session.Dispatch(), which the loop below calls
// once a frame, so every handler runs on this thread.
using System;
using System.Linq;
using System.Threading;
using OlvPirk;

internal static class SampleGame
{
    private const string ControllerLayout = "{\"layout\":\"gamepad\",\"buttons\":[\"A\",\"B\"],\"stick\":true}";

    private static void Say(string text)
    {
        Console.WriteLine("[game] " + text);
    }

    private static string Describe(PirkClient client)
    {
        return client.Id + " \"" + client.Name + "\" " + client.Type + ", " +
               (client.IsConnected ? "connected" : "not connected") + ", " +
               (client.IsInteractive ? "interactive" : "not interactive") + ", " +
               client.Visibility + ", " + Devices(client);
    }

    private static string Devices(PirkClient client)
    {
        return client.Devices.Count == 0 ? "no devices"
                                         : string.Join(", ", client.Devices.Select(d => d.ToString()).ToArray());
    }

    private static int Main(string[] args)
    {
        string webRoot = "http://127.0.0.1:8080/sample-game/";
        int seconds = 0, untilLeft = 0;
        for (int i = 0; i < args.Length; ++i)
        {
            if (args[i] == "--web-root" && i + 1 < args.Length)
                webRoot = args[++i];
            else if (args[i] == "--seconds" && i + 1 < args.Length && int.TryParse(args[i + 1], out seconds) && seconds >= 0)
                ++i;
            else if (args[i] == "--until-left" && i + 1 < args.Length && int.TryParse(args[i + 1], out untilLeft) && untilLeft >= 0)
                ++i;
            else
            {
                Console.Error.WriteLine("usage: SampleGame.exe [--web-root <url>] [--seconds <n>] [--until-left <n>]");
                return args[i] == "--help" ? 0 : 2;
            }
        }

        bool stop = false;
        Console.CancelKeyPress += (sender, e) =>
        {
            e.Cancel = true;       // end the loop, so the library is released
            Volatile.Write(ref stop, true);
        };

        Say("starting with web root " + webRoot);
        int left = 0;
        using (PirkSession session = new PirkSession(webRoot))
        {
            session.ConnectionChanged += up =>
            {
                // After a reconnect the host may have lost what it was told:
                // this is where a game sends its layouts and variables again.
                Say(up ? "connected to the host" : "lost the host; reconnecting");
                if (up)
                    foreach (PirkClient client in session.Clients)
                        client.SetActiveLayout(ControllerLayout);
            };
            session.Error += error => Say("the host reported error " + (int)error + " (" + error + ")");
            session.ClientAdded += client =>
            {
                Say("client arrived: " + Describe(client));
                client.StateChanged += (c, change) =>
                {
                    switch (change)
                    {
                        case PirkStateChange.Connected: Say(c.Id + ": connected is now " + (c.IsConnected ? "yes" : "no")); break;
                        case PirkStateChange.Interactive: Say(c.Id + ": interactive is now " + (c.IsInteractive ? "yes" : "no")); break;
                        default: Say(c.Id + ": visibility is now " + c.Visibility); break;
                    }
                };
                client.DevicesChanged += c => Say(c.Id + ": devices changed: " + Devices(c));
                client.MessageReceived += (c, type, text) =>
                {
                    Say("message from " + c.Id + " (" + type + "): " + text);
                    Say("answered " + c.Id + ": " + c.SendMessage("You said: " + text));
                };
                Say("sent " + client.Id + " its controller layout: " + client.SetActiveLayout(ControllerLayout));
                Say("set " + client.Id + "'s variable greeting: " + client.SetVariable("greeting", "Welcome, " + client.Name + "!"));
            };
            session.ClientRemoved += client =>
            {
                Say("client left: " + client);
                ++left;
            };

            for (long frame = 0; !Volatile.Read(ref stop); ++frame)
            {
                session.Dispatch();    // every handler above runs in here
                if (untilLeft > 0 && left >= untilLeft)
                {
                    Say(untilLeft + " client(s) have left: stopping");
                    break;
                }
                if (seconds > 0 && frame >= seconds * 100L)
                {
                    Say(seconds + " second(s) have passed: stopping");
                    break;
                }
                Thread.Sleep(10);      // one frame of the game
            }
            if (Volatile.Read(ref stop))
                Say("interrupted: stopping");
        }   // Dispose: the clients still there are reported as left, here
        Say("released the library");
        return 0;
    }
}
