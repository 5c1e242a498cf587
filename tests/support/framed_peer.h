#ifndef OLV_PIRK_TESTS_FRAMED_PEER_H
#define OLV_PIRK_TESTS_FRAMED_PEER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "raw_socket.h"
#include "test_host.h"

namespace pirk_test {

// One end of a framed connection with a reader thread that queues the frames
// the other end sends, so that every wait for one is bounded. It frames by
// itself, on raw sockets: a 4-byte big-endian length, then at most 16384
// bytes of payload. When the other end ends its stream, this end ends its
// sending side in turn, as a host does (a library that stops waits for it).
class FramedPeer {
public:
    // Adopts `handle`, an accepted connection (raw::accept or
    // pirk::Socket::accept).
    explicit FramedPeer(long long handle);
    // Connects to `address`:`port`; connected() tells whether it did.
    FramedPeer(const char *address, unsigned short port);
    ~FramedPeer();

    FramedPeer(const FramedPeer &) = delete;
    FramedPeer &operator=(const FramedPeer &) = delete;

    bool connected() const { return connected_; }

    // The next frame the other end sent, in order. False when none arrives
    // in time or the connection ended first.
    bool next_frame(std::string &frame, std::chrono::milliseconds timeout = wait_limit);
    // True once the connection has ended.
    bool wait_closed(std::chrono::milliseconds timeout = wait_limit);

    // False for a payload above 16384 bytes (nothing is sent) or a failed
    // send.
    bool send_frame(const std::string &payload);
    bool send_raw(const std::string &bytes);

    // Closes the connection and waits for the reader thread to end.
    void stop();

private:
    void start();
    // One receive of whatever the connection has, up to `size` bytes: how
    // many came, or 0 once it ended (or the peer is stopping).
    std::size_t receive_some(char *data, std::size_t size);
    void read_loop();

    raw::SocketLibrary library;
    long long handle = -1;  // guarded by mutex; -1 once stop() has released it
    bool connected_ = false;
    std::mutex write_mutex;  // one frame's bytes go out together; taken before mutex
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;  // guarded by mutex
    bool closed = false;             // guarded by mutex
    bool stopping = false;           // guarded by mutex: no call may use the handle now
    std::thread reader;
};

}  // namespace pirk_test

#endif
