// Init and release storms through the C interface, with the host service on
// its fixed port coming and going underneath, and releases that land while a
// client list is being handled. Every client the game was told about must be
// removed exactly once, before olv_pirk_release returns, and nothing may call
// back after that.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "olv_pirk.h"
#include "run_scale.h"
#include "test_host.h"

namespace {

using nlohmann::json;
using pirk_test::TestHost;
using pirk_test::wait_limit;

// The host service's fixed port, which the library always connects to.
constexpr unsigned short host_port = 5516;

// What the game's plain C callbacks record. They cannot carry a context, so
// the record is global.
struct Game {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<olv_pirk_client *> live;   // guarded by mutex
    std::set<std::string> live_ids;     // guarded by mutex
    int added = 0;                      // guarded by mutex
    int removed = 0;                    // guarded by mutex
    bool released = false;              // guarded by mutex: no callback may come now
    std::vector<std::string> faults;    // guarded by mutex
    // Pacing for one test: makes a client list take long enough to handle
    // that a release lands in the middle of it.
    std::atomic<int> added_delay_us{0};

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        live.clear();
        live_ids.clear();
        added = removed = 0;
        released = false;
        added_delay_us = 0;
    }
};

Game game;

void on_state_changed(olv_pirk_client *client, int)
{
    std::lock_guard<std::mutex> lock(game.mutex);
    if (game.released || !game.live.count(client))
        game.faults.push_back("state-changed for a client the game does not hold");
}

void on_client_added(olv_pirk_client *client)
{
    std::string id = olv_pirk_client_get_id(client);
    olv_pirk_client_set_on_state_changed(client, on_state_changed);
    // A game answers a new client at once; the result does not matter here.
    olv_pirk_client_set_active_layout(client, "pad");
    {
        std::lock_guard<std::mutex> lock(game.mutex);
        if (game.released)
            game.faults.push_back("client_added after release returned");
        if (!game.live.insert(client).second || !game.live_ids.insert(id).second)
            game.faults.push_back("client_added twice for '" + id + "'");
        ++game.added;
        game.changed.notify_all();
    }
    if (int delay = game.added_delay_us.load())
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
}

void on_client_removed(olv_pirk_client *client)
{
    std::string id = olv_pirk_client_get_id(client);
    std::lock_guard<std::mutex> lock(game.mutex);
    if (game.released)
        game.faults.push_back("client_removed after release returned");
    if (!game.live.erase(client) || !game.live_ids.erase(id))
        game.faults.push_back("client_removed for a client not added, or twice: '" + id + "'");
    ++game.removed;
    game.changed.notify_all();
}

void on_error(int error)
{
    std::lock_guard<std::mutex> lock(game.mutex);
    if (game.released)
        game.faults.push_back("error " + std::to_string(error) + " after release returned");
}

bool wait_for_added(int count)
{
    std::unique_lock<std::mutex> lock(game.mutex);
    return game.changed.wait_for(lock, wait_limit, [&] { return game.added >= count; });
}

std::string client_list(const std::string &prefix, int count)
{
    json clients = json::array();
    for (int i = 0; i < count; ++i)
        clients.push_back({{"clientId", prefix + std::to_string(i)},
                           {"type", "TV"},
                           {"state", {{"connected", true}, {"interactive", i % 2 == 0}}}});
    return json({{"type", "clientList"}, {"data", {{"client", clients}}}}).dump();
}

// Takes the host's connections until one is this session's: connections of
// sessions released earlier may still wait in the host's queue.
bool accept_session(TestHost &host, const std::string &web_root)
{
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!host.accept())
            return false;
        std::string frame;
        while (host.next_frame(frame, std::chrono::milliseconds(2000))) {
            json message = json::parse(frame, nullptr, false);
            if (!message.is_discarded() && message.is_object() && message["type"] == "connect") {
                if (message["data"]["webRoot"] == web_root)
                    return true;
                break;
            }
        }
    }
    return false;
}

