#ifndef OLV_PIRK_TESTS_TEST_HOST_H
#define OLV_PIRK_TESTS_TEST_HOST_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "raw_socket.h"

namespace pirk_test {

// Generous bound for every wait in the tests: it only keeps a broken test
// from hanging, and never times the library.
constexpr std::chrono::milliseconds wait_limit{10000};

// A fake host service on 127.0.0.1: accepts the library's connections one
// after another and records the frames each one sends.
class TestHost {
public:
    // Port 0 listens on a free port; port() tells which.
    explicit TestHost(unsigned short port = 0);
    ~TestHost();

    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    bool listening() const { return listening_; }
    unsigned short port() const { return port_; }

    // Makes the next accepted connection the current one, dropping the
    // previous one. False when none arrives in time.
    bool accept(std::chrono::milliseconds timeout = wait_limit);
    // The next frame the current connection delivered, in order. False when
    // none arrives in time or the connection ended first.
    bool next_frame(std::string &frame, std::chrono::milliseconds timeout = wait_limit);
    // Proves that the library wrote nothing on the current connection since
    // the last frame taken, without waiting for a silence: `send` makes it
    // write one frame whose text is `barrier`, which must be the next to
    // arrive, since a connection delivers what was written in order.
    ::testing::AssertionResult next_is_barrier(const std::string &barrier,
                                               const std::function<void()> &send);
    // The same where the library ends the connection (release, stop): it
    // closes the current connection with no frame left to take.
    ::testing::AssertionResult closes_with_no_frame();
    // True once the library has closed the current connection.
    bool wait_closed(std::chrono::milliseconds timeout = wait_limit);

    bool send_frame(const std::string &payload);
    bool send_raw(const std::string &bytes);
    // Closes the current connection from the host's side.
    void drop();

    // Connections accepted so far, the current one included.
    int connection_count();

private:
    struct Connection;
    void accept_loop();
    // The current connection, kept alive for the caller while it is used.
    std::shared_ptr<Connection> current_connection();

    raw::SocketLibrary library;
    long long listener;
    bool listening_ = false;
    unsigned short port_ = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<long long> pending;           // accepted, not yet taken; guarded by mutex
    std::shared_ptr<Connection> current;     // guarded by mutex
    int accepted = 0;                        // guarded by mutex
    bool stopping = false;                   // guarded by mutex
    std::thread acceptor;
};

}  // namespace pirk_test

#endif
