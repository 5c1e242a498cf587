// A game that answers every message from inside its message callback while
// another of its threads streams messages, against pirk-host's own Host:
// megabytes flow both ways at once, more than the sockets' buffers hold. If
// either side wrote while holding the lock its reader needs, both would stop
// reading and the run would never end.

#include "host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pirk_client.h"
#include "pirk_error.h"
#include "pirk_session.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr int scale = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int scale = 8;
#else
constexpr int scale = 1;
#endif
#else
constexpr int scale = 1;
#endif

constexpr int messages_each_way = 1200 / scale;
constexpr std::size_t message_size = 8000;
constexpr auto run_limit = std::chrono::seconds(120);

pirk_host::Command command(const std::string &line)
{
    pirk_host::ParseResult result = pirk_host::parse_command(line);
    EXPECT_TRUE(result.command.has_value()) << line << ": " << result.error;
    return result.command.value_or(pirk_host::Command{});
}

// Counts the game's messages as the host prints them.
struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    int from_game = 0;

    void add(const std::string &line)
    {
        if (line.compare(0, 11, "<- message ") != 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ++from_game;
        changed.notify_all();
    }
    bool wait_for(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, run_limit, [&] { return from_game >= count; });
    }
};

TEST(PirkHostEchoLoad, AnswersFromTheCallbackWhileStreamingNeverStall)
{
    Tally tally;
    pirk_host::Host host([&](const std::string &line) { tally.add(line); });
    ASSERT_TRUE(host.listen(0));

    pirk::PirkSession session("127.0.0.1", static_cast<unsigned short>(host.port()));
    // The session must be stopped before it is destroyed, also when an
    // assertion ends the test early.
    struct Stopper {
        pirk::PirkSession &session;
        ~Stopper() { session.stop(); }
    } stopper{session};
    std::mutex arrival_mutex;
    std::condition_variable arrived;
    std::shared_ptr<pirk::PirkClient> phone;
    std::atomic<int> echo_failures{0};
    session.on_client_added([&](std::shared_ptr<pirk::PirkClient> client) {
        pirk::PirkClient *raw = client.get();
        client->on_message_received([raw, &echo_failures](pirk::PirkClient::MessageType type, const char *data) {
            if (raw->send_message(type, data) != pirk::ERROR_NONE)
                ++echo_failures;
        });
        std::lock_guard<std::mutex> lock(arrival_mutex);
        phone = client;
        arrived.notify_all();
    });
    ASSERT_EQ(session.start(), pirk::ERROR_NONE);
    ASSERT_EQ(host.execute(command("wait connect")), "");
    ASSERT_EQ(host.execute(command("add MOBILE phone phone-1")), "");
    {
        std::unique_lock<std::mutex> lock(arrival_mutex);
        ASSERT_TRUE(arrived.wait_for(lock, run_limit, [&] { return phone != nullptr; }));
    }

    const std::string text(message_size, 'x');
    std::atomic<int> stream_failures{0};
    std::thread streamer([&] {
        for (int i = 0; i < messages_each_way; ++i) {
            if (phone->send_message(pirk::PirkClient::STRING, text.c_str()) != pirk::ERROR_NONE)
                ++stream_failures;
        }
    });
    const pirk_host::Command from_phone = command("send phone-1 string " + text);
    std::string sent;
    for (int i = 0; i < messages_each_way && sent.empty(); ++i)
        sent = host.execute(from_phone);
    streamer.join();
    ASSERT_EQ(sent, "");

    // Every streamed message and every echo reaches the host.
    EXPECT_TRUE(tally.wait_for(2 * messages_each_way)) << tally.from_game << " of "
                                                       << 2 * messages_each_way;
    EXPECT_EQ(stream_failures.load(), 0);
    EXPECT_EQ(echo_failures.load(), 0);
    // And whatever was still queued for the game reaches it.
    EXPECT_EQ(host.stop(), 0u);
}

}  // namespace

namespace {

// Two games against one host, each reconnecting at once when replaced: the
// newer connection takes over, but only a few times a second, and the log
// explains it in a line that is not repeated for every takeover.
TEST(PirkHostTwoGames, TakeOverAFewTimesASecondAtMost)
{
    struct Lines {
        std::mutex mutex;
        std::condition_variable changed;
        int connected = 0;
        int explained = 0;
        int total = 0;
    } lines;
    pirk_host::Host host([&](const std::string &line) {
        std::lock_guard<std::mutex> lock(lines.mutex);
        ++lines.total;
        lines.connected += line.compare(0, 15, "game connected ") == 0;
        lines.explained += line.find("pirk-host serves one game at a time") != std::string::npos;
        lines.changed.notify_all();
    });
    ASSERT_TRUE(host.listen(0));
    const auto start = std::chrono::steady_clock::now();
    pirk::PirkSession first("127.0.0.1", static_cast<unsigned short>(host.port()));
    pirk::PirkSession second("127.0.0.1", static_cast<unsigned short>(host.port()));
    struct Stopper {
        pirk::PirkSession &session;
        ~Stopper() { session.stop(); }
    } stop_first{first}, stop_second{second};
    ASSERT_EQ(first.start(), pirk::ERROR_NONE);
    ASSERT_EQ(second.start(), pirk::ERROR_NONE);

    constexpr int takeovers = 4;
    std::unique_lock<std::mutex> lock(lines.mutex);
    ASSERT_TRUE(lines.changed.wait_for(lock, run_limit, [&] { return lines.connected > takeovers; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Each takeover waited for the one before it to be that old.
    EXPECT_GE(elapsed, takeovers * std::chrono::milliseconds(250));
    const int connected = lines.connected;
    const int windows = 1 + static_cast<int>(elapsed / std::chrono::seconds(2));
    EXPECT_LE(lines.explained, windows);
    EXPECT_LE(lines.total, 10 * connected) << "lines per connection stay few";
}

}  // namespace