// A host service on the fixed port. Another program (a Windows test under
// Wine, a host simulator) may hold the port for a while; nothing announces
// when it lets go, so the port is polled, within a bound.
std::unique_ptr<TestHost> open_host_port()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::unique_ptr<TestHost> host(new TestHost(host_port));
        if (host->listening() || std::chrono::steady_clock::now() > deadline)
            return host;
        host.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Releases and checks what a release promises: every client the game holds
// is removed once, and nothing calls back afterwards.
void release_and_check()
{
    olv_pirk_release();
    std::lock_guard<std::mutex> lock(game.mutex);
    game.released = true;
    EXPECT_TRUE(game.live.empty()) << game.live.size() << " clients never removed";
    EXPECT_EQ(game.added, game.removed);
}

void expect_no_faults()
{
    std::lock_guard<std::mutex> lock(game.mutex);
    for (const std::string &fault : game.faults)
        ADD_FAILURE() << fault;
    game.faults.clear();
}

TEST(LifecycleStorm, InitAndReleaseWhileTheHostComesAndGoes)
{
    const std::uint32_t seed = 1000u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int cycles = 1000 / pirk_test::slow_run_scale;
    std::unique_ptr<TestHost> host;
    int handled_lists = 0;

    for (int cycle = 0; cycle < cycles && !testing::Test::HasFailure(); ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The host service starts and stops now and then, between cycles
        // and, below, while a session runs.
        if (rng() % 25 == 0) {
            if (host)
                host.reset();
            else
                host = open_host_port();
            if (host) {
                ASSERT_TRUE(host->listening()) << "port 5516 is taken";
            }
        }
        game.reset();
        std::string root = "storm-" + std::to_string(cycle);
        olv_pirk_init(root.c_str(), on_client_added, on_client_removed, on_error);

        unsigned action = host ? rng() % 4 : 0;
        if (action == 1 || action == 2 || action == 3) {
            ASSERT_TRUE(accept_session(*host, root));
            int count = static_cast<int>(rng() % 6);
            ASSERT_TRUE(host->send_frame(client_list("c", count)));
            if (action == 2) {
                ASSERT_TRUE(wait_for_added(count));
                ++handled_lists;
            } else if (action == 3) {
                // The host goes away under a running session and comes back;
                // the library reconnects with the same web root.
                ASSERT_TRUE(wait_for_added(count));
                host.reset();
                host = open_host_port();
                ASSERT_TRUE(host->listening()) << "port 5516 is taken";
                ASSERT_TRUE(accept_session(*host, root));
                ASSERT_TRUE(host->send_frame(client_list("d", 3)));
                ASSERT_TRUE(wait_for_added(count + 3));
                ++handled_lists;
            }
            // action 1 releases while the list may still be on its way.
        }
        release_and_check();
        expect_no_faults();
    }
    host.reset();
    std::cout << "[ storm    ] " << cycles << " init/release cycles, " << handled_lists
              << " client lists handled" << std::endl;
}

TEST(LifecycleStorm, ReleaseWhileAClientListIsBeingHandled)
{
    const int rounds = std::max(3, 20 / pirk_test::slow_run_scale);
    std::unique_ptr<TestHost> listener = open_host_port();
    ASSERT_TRUE(listener->listening()) << "port 5516 is taken";
    TestHost &host = *listener;
    for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        game.reset();
        // Each client_added call takes a little while, so the list of 100
        // is still being handled when the release starts.
        game.added_delay_us = 300;
        std::string root = "handling-" + std::to_string(round);
        olv_pirk_init(root.c_str(), on_client_added, on_client_removed, on_error);
        ASSERT_TRUE(accept_session(host, root));
        ASSERT_TRUE(host.send_frame(client_list("c", 100)));
        ASSERT_TRUE(wait_for_added(1 + round % 10));
        release_and_check();
        {
            std::lock_guard<std::mutex> lock(game.mutex);
            // The release waited for the list being handled, so the reader
            // finished it: every client was announced, then removed.
            EXPECT_EQ(game.added, 100);
        }
        expect_no_faults();
    }
}

}  // namespace
