#ifndef PIRK_HOST_TESTS_FAKE_GAME_H
#define PIRK_HOST_TESTS_FAKE_GAME_H

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "framed_peer.h"
#include "test_host.h"

namespace pirk_test {

// The game's side of a connection to pirk-host: a reader thread queues the
// frames the host sends, so that every wait is bounded.
class FakeGame {
public:
    explicit FakeGame(int port) : peer("127.0.0.1", static_cast<unsigned short>(port))
    {
        connected = peer.connected();
    }

    bool send(const std::string &text) { return peer.send_frame(text); }
    bool send_raw(const std::string &bytes) { return peer.send_raw(bytes); }

    // The next message from the host, or null when none comes in time.
    nlohmann::json next(std::chrono::milliseconds timeout = wait_limit)
    {
        std::string frame;
        if (!peer.next_frame(frame, timeout))
            return nullptr;
        return nlohmann::json::parse(frame, nullptr, false);
    }
    bool wait_closed() { return peer.wait_closed(wait_limit); }

    bool connected = false;

private:
    pirk_test::FramedPeer peer;
};

}  // namespace pirk_test

#endif
