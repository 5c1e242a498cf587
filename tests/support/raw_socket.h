#ifndef OLV_PIRK_TESTS_RAW_SOCKET_H
#define OLV_PIRK_TESTS_RAW_SOCKET_H

#include <cstddef>
#include <string>
#include <vector>

namespace pirk_test {

// The test support's own sockets, on the system's calls and nothing of the
// library, so that the programs that test the shared library carry no second
// copy of it, and the fake host speaks the framing by a second, independent
// implementation. A handle is kept as a long long, the way pirk::Socket
// hands out accepted connections; -1 stands for none on every platform.
namespace raw {

// Keeps the system's socket library started (Windows) while it exists.
class SocketLibrary {
public:
    SocketLibrary();
    ~SocketLibrary();
    SocketLibrary(const SocketLibrary &) = delete;
    SocketLibrary &operator=(const SocketLibrary &) = delete;
};

// A TCP socket on `address` listening on `port` (0: a free one), or -1.
long long listen(const char *address, unsigned short port);
// A connection to `address`:`port`, or -1.
long long connect(const char *address, unsigned short port);
// The next connection on a listening socket, or -1 (also once interrupted).
long long accept(long long listener);
// The port the socket is bound to, or -1.
int local_port(long long handle);
// Sends every byte; false when the connection failed first.
bool send_all(long long handle, const char *data, std::size_t size);
// One receive of at most `size` bytes: how many came, 0 when the peer
// closed, -1 on a failure.
int receive_some(long long handle, char *data, std::size_t size);
// Makes a call that another thread is blocked in on `handle` (receive,
// accept) return at once. Join that thread, then call release(). On Windows
// only closing wakes such a call (Wine's shutdown does not), so there this
// closes the handle already, and the system may give its number to the next
// socket at once: the other thread must check, under a lock the caller of
// interrupt() holds, that the handle is still open before each call.
void interrupt(long long handle);
// Frees a handle that interrupt() woke.
void release(long long handle);
// Ends the sending direction: the peer reads the end of the stream after
// what was sent; receiving goes on.
void shutdown_send(long long handle);
// Closes a handle that no other thread is using.
void close(long long handle);

}  // namespace raw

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
    raw::SocketLibrary library;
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
    raw::SocketLibrary library;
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
    raw::SocketLibrary library;
    long long handle;
};

// A payload whose bytes differ from those of its neighbours and of a payload
// with another seed, so that a misplaced or repeated piece shows.
std::string pattern(std::size_t size, unsigned seed = 0);

}  // namespace pirk_test

#endif
