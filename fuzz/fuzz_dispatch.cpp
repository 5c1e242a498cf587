// Feeds a sequence of frames to one session's inbound handler and checks,
// after every frame, that the game's view of the clients is one it can trust.
//
// Input: the frames, one per line ('\n' ends a frame; JSON never needs a raw
// line feed). Empty lines are skipped and a line is cut to 16384 bytes,
// because the host link delivers 1 to 16384 bytes per frame.
//
// The session is never started: its link stays idle and aims at nothing, so
// every frame comes from here and every request the game makes answers
// "not connected" without touching the network.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "pirk_client.h"
#include "pirk_session.h"
#include "fuzz_check.h"
#include "frame.h"

namespace {

constexpr const char *fuzz_harness_name = "dispatch invariant broken";

bool is_request_result(pirk::Error result)
{
    return result == pirk::ERROR_NONE || result == pirk::ERROR_NOT_CONNECTED ||
           result == pirk::ERROR_SEND_FAILED || result == pirk::ERROR_REQUEST_INVALID;
}

// What a game sees: the handles it was given, with the id each one had when
// it was announced. A handle is live from client_added until client_removed.
struct Game {
    pirk::PirkSession *session = nullptr;
    std::unordered_map<pirk::PirkClient *, std::string> live;
    std::unordered_map<std::string, pirk::PirkClient *> by_id;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;

    void require_live(pirk::PirkClient *client, const char *callback)
    {
        FUZZ_CHECK(live.count(client) == 1, std::string(callback) + " for a handle the game does not hold");
    }

    void client_added(const std::shared_ptr<pirk::PirkClient> &client)
    {
        FUZZ_CHECK(client != nullptr, "client_added");
        pirk::PirkClient *handle = client.get();
        FUZZ_CHECK(live.count(handle) == 0, "client_added twice for " + client->get_id());
        FUZZ_CHECK(by_id.count(client->get_id()) == 0, "two live handles share the id " + client->get_id());
        // The handle must be the very record the registry holds, so that the
        // game's handle stays valid as long as the registry keeps it.
        FUZZ_CHECK(session->get_client(client->get_id().c_str()).get() == handle,
                   "announced record is not the registered one: " + client->get_id());
        live.emplace(handle, client->get_id());
        by_id.emplace(client->get_id(), handle);
        ++added;

        // A game sets its per-client callbacks here and may answer at once.
        client->on_state_changed([this, handle](pirk::PirkClient::State state) {
            require_live(handle, "state-changed");
            FUZZ_CHECK(state >= pirk::PirkClient::CONNECTED_CHANGED &&
                           state <= pirk::PirkClient::VISIBILITY_CHANGED,
                       std::to_string(state));
        });
        client->on_devices_changed([this, handle] {
            require_live(handle, "devices-changed");
            for (std::size_t i = 0; i < handle->get_device_count(); ++i)
                FUZZ_CHECK(handle->get_device(static_cast<std::uint32_t>(i)) != nullptr, "device");
            FUZZ_CHECK(handle->get_device(static_cast<std::uint32_t>(handle->get_device_count())) == nullptr,
                       "device past the end");
        });
        client->on_message_received([this, handle](pirk::PirkClient::MessageType type, const char *data) {
            require_live(handle, "message");
            FUZZ_CHECK(type == pirk::PirkClient::STRING || type == pirk::PirkClient::BYTES,
                       std::to_string(type));
            FUZZ_CHECK(data != nullptr, "message payload");
            // Answering from inside the message callback is allowed.
            FUZZ_CHECK(is_request_result(static_cast<pirk::Error>(handle->send_message(type, data))),
                       "reply result");
        });
        FUZZ_CHECK(is_request_result(static_cast<pirk::Error>(client->set_active_layout("fuzz"))),
                   "layout result");
    }

    void client_removed(const std::shared_ptr<pirk::PirkClient> &client)
    {
        FUZZ_CHECK(client != nullptr, "client_removed");
        auto it = live.find(client.get());
        FUZZ_CHECK(it != live.end(), "client_removed for a client not added, or removed twice: " +
                                         client->get_id());
        FUZZ_CHECK(it->second == client->get_id(), "id changed: " + it->second);
        by_id.erase(it->second);
        live.erase(it);
        ++removed;
    }

    // Holds between frames: what the game holds is exactly what the registry
    // holds.
    void check_registry()
    {
        FUZZ_CHECK(session->get_client_count() == added - removed,
                   std::to_string(session->get_client_count()) + " registered, " +
                       std::to_string(added - removed) + " announced");
        FUZZ_CHECK(live.size() == added - removed, "live set");
        for (const auto &entry : live) {
            std::shared_ptr<pirk::PirkClient> registered = session->get_client(entry.second.c_str());
            FUZZ_CHECK(registered.get() == entry.first, "held handle not in the registry: " + entry.second);
            FUZZ_CHECK(registered->get_id() == entry.second, "id changed: " + entry.second);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Game game;
    {
        pirk::PirkSession session("127.0.0.1", 9);
        game.session = &session;
        session.on_client_added([&game](std::shared_ptr<pirk::PirkClient> client) { game.client_added(client); });
        session.on_client_removed([&game](std::shared_ptr<pirk::PirkClient> client) { game.client_removed(client); });
        session.on_error([](pirk::Error error) {
            FUZZ_CHECK(error == pirk::ERROR_REQUEST_INVALID ||
                           (error >= pirk::ERROR_UNKNOWN_CLIENT_ID && error <= pirk::ERROR_TIMEOUT),
                       std::to_string(error));
        });

        std::size_t start = 0;
        while (start < size) {
            std::size_t end = start;
            while (end < size && data[end] != '\n')
                ++end;
            std::size_t length = end - start;
            if (length > static_cast<std::size_t>(pirk::max_frame_payload))
                length = pirk::max_frame_payload;
            if (length > 0) {
                session.on_data_received(data + start, static_cast<unsigned int>(length));
                game.check_registry();
            }
            start = end + 1;
        }
        session.stop();
        // The session reports every client it still holds as it goes.
    }
    FUZZ_CHECK(game.live.empty(), std::to_string(game.live.size()) + " clients never removed");
    FUZZ_CHECK(game.added == game.removed, "added and removed differ");
    return 0;
}
