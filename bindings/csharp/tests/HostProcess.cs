// pirk-host driven from its console: the tests type its commands on its
// standard input and read what it prints, where every frame the game sends
// shows up as a line starting with "[host] <- ".
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text;
using System.Threading;

namespace OlvPirk.Tests
{
    internal sealed class HostProcess : IDisposable
    {
        private readonly Process process;
        private readonly Stream input;
        private readonly List<string> lines = new List<string>();
        private readonly Thread reader;

        /// <summary>The host started last, for the report of a failed test.</summary>
        internal static HostProcess Last;

        internal HostProcess(string path)
        {
            Last = this;
            ProcessStartInfo start = new ProcessStartInfo(path);
            start.UseShellExecute = false;
            start.RedirectStandardInput = true;
            start.RedirectStandardOutput = true;
            start.RedirectStandardError = true;
            start.StandardOutputEncoding = Encoding.UTF8;
            start.StandardErrorEncoding = Encoding.UTF8;
            process = Process.Start(start);
            input = process.StandardInput.BaseStream;
            reader = new Thread(() => Read(process.StandardOutput, ""));
            reader.IsBackground = true;
            reader.Start();
            Thread errors = new Thread(() => Read(process.StandardError, "stderr: "));
            errors.IsBackground = true;
            errors.Start();
            WaitFor(line => line.StartsWith("[host] listening on"), 0, 10000);
        }

        private void Read(StreamReader from, string prefix)
        {
            string line;
            while ((line = from.ReadLine()) != null)
            {
                lock (lines)
                {
                    lines.Add(prefix + line);
                    Monitor.PulseAll(lines);
                }
            }
        }

        /// <summary>How many lines have been printed so far: a starting point for WaitFor.</summary>
        internal int Mark
        {
            get { lock (lines) return lines.Count; }
        }

        /// <summary>Types commands, one a line, in one write, as UTF-8.</summary>
        internal void Type(params string[] commands)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(string.Join("\n", commands) + "\n");
            lock (input)
            {
                input.Write(bytes, 0, bytes.Length);
                input.Flush();
            }
        }

        /// <summary>The index of the first line from `from` on that matches, waiting at most timeoutMs.</summary>
        internal int WaitFor(Predicate<string> match, int from, int timeoutMs = 10000)
        {
            DateTime end = DateTime.UtcNow.AddMilliseconds(timeoutMs);
            lock (lines)
            {
                for (int i = from; ; ++i)
                {
                    while (i >= lines.Count)
                    {
                        TimeSpan left = end - DateTime.UtcNow;
                        if (left <= TimeSpan.Zero || !Monitor.Wait(lines, left))
                            if (i >= lines.Count)
                                throw new TimeoutException("pirk-host printed no matching line in " + timeoutMs + " ms; its last lines:\n" + Tail(8));
                    }
                    if (match(lines[i]))
                        return i;
                }
            }
        }

        internal int WaitFor(string contains, int from, int timeoutMs = 10000)
        {
            return WaitFor(line => line.Contains(contains), from, timeoutMs);
        }

        /// <summary>The frames the game sent (lines "[host] <- ..."), from line `from` on.</summary>
        internal List<string> FramesFrom(int from)
        {
            List<string> frames = new List<string>();
            lock (lines)
            {
                for (int i = from; i < lines.Count; ++i)
                    if (lines[i].StartsWith("[host] <- "))
                        frames.Add(lines[i].Substring("[host] <- ".Length));
            }
            return frames;
        }

        internal string Tail(int count)
        {
            lock (lines)
            {
                int from = Math.Max(0, lines.Count - count);
                return string.Join("\n", lines.GetRange(from, lines.Count - from).ToArray());
            }
        }

        /// <summary>Stops the process by a signal: it reads nothing until Resume.</summary>
        internal void Pause()
        {
            Signal("STOP");
        }

        internal void Resume()
        {
            Signal("CONT");
        }

        private void Signal(string name)
        {
            using (Process kill = Process.Start("kill", "-" + name + " " + process.Id))
            {
                if (!kill.WaitForExit(10000) || kill.ExitCode != 0)
                    throw new Exception("kill -" + name + " " + process.Id + " failed");
            }
        }

        public void Dispose()
        {
            try
            {
                Type("quit");
                input.Close();
            }
            catch (IOException)
            {
            }
            if (!process.WaitForExit(10000))
                process.Kill();
            process.WaitForExit(10000);
            process.Dispose();
        }
    }
}
