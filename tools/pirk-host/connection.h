// One connection of the game, private to the host's sources.
#ifndef PIRK_HOST_CONNECTION_H
#define PIRK_HOST_CONNECTION_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>

#include "host.h"
#include "socket_win.h"

namespace pirk_host {

// Frames to the game are written by a writer thread of their own, never by
// a thread that holds Host::mutex: a game that answers every message from
// its callback while it streams messages of its own stops reading while it
// writes, and a host whose reader blocked in a write to it with the lock held
// would stop reading too, and neither side would move again.
struct Host::Connection {
    Connection(long long handle, int number) : socket(handle), number(number) {}

    pirk::Socket socket;
    const int number;
    // Both set before the connection is published in `current`, joined by
    // whoever takes it out of `current` or `retired` (the writer first).
    std::thread reader;
    std::thread writer;
    // The fields below are guarded by Host::mutex, which the analysis cannot
    // name from here (it is another object's member), so they go unmarked.
    bool closed_by_host = false;
    // Whether the game's "connect" came on this connection, and the web root
    // it carried.
    bool announced = false;
    std::string web_root;
    // Frames waiting for the writer, in the order they were sent, and their
    // bytes. Once `finishing` is set the writer writes what is left (by
    // `flush_deadline` when one is set) and ends the connection.
    std::deque<std::string> outbox;
    std::size_t outbox_bytes = 0;
    bool finishing = false;
    bool has_flush_deadline = false;
    std::chrono::steady_clock::time_point flush_deadline;
    pirk::ConditionVariable outbox_changed;  // waited on with Host::mutex
    // Frames the game never took: left in the outbox when the connection
    // ended, or failed while being written.
    std::size_t lost = 0;
    // Set by the reader as it ends; Host::changed is notified.
    bool reader_done = false;
};

// How long the writer waits for the game to take one frame before it gives
// the connection up; the game is on the same machine, so only a game that
// stopped reading makes it wait at all. At stop, every frame still queued must
// be written within it; a command that finds the queue full waits as long for
// room.
constexpr std::chrono::seconds write_deadline{5};

// Once the host has sent its last frame it tells the game so and reads what
// the game had already sent, until the game closes or this has passed.
constexpr std::chrono::seconds drain_deadline{2};

// A newer connection takes over from the current one, but not before this
// has passed since the current one was accepted: two games that each
// reconnect at once when replaced would otherwise trade the host back and
// forth thousands of times a second.
constexpr std::chrono::milliseconds takeover_interval{250};

// The line that explains a takeover is printed at most this often.
constexpr std::chrono::seconds takeover_log_interval{2};

}  // namespace pirk_host

#endif
