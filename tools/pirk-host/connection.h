// One connection of the game, private to the host's sources.
#ifndef PIRK_HOST_CONNECTION_H
#define PIRK_HOST_CONNECTION_H

#include <chrono>
#include <condition_variable>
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
    bool closed_by_host = false;  // guarded by Host::mutex
    // Whether the game's "connect" came on this connection, and the web root
    // it carried; guarded by Host::mutex.
    bool announced = false;
    std::string web_root;
    // Frames waiting for the writer, in the order they were sent; guarded by
    // Host::mutex. Once `finishing` is set the writer writes what is left and
    // ends; after a failed write it drops the rest.
    std::deque<std::string> outbox;
    bool finishing = false;  // guarded by Host::mutex
    std::condition_variable outbox_changed;
};

// How long the writer waits for the game to take one frame before it gives
// the connection up; the game is on the same machine, so only a game that
// stopped reading makes it wait at all.
constexpr std::chrono::seconds write_deadline{5};

}  // namespace pirk_host

#endif
