#ifndef OLV_PIRK_TESTS_FRAMED_PEER_H
#define OLV_PIRK_TESTS_FRAMED_PEER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "socket_win.h"
#include "test_host.h"

namespace pirk_test {

// One end of a framed connection with a reader thread that queues the frames
// the other end sends, so that every wait for one is bounded.
class FramedPeer {
public:
    // Adopts `handle`, a connection returned by pirk::Socket::accept().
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

    bool send_frame(const std::string &payload);
    bool send_raw(const std::string &bytes);

    // Closes the connection and waits for the reader thread to end.
    void stop();

private:
    void start();
    void read_loop();

    pirk::Socket socket;
    bool connected_ = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;  // guarded by mutex
    bool closed = false;             // guarded by mutex
    std::thread reader;
};

}  // namespace pirk_test

#endif
