// A game on the binding as the tests drive it: it records every event as a
// line of text, and counts any event raised off the thread that created the
// session or outside its Dispatch()/Dispose() calls.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;

namespace OlvPirk.Tests
{
    internal sealed class Game : IDisposable
    {
        internal readonly PirkSession Session;
        internal readonly List<string> Events = new List<string>();
        internal readonly List<PirkClient> Added = new List<PirkClient>();
        internal readonly List<PirkClient> Removed = new List<PirkClient>();
        internal readonly List<string> Messages = new List<string>();
        internal readonly List<Exception> Thrown = new List<Exception>();
        internal int Misplaced;  // events raised on another thread or outside the calls
        internal readonly int MainThread = Thread.CurrentThread.ManagedThreadId;
        private bool inCall;

        internal Game(string webRoot = "http://127.0.0.1:8080/csharp-tests/")
        {
            Session = new PirkSession(webRoot);
            Session.ClientAdded += client =>
            {
                Note("added " + client.Id);
                Added.Add(client);
                client.StateChanged += (c, change) => Note("state " + c.Id + " " + change);
                client.DevicesChanged += c => Note("devices " + c.Id + " " + string.Join(", ", c.Devices.Select(d => d.ToString()).ToArray()));
                client.MessageReceived += (c, type, text) =>
                {
                    Note("message " + c.Id + " " + type + " " + text);
                    Messages.Add(text);
                };
            };
            Session.ClientRemoved += client =>
            {
                Note("removed " + client.Id);
                Removed.Add(client);
            };
            Session.Error += error => Note("error " + error);
            Session.ConnectionChanged += up => Note("connection " + up);
        }

        internal void Note(string text)
        {
            if (Thread.CurrentThread.ManagedThreadId != MainThread || !inCall)
                Interlocked.Increment(ref Misplaced);
            lock (Events)
                Events.Add(text);
        }

        internal int Dispatch()
        {
            inCall = true;
            try
            {
                return Session.Dispatch();
            }
            finally
            {
                inCall = false;
            }
        }

        /// <summary>Pumps as a game loop would until `done` holds; an exception a handler threw is kept in Thrown.</summary>
        internal void PumpUntil(Func<bool> done, string what, int timeoutMs = 10000)
        {
            DateTime end = DateTime.UtcNow.AddMilliseconds(timeoutMs);
            while (true)
            {
                try
                {
                    Dispatch();
                }
                catch (Exception e)
                {
                    Thrown.Add(e);
                }
                if (done())
                    return;
                if (DateTime.UtcNow > end)
                    throw new TimeoutException("the game did not see " + what + " in " + timeoutMs + " ms; its last events:\n  " +
                                               string.Join("\n  ", Events.Skip(Math.Max(0, Events.Count - 8)).ToArray()));
                Thread.Sleep(1);
            }
        }

        internal PirkClient WaitForClient(string id)
        {
            PumpUntil(() => Added.Any(c => c.Id == id), "client " + id + " arrive");
            return Added.Last(c => c.Id == id);
        }

        internal bool Saw(string text)
        {
            lock (Events)
                return Events.Contains(text);
        }

        public void Dispose()
        {
            inCall = true;
            try
            {
                Session.Dispose();
            }
            finally
            {
                inCall = false;
            }
        }
    }
}
