#ifndef OLV_PIRK_TESTS_RAW_SOCKET_H
#define OLV_PIRK_TESTS_RAW_SOCKET_H

#include <cstddef>
#include <string>
#include <vector>

#include "socket_win.h"

namespace pirk_test {

// A port on 127.0.0.1 that nothing listens on, held for the object's
// lifetime: the socket is bound but not listening, so connecting to it is
// refused, no other test can listen on it meanwhile, and the system never
// hands it out as the source port of a connect, which would otherwise let
// repeated attempts connect to themselves.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    // 0 when no port could be held.
    unsigned short port() const { return port_; }

private:
    // Keeps the socket library started while the raw socket exists.
    pirk::Socket started;
    long long handle = -1;
    unsigned short port_ = 0;
};

// A port on 127.0.0.1 whose listener never accepts and whose queue of
// connections waiting to be accepted is full, so a connect to it is left
// unanswered: the system drops its handshake and retries for a minute or
// more. Held for the object's lifetime.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort &) = delete;
    UnansweredPort &operator=(const UnansweredPort &) = delete;

    // 0 when the queue could not be filled.
    unsigned short port() const { return port_; }

private:
    pirk::Socket started;
    long long listener = -1;
    std::vector<long long> queued;  // connections filling the queue
    unsigned short port_ = 0;
};

// The accepted end of a connection, read as plain bytes with the system's
// own calls, so that a test sees exactly the bytes a frame put on the wire.
// Every receive is bounded by wait_limit, so a missing byte fails the test
// instead of hanging it.
class RawPeer {
public:
    // Takes over `handle`, an accepted connection, and closes it at the end.
    explicit RawPeer(long long handle);
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // Exactly `count` bytes, or fewer when the connection ended or the wait
    // ran out.
    std::string receive(std::size_t count);

private:
    long long handle;
};

// A payload whose bytes differ from those of its neighbours and of a payload
// with another seed, so that a misplaced or repeated piece shows.
std::string pattern(std::size_t size, unsigned seed = 0);

}  // namespace pirk_test

#endif
