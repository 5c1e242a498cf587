#ifndef PIRK_HOST_TESTS_FAKE_GAME_H
#define PIRK_HOST_TESTS_FAKE_GAME_H

#include <chrono>
#include <string>

#include <gtest/gtest.h>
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
    // The "connect" the library sends first on every connection.
    bool announce(const std::string &web_root = "http://game.test/")
    {
        return send(nlohmann::json{{"type", "connect"}, {"data", {{"webRoot", web_root}}}}.dump());
    }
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
    bool closed_now() { return peer.wait_closed(std::chrono::milliseconds(0)); }

    // The barrier that shows the host sent nothing since the last message
    // taken: the test adds a client named `barrier_id`, and the client list
    // that sends must be the next message, since a connection delivers in
    // order. Anything else that comes first was sent before it.
    ::testing::AssertionResult next_is_list_with(const std::string &barrier_id)
    {
        const nlohmann::json message = next();
        if (message.is_object() && message["type"] == "clientList" && message["data"].is_object() &&
            message["data"]["client"].is_array() && !message["data"]["client"].empty() &&
            message["data"]["client"].back()["clientId"] == barrier_id)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "before the list with '" << barrier_id
                                             << "' came: " << message.dump();
    }

    bool connected = false;

private:
    pirk_test::FramedPeer peer;
};

}  // namespace pirk_test

#endif
