// Sustained load: eight game threads send application messages through one
// session while the host keeps changing its client list. The host checks
// every frame it receives; the test reports the rate it saw, and asserts no
// speed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game_view.h"
#include "pirk_session.h"
#include "test_host.h"

namespace {

using nlohmann::json;
using pirk::PirkSession;
using pirk_test::GameView;
using pirk_test::TestHost;

constexpr int game_threads = 8;
constexpr int client_ids = 12;

std::string client_id(int n)
{
    return "client-" + std::to_string(n);
}

// The payload names its thread and its place in that thread's sequence, and
// carries characters that JSON must escape, so a damaged frame shows.
std::string payload(int thread, int sequence)
{
    return std::to_string(thread) + ":" + std::to_string(sequence) + " \"quoted\" back\\slash \xc3\xa9";
}

json client_list(const std::set<int> &members)
{
    json clients = json::array();
    for (int n : members)
        clients.push_back({{"clientId", client_id(n)},
                           {"type", "MOBILE"},
                           {"friendlyName", "player " + std::to_string(n)},
                           {"state", {{"connected", true}, {"interactive", n % 2 == 0}, {"visibility", "VISIBLE"}}},
                           {"controller", json::array({{{"controllerType", "GAMEPAD"}, {"deviceIndex", n}}})}});
    return {{"type", "clientList"}, {"data", {{"client", clients}}}};
}

TEST(Load, EightThreadsSendEveryMessageWholeWhileTheListChurns)
{
    const int total = 100000 / pirk_test::slow_run_scale;
    const int per_thread = total / game_threads;
    const int expected_frames = per_thread * game_threads;

    pirk_test::SessionRig rig("load");
    TestHost &host = rig.host;
    PirkSession *session = rig.session.get();
    GameView &view = *rig.view;
    ASSERT_TRUE(host.listening());
    ASSERT_EQ(session->start(), pirk::ERROR_NONE);
    ASSERT_TRUE(host.accept());
    std::string frame;
    ASSERT_TRUE(host.next_frame(frame));
    ASSERT_EQ(json::parse(frame)["type"], "connect");

    // The host's churn: a new random list after every few milliseconds.
    std::atomic<bool> churning{true};
    std::mutex last_mutex;
    std::set<int> last_list;  // guarded by last_mutex
    int lists_sent = 0;
    std::thread churn([&] {
        std::mt19937 rng(7);
        while (churning) {
            std::set<int> members;
            for (int n = 0; n < client_ids; ++n)
                if (rng() % 2)
                    members.insert(n);
            {
                std::lock_guard<std::mutex> lock(last_mutex);
                if (!host.send_frame(client_list(members).dump()))
                    return;
                last_list = members;
            }
            ++lists_sent;
            // Pacing of the churn, not synchronisation.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::atomic<int> failed_sends{0};
    std::atomic<int> first_failure{0};
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < game_threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string text = payload(t, i);
                std::string id = client_id((t + i) % client_ids);
                pirk::Error result;
                if (i % 4 == 3) {
                    // Through a record the registry may drop meanwhile; the
                    // shared reference keeps it valid.
                    std::shared_ptr<pirk::PirkClient> client = session->get_client(id.c_str());
                    result = client ? static_cast<pirk::Error>(client->send_message(pirk::PirkClient::BYTES, text.c_str()))
                                    : session->send_message(pirk::PirkClient::BYTES, text.c_str(), id.c_str());
                } else {
                    result = session->send_message(pirk::PirkClient::STRING, text.c_str(), id.c_str());
                }
                if (result != pirk::ERROR_NONE) {
                    int expected = 0;
                    first_failure.compare_exchange_strong(expected, static_cast<int>(result));
                    ++failed_sends;
                }
            }
        });

    // The host reads and checks every frame as it comes.
    std::vector<std::uint64_t> ids;
    ids.reserve(static_cast<std::size_t>(expected_frames));
    std::vector<int> next_sequence(game_threads, 0);
    std::vector<std::uint64_t> last_id(game_threads, 0);
    int malformed = 0;
    std::string first_malformed;
    while (static_cast<int>(ids.size()) + malformed < expected_frames - failed_sends) {
        if (!host.next_frame(frame))
            break;
        json message = json::parse(frame, nullptr, false);
        bool intact = !message.is_discarded() && message.is_object() && message.size() == 2 &&
                      message["type"] == "message" && message["data"].is_object();
        json data = intact ? message["data"] : json();
        intact = intact && data.size() == 4 && data["messageId"].is_number_unsigned() &&
                 data["clientId"].is_string() && data["data"].is_string() &&
                 (data["type"] == "string" || data["type"] == "bytes");
        int thread = -1;
        int sequence = -1;
        if (intact) {
            std::string text = data["data"];
            std::size_t colon = text.find(':');
            std::size_t space = text.find(' ');
            if (colon != std::string::npos && space != std::string::npos && colon < space) {
                try {
                    thread = std::stoi(text.substr(0, colon));
                    sequence = std::stoi(text.substr(colon + 1, space - colon - 1));
                } catch (const std::exception &) {
                    thread = -1;
                }
            }
            intact = thread >= 0 && thread < game_threads && text == payload(thread, sequence) &&
                     data["clientId"] == client_id((thread + sequence) % client_ids) &&
                     data["type"] == (sequence % 4 == 3 ? "bytes" : "string");
        }
        if (!intact) {
            if (malformed++ == 0)
                first_malformed = frame.substr(0, 200);
            continue;
        }
        std::uint64_t id = data["messageId"];
        // One thread's messages leave in its order, each with a larger id.
        EXPECT_EQ(sequence, next_sequence[static_cast<std::size_t>(thread)]) << "thread " << thread;
        EXPECT_GT(id, last_id[static_cast<std::size_t>(thread)]) << "thread " << thread;
        next_sequence[static_cast<std::size_t>(thread)] = sequence + 1;
        last_id[static_cast<std::size_t>(thread)] = id;
        ids.push_back(id);
    }
    auto finished = std::chrono::steady_clock::now();
    for (std::thread &sender : senders)
        sender.join();
    churning = false;
    churn.join();

    EXPECT_EQ(failed_sends.load(), 0) << "first failed send gave " << first_failure.load();
    EXPECT_EQ(malformed, 0) << "first damaged frame: " << first_malformed;
    ASSERT_EQ(static_cast<int>(ids.size()), expected_frames);
    // Ids are process-wide and taken one at a time: together they are one
    // run of consecutive numbers, each exactly once.
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << "a message id was used twice";
    EXPECT_EQ(ids.back() - ids.front() + 1, ids.size()) << "message ids are missing from the sequence";

    double seconds = std::chrono::duration<double>(finished - started).count();
    std::cout << "[ load     ] " << expected_frames << " messages from " << game_threads << " threads in "
              << seconds << " s: " << static_cast<long long>(expected_frames / seconds)
              << " messages/s, " << lists_sent << " client lists churned" << std::endl;

    // After the churn the game holds exactly the host's last list.
    std::set<std::string> expected;
    for (int n : last_list)
        expected.insert(client_id(n));
    EXPECT_TRUE(view.wait_for_ids(expected));
    for (const std::string &fault : view.check_registry())
        ADD_FAILURE() << fault;

    rig.shut_down();
    EXPECT_TRUE(view.ids().empty());
    EXPECT_EQ(view.removed_per_id(), view.added_per_id());
    for (const std::string &fault : view.fault_list())
        ADD_FAILURE() << fault;
}

}  // namespace
