#include "pirk_simulator_communication.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "death_test.h"
#include "event_log.h"
#include "framed_peer.h"
#include "raw_socket.h"
#include "socket_win.h"
#include "stop_link.h"
#include "test_host.h"

namespace {

using pirk::PirkCommunication;
using pirk_test::ClosedPort;
using pirk_test::EventLog;
using pirk_test::pattern;
using pirk_test::stop;
using pirk_test::StopOnExit;
using pirk_test::TestHost;
using pirk_test::wait_limit;
using namespace std::chrono_literals;

// How long the tests watch for something that must not happen.
constexpr std::chrono::milliseconds quiet_period{200};

std::string received(const std::string &payload)
{
    return "received " + payload;
}

// Records every callback of the link in the log.
void record(PirkCommunication &link, EventLog &log)
{
    link.on_connected([&log] { log.add("connected"); });
    link.on_disconnected([&log] { log.add("disconnected"); });
    link.on_received([&log](const void *data, unsigned int size) {
        log.add(received(std::string(static_cast<const char *>(data), size)));
    });
}

std::size_t count_of(const std::vector<std::string> &texts, const std::string &text)
{
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(LinkWithoutHost, CallsNothingAndRefusesToSend)
{
    const ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    PirkCommunication link("127.0.0.1", closed.port());
    EventLog log;
    record(link, log);

    // Before the first start, stopping does nothing.
    link.disconnect();
    link.disconnect();

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(link.connect(), 0);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(link.send("x", 1), PirkCommunication::not_ready);
            EXPECT_FALSE(link.is_connected());
        }
        // Returns once the attempt or the pause in progress has ended; its
        // threads are joined then, so the log below is complete.
        stop(link);
        EXPECT_FALSE(link.is_connected());
        link.disconnect();
    }
    EXPECT_TRUE(log.texts().empty());
}

// A link aimed at a test host on a free port, its callbacks recorded.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.listening());
        link.reset(new PirkCommunication("127.0.0.1", host.port()));
        record(*link, log);
    }

    void TearDown() override
    {
        if (link)
            stop(*link);
    }

    // Starts the link and takes its connection on the host side.
    void start_connected()
    {
        ASSERT_EQ(link->connect(), 0);
        ASSERT_TRUE(host.accept());
        ASSERT_TRUE(log.wait_for_count(1));
        ASSERT_EQ(log.texts().front(), "connected");
        // The callback logs before it returns, and other threads may send
        // only once it has.
        const auto limit = std::chrono::steady_clock::now() + wait_limit;
        while (!link->is_connected() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        ASSERT_TRUE(link->is_connected());
    }

    TestHost host;
    EventLog log;
    std::unique_ptr<PirkCommunication> link;
};

TEST_F(LinkTest, DeliversFramesInOrderAndReconnectsAtOnceAfterTheHostCloses)
{
    start_connected();
    EXPECT_TRUE(link->is_connected());

    const std::vector<std::string> payloads = {"a", "bc", pattern(1000, 1),
                                               pattern(pirk::max_frame_payload, 2), "z"};
    for (const std::string &payload : payloads)
        ASSERT_TRUE(host.send_frame(payload));
    ASSERT_TRUE(log.wait_for_count(1 + payloads.size()));

    host.drop();
    ASSERT_TRUE(log.wait_for_count(2 + payloads.size()));
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(log.wait_for_count(3 + payloads.size()));
    // The stream starts afresh on the new connection.
    ASSERT_TRUE(host.send_frame("again"));
    ASSERT_TRUE(log.wait_for_count(4 + payloads.size()));

    std::vector<std::string> expected = {"connected"};
    for (const std::string &payload : payloads)
        expected.push_back(received(payload));
    expected.insert(expected.end(), {"disconnected", "connected", received("again")});
    const std::vector<EventLog::Event> events = log.events();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].text.size(), expected[i].size());
        EXPECT_TRUE(events[i].text == expected[i]);
        // Callbacks run on the link's own threads.
        EXPECT_NE(events[i].thread, std::this_thread::get_id());
    }
}

TEST_F(LinkTest, SendWritesOneFrameAndRefusesOversizedPayloads)
{
    start_connected();

    ASSERT_EQ(link->send("hello", 5), 5);
    const std::string largest = pattern(pirk::max_frame_payload, 4);
    ASSERT_EQ(link->send(largest.data(), static_cast<unsigned int>(largest.size())),
              pirk::max_frame_payload);
    const std::string oversized = pattern(pirk::max_frame_payload + 1);
    EXPECT_EQ(link->send(oversized.data(), static_cast<unsigned int>(oversized.size())), -1);
    ASSERT_EQ(link->send("after", 5), 5);

    std::string frame;
    ASSERT_TRUE(host.next_frame(frame));
    EXPECT_EQ(frame, "hello");
    ASSERT_TRUE(host.next_frame(frame));
    EXPECT_TRUE(frame == largest);
    // Nothing of the refused frame went out, so the stream is intact.
    ASSERT_TRUE(host.next_frame(frame));
    EXPECT_EQ(frame, "after");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"connected"});
}

TEST_F(LinkTest, ConnectedCallbackMaySendAndDisconnectedRunsAfterTheSocketIsClosed)
{
    link->on_connected([this] {
        log.add("connected");
        link->send("hello", 5);
    });
    link->on_disconnected([this] {
        log.add("disconnected, send gives " + std::to_string(link->send("late", 4)));
    });
    start_connected();

    std::string frame;
    ASSERT_TRUE(host.next_frame(frame));
    EXPECT_EQ(frame, "hello");

    host.drop();
    ASSERT_TRUE(log.wait_for_count(2));
    EXPECT_EQ(log.texts()[1],
              "disconnected, send gives " + std::to_string(PirkCommunication::not_ready));
}

// Spins until `counter` has moved past `before`, within the usual bound.
bool wait_past(const std::atomic<int> &counter, int before)
{
    const auto limit = std::chrono::steady_clock::now() + wait_limit;
    while (counter.load() <= before)
        if (std::chrono::steady_clock::now() > limit)
            return false;
        else
            std::this_thread::yield();
    return true;
}

// Threads that send one small frame after another until finished, counting
// what send() gave them.
class Senders {
public:
    Senders(PirkCommunication &link, int count, const std::string &payload)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, &link, payload] {
                while (sending.load()) {
                    const auto started = std::chrono::steady_clock::now();
                    const int result =
                        link.send(payload.data(), static_cast<unsigned int>(payload.size()));
                    const auto took = std::chrono::steady_clock::now() - started;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        longest_call = std::max(longest_call, took);
                    }
                    if (result == PirkCommunication::not_ready) {
                        refused.fetch_add(1);
                        continue;
                    }
                    passed.fetch_add(1);
                    if (result == static_cast<int>(payload.size()))
                        sent.fetch_add(1);
                    else
                        failed.fetch_add(1);
                }
            });
    }
    ~Senders() { finish(); }
    Senders(const Senders &) = delete;
    Senders &operator=(const Senders &) = delete;

    void finish()
    {
        sending.store(false);
        for (std::thread &thread : threads)
            if (thread.joinable())
                thread.join();
    }

    std::atomic<int> refused{0};
    std::atomic<int> passed{0};  // let through by the gate: sent or failed
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};

    std::chrono::steady_clock::duration longest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return longest_call;
    }

private:
    std::mutex mutex;
    std::chrono::steady_clock::duration longest_call{};
    std::atomic<bool> sending{true};
    std::vector<std::thread> threads;
};

// Whatever the connected callback sends goes out before any other thread's
// frame, on every connection, while other threads send all along; the gate
// opens when the callback says its handshake is done or when it returns.
TEST(LinkHandshake, ConnectedCallbackSendsFirstOnEveryConnection)
{
    for (bool says_done : {false, true}) {
        SCOPED_TRACE(says_done ? "handshake_done() inside the callback" : "callback returns");
        TestHost host;
        ASSERT_TRUE(host.listening());
        PirkCommunication link("127.0.0.1", host.port());
        std::unique_ptr<Senders> senders;
        std::atomic<int> gate_checks{0};
        std::atomic<int> callbacks{0};
        std::atomic<int> callbacks_done{0};
        link.on_connected([&] {
            callbacks.fetch_add(1);
            // Other threads are refused while the callback has not sent yet.
            const int refused = senders->refused.load();
            if (wait_past(senders->refused, refused) && link.is_connected() &&
                !std::async(std::launch::async, [&] { return link.is_connected(); }).get())
                gate_checks.fetch_add(1);
            link.send("connect", 7);
            if (says_done) {
                link.handshake_done();
                // Others get through before the callback returns.
                const int passed = senders->passed.load();
                if (wait_past(senders->passed, passed))
                    gate_checks.fetch_add(1);
            }
            callbacks_done.fetch_add(1);
        });
        senders.reset(new Senders(link, 3, "other"));
        StopOnExit stop_on_exit{link};
        ASSERT_EQ(link.connect(), 0);
        constexpr int connections = 5;
        for (int i = 0; i < connections; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(host.accept());
            std::string frame;
            ASSERT_TRUE(host.next_frame(frame));
            EXPECT_EQ(frame, "connect");
            ASSERT_TRUE(host.next_frame(frame));
            EXPECT_EQ(frame, "other");
            if (i + 1 < connections)
                host.drop();
        }
        // The last connection stays up until its callback is over, so that
        // stopping cannot cut into it.
        ASSERT_TRUE(wait_past(callbacks_done, connections - 1));
        stop(link);
        senders->finish();
        EXPECT_EQ(callbacks.load(), connections);
        EXPECT_EQ(gate_checks.load(), (says_done ? 2 : 1) * callbacks.load());
    }
}

// The accepted end of the link's next connection on `listener`, or -1 when
// none comes in time (the listener is then closed, which ends the wait).
long long next_connection(pirk::Socket &listener)
{
    auto accepted = std::async(std::launch::async, [&listener] { return listener.accept(); });
    if (accepted.wait_for(wait_limit) != std::future_status::ready)
        listener.close();
    return accepted.get();
}

// Waits until `progress` has stopped moving for a while after moving at
// least once: the thread that moves it is blocked.
bool wait_until_stuck(const std::atomic<int> &progress)
{
    const auto limit = std::chrono::steady_clock::now() + wait_limit;
    int last = -1;
    while (std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(50ms);
        const int now = progress.load();
        if (now > 0 && now == last)
            return true;
        last = now;
    }
    return false;
}

// A host that accepts and then stops reading: every sending thread gets its
// answer by the deadline, the link drops that connection and connects
// again, and sends work on the new one.
TEST(LinkDeadline, HostThatStopsReadingFailsSendsByTheDeadlineAndIsReplaced)
{
    constexpr std::chrono::milliseconds deadline{250};
    pirk::Socket listener;
    ASSERT_EQ(listener.listen("127.0.0.1", 0), 0);
    PirkCommunication link("127.0.0.1", static_cast<unsigned short>(listener.local_port()),
                           deadline);
    EventLog log;
    record(link, log);
    ASSERT_EQ(link.connect(), 0);
    StopOnExit stop_on_exit{link};
    const long long first = next_connection(listener);
    ASSERT_NE(first, -1);
    pirk::Socket stalled(first);  // never read
    ASSERT_TRUE(log.wait_for_count(1));
    // The next connection is taken and read as soon as the link makes it.
    auto reading = std::async(std::launch::async, [&listener] {
        const long long handle = next_connection(listener);
        return std::unique_ptr<pirk_test::FramedPeer>(
            handle == -1 ? nullptr : new pirk_test::FramedPeer(handle));
    });

    const std::string frame = pattern(pirk::max_frame_payload, 9);
    Senders senders(link, 4, frame);
    // The connection is given up once its buffers are full and a send has
    // waited for the deadline.
    ASSERT_TRUE(log.wait_for_count(3));
    ASSERT_EQ(reading.wait_for(wait_limit), std::future_status::ready);
    std::unique_ptr<pirk_test::FramedPeer> peer = reading.get();
    ASSERT_TRUE(peer);
    std::string received_frame;
    ASSERT_TRUE(peer->next_frame(received_frame));
    EXPECT_TRUE(received_frame == frame);
    const int sent_before = senders.sent.load();
    EXPECT_TRUE(wait_past(senders.sent, sent_before));
    senders.finish();

    EXPECT_GE(senders.failed.load(), 1);
    const std::vector<std::string> texts = log.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              (std::vector<std::string>{"connected", "disconnected", "connected"}));
    // Lock wait and write together; the bound is loose so that only a send
    // that outlives its deadline by far fails it.
    EXPECT_LT(senders.longest(), 8 * deadline);
}

// disconnect() returns promptly in every state the link can be stuck in,
// long before any deadline would end the wait.
TEST(LinkRelease, DisconnectReturnsPromptlyWhereverTheLinkWaits)
{
    constexpr std::chrono::milliseconds prompt{1500};
    enum class Where { connecting, retrying, sending, sending_from_callback, silent_host };
    const struct {
        const char *name;
        Where where;
    } cases[] = {
        {"a connect the host never answers", Where::connecting},
        {"a pause of a minute between failed attempts", Where::retrying},
        {"a send the host does not take", Where::sending},
        {"a received callback blocked in a send", Where::sending_from_callback},
        // Release waits for the host to close, but not for longer than its
        // bound.
        {"a host that neither reads nor closes", Where::silent_host},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pirk_test::UnansweredPort unanswered;
        const ClosedPort closed;
        pirk::Socket listener;
        ASSERT_EQ(listener.listen("127.0.0.1", 0), 0);
        const unsigned short port =
            c.where == Where::connecting ? unanswered.port()
            : c.where == Where::retrying ? closed.port()
                                         : static_cast<unsigned short>(listener.local_port());
        ASSERT_NE(port, 0);
        PirkCommunication link("127.0.0.1", port, PirkCommunication::send_deadline,
                               std::chrono::minutes(1));
        EventLog log;
        record(link, log);
        const std::string frame = pattern(pirk::max_frame_payload, 5);
        std::atomic<int> progress{0};
        if (c.where == Where::sending_from_callback)
            link.on_received([&](const void *, unsigned int) {
                while (link.send(frame.data(), static_cast<unsigned int>(frame.size())) > 0)
                    progress.fetch_add(1);
            });
        ASSERT_EQ(link.connect(), 0);
        std::unique_ptr<pirk::Socket> stalled;
        std::thread sender;
        if (c.where == Where::retrying) {
            // The first attempt has failed once the socket it tried is gone.
            std::this_thread::sleep_for(quiet_period);
        } else if (c.where != Where::connecting) {
            const long long accepted = next_connection(listener);
            ASSERT_NE(accepted, -1);
            stalled.reset(new pirk::Socket(accepted));
            ASSERT_TRUE(log.wait_for_count(1));
            if (c.where == Where::sending) {
                sender = std::thread([&] {
                    while (link.send(frame.data(), static_cast<unsigned int>(frame.size())) > 0)
                        progress.fetch_add(1);
                });
            } else if (c.where == Where::sending_from_callback) {
                ASSERT_EQ(stalled->write("go", 2), 2);
            }
            if (c.where == Where::silent_host) {
                ASSERT_EQ(link.send("last", 4), 4);
            } else {
                ASSERT_TRUE(wait_until_stuck(progress));
            }
        }

        auto done = std::async(std::launch::async, [&link] { link.disconnect(); });
        const bool returned = done.wait_for(prompt) == std::future_status::ready;
        EXPECT_TRUE(returned);
        if (!returned && stalled)
            stalled->close();  // lets the test end
        done.wait_for(wait_limit);
        if (sender.joinable())
            sender.join();
        if (c.where == Where::connecting || c.where == Where::retrying) {
            EXPECT_TRUE(log.texts().empty());
        }
    }
}

// A host on the far end of a release: it sends frames all the time (as the
// host service sends client lists) and reads nothing until told to, so that
// when the link is stopped, what it sent last still waits in the sockets and
// what the host sent waits unread on the link's side. Once reading, it reads
// to the end of the stream and then closes, as a host does.
class FloodingHost {
public:
    explicit FloodingHost(long long accepted) : socket(accepted)
    {
        flooder = std::thread([this] {
            const std::string list = pattern(600, 3);
            while (flooding.load() &&
                   socket.write(list.data(), static_cast<int>(list.size())) == static_cast<int>(list.size()))
                sent_frames.fetch_add(1);
        });
    }
    ~FloodingHost()
    {
        flooding.store(false);
        socket.close();
        if (flooder.joinable())
            flooder.join();
        if (reader.joinable())
            reader.join();
    }
    FloodingHost(const FloodingHost &) = delete;
    FloodingHost &operator=(const FloodingHost &) = delete;

    void start_reading()
    {
        reader = std::thread([this] {
            std::vector<char> buffer(pirk::max_frame_payload);
            for (;;) {
                const int n = socket.read(buffer.data(), pirk::max_frame_payload);
                if (n <= 0) {
                    ended_cleanly.store(n == 0);
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex);
                frames.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            }
            flooding.store(false);
            socket.close();
        });
    }
    std::vector<std::string> read_frames()
    {
        if (reader.joinable())
            reader.join();
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    std::atomic<int> sent_frames{0};
    std::atomic<bool> ended_cleanly{false};

private:
    pirk::Socket socket;
    std::atomic<bool> flooding{true};
    std::thread flooder;
    std::thread reader;
    std::mutex mutex;
    std::vector<std::string> frames;  // guarded by mutex
};

// Every frame that send() took before disconnect() reaches the host, in
// order, although the host floods the link all along and reads only once
// the link stops. Closing with the host's frames unread would reset the
// connection and lose the frames the host had not read yet.
TEST(LinkRelease, EveryFrameSentBeforeDisconnectReachesAHostThatKeepsSending)
{
    constexpr int runs = 20;
    constexpr int frames = 600;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        pirk::Socket listener;
        ASSERT_EQ(listener.listen("127.0.0.1", 0), 0);
        PirkCommunication link("127.0.0.1", static_cast<unsigned short>(listener.local_port()));
        std::atomic<int> received{0};
        link.on_received([&received](const void *, unsigned int) { received.fetch_add(1); });
        ASSERT_EQ(link.connect(), 0);
        StopOnExit stop_on_exit{link};
        const long long accepted = next_connection(listener);
        ASSERT_NE(accepted, -1);
        FloodingHost host(accepted);
        // The reader is busy with the host's frames while the link sends.
        ASSERT_TRUE(wait_past(received, 10));
        std::vector<std::string> sent;
        for (int i = 0; i < frames; ++i) {
            sent.push_back(std::to_string(i) + " " + pattern(1000, static_cast<unsigned>(i)));
            ASSERT_EQ(link.send(sent.back().data(), static_cast<unsigned int>(sent.back().size())),
                      static_cast<int>(sent.back().size()));
        }
        auto done = std::async(std::launch::async, [&link] { link.disconnect(); });
        host.start_reading();
        ASSERT_EQ(done.wait_for(wait_limit), std::future_status::ready);
        const std::vector<std::string> arrived = host.read_frames();
        EXPECT_TRUE(host.ended_cleanly.load());
        ASSERT_EQ(arrived.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(arrived[i] == sent[i]) << "frame " << i;
        EXPECT_FALSE(link.is_connected());
    }
}

TEST_F(LinkTest, HostThatClosesAtOnceGivesStrictlyAlternatingCallbacks)
{
    constexpr int drops = 20;
    ASSERT_EQ(link->connect(), 0);
    for (int i = 0; i < drops; ++i) {
        ASSERT_TRUE(host.accept());
        host.drop();
    }
    ASSERT_TRUE(log.wait_for_count(2 * drops));

    const std::vector<std::string> texts = log.texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(texts[i], i % 2 == 0 ? "connected" : "disconnected");
    }
}

// A host that takes every connection and closes it again at once, or after
// sending one frame; counts the connections.
class ClosingHost {
public:
    explicit ClosingHost(bool send_a_frame)
    {
        listening = listener.listen("127.0.0.1", 0) == 0;
        acceptor = std::thread([this, send_a_frame] {
            for (;;) {
                const long long accepted = listener.accept();
                if (accepted == -1)
                    return;
                pirk::Socket connection(accepted);
                if (send_a_frame)
                    connection.write("list", 4);
                // Ended from this side; the link's end is closed in turn.
                connection.shutdown_send();
                connections.fetch_add(1);
            }
        });
    }
    ~ClosingHost()
    {
        listener.close();
        acceptor.join();
    }
    ClosingHost(const ClosingHost &) = delete;
    ClosingHost &operator=(const ClosingHost &) = delete;

    unsigned short port() const { return static_cast<unsigned short>(listener.local_port()); }

    bool listening = false;
    std::atomic<int> connections{0};

private:
    pirk::Socket listener;
    std::thread acceptor;
};

// A connection that brought a frame is followed by the next attempt at once;
// one that brought none by a pause that grows. Side by side, the link whose
// host sends a frame on each connection makes many connections while the
// other, whose host only accepts and closes, makes a few.
TEST(LinkReconnect, AHostThatClosesBeforeSendingAnythingIsTriedLessAndLess)
{
    ClosingHost silent(false);
    ClosingHost talking(true);
    ASSERT_TRUE(silent.listening);
    ASSERT_TRUE(talking.listening);
    PirkCommunication to_silent("127.0.0.1", silent.port());
    PirkCommunication to_talking("127.0.0.1", talking.port());
    std::atomic<int> frames{0};
    to_talking.on_received([&frames](const void *, unsigned int) { frames.fetch_add(1); });
    ASSERT_EQ(to_silent.connect(), 0);
    StopOnExit stop_silent{to_silent};
    ASSERT_EQ(to_talking.connect(), 0);
    StopOnExit stop_talking{to_talking};

    // Ten connections without a frame: pauses of 1, 2, 4 ... 64 and 100 ms
    // between them.
    constexpr int silent_connections = 10;
    ASSERT_TRUE(wait_past(silent.connections, silent_connections - 1));
    const int talking_connections = talking.connections.load();
    EXPECT_GE(talking_connections, 3 * silent_connections);
    EXPECT_GE(frames.load(), talking_connections - 1);
}

TEST_F(LinkTest, InvalidLengthEndsConnectionWithoutDeliveringIt)
{
    const char *const headers[] = {"00 00 00 00", "00 00 40 01", "80 00 00 00"};
    const std::string bytes[] = {std::string("\x00\x00\x00\x00", 4),
                                 std::string("\x00\x00\x40\x01", 4),
                                 std::string("\x80\x00\x00\x00", 4)};
    start_connected();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(headers[i]);
        log.clear();
        ASSERT_TRUE(host.send_frame("before"));
        ASSERT_TRUE(host.send_raw(bytes[i] + pattern(32)));
        ASSERT_TRUE(host.wait_closed());
        ASSERT_TRUE(host.accept());
        ASSERT_TRUE(log.wait_for_count(3));
        ASSERT_TRUE(host.send_frame("after"));
        ASSERT_TRUE(log.wait_for_count(4));
        EXPECT_EQ(log.texts(), (std::vector<std::string>{received("before"), "disconnected",
                                                         "connected", received("after")}));
    }
}

TEST_F(LinkTest, DisconnectWhileConnectedReportsTheEndOnceBeforeReturning)
{
    start_connected();
    stop(*link);
    // No waiting here: the callback has run by the time disconnect() returns.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"connected", "disconnected"}));
    EXPECT_FALSE(link->is_connected());
    EXPECT_TRUE(host.wait_closed());
    EXPECT_EQ(link->send("x", 1), PirkCommunication::not_ready);

    // The threads were joined by the first disconnect(); a second one that
    // reported anything would have done so before it returned.
    link->disconnect();
    EXPECT_EQ(log.texts().size(), 2u);
}

TEST_F(LinkTest, DisconnectWhileFramesArriveEndsCleanly)
{
    start_connected();
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        const std::string payload = pattern(3000);
        while (sending.load() && host.send_frame(payload)) {
        }
    });
    EXPECT_TRUE(log.wait_for_count(10));
    stop(*link);
    const std::vector<std::string> texts = log.texts();
    sending.store(false);
    host.drop();  // releases a host write blocked on a full stream
    flood.join();

    // A frame read just before the socket was closed may still be
    // delivered after the disconnected callback, but nothing runs once
    // disconnect() has returned.
    EXPECT_EQ(count_of(texts, "disconnected"), 1u);
    EXPECT_EQ(log.texts().size(), texts.size());
}

TEST_F(LinkTest, ConnectAfterDisconnectStartsAgain)
{
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        log.clear();
        ASSERT_EQ(link->connect(), 0);
        ASSERT_TRUE(host.accept());
        const std::string payload = "run " + std::to_string(run);
        ASSERT_TRUE(host.send_frame(payload));
        ASSERT_TRUE(log.wait_for_count(2));
        ASSERT_EQ(link->send(payload.data(), static_cast<unsigned int>(payload.size())),
                  static_cast<int>(payload.size()));
        std::string frame;
        ASSERT_TRUE(host.next_frame(frame));
        EXPECT_EQ(frame, payload);
        stop(*link);
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{"connected", received(payload), "disconnected"}));
    }
}

TEST_F(LinkTest, ReplacedReceivedCallbackTakesTheNextFrame)
{
    start_connected();
    ASSERT_TRUE(host.send_frame("one"));
    ASSERT_TRUE(log.wait_for_count(2));

    link->on_received([this](const void *data, unsigned int size) {
        log.add("replacement " + std::string(static_cast<const char *>(data), size));
    });
    ASSERT_TRUE(host.send_frame("two"));
    ASSERT_TRUE(log.wait_for_count(3));

    // Without a callback frames are still read, and dropped; the connection
    // stays up until the host ends it, and the end shows that every frame
    // before it was read.
    link->on_received(nullptr);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(host.send_frame("dropped"));
    EXPECT_FALSE(host.wait_closed(quiet_period));
    EXPECT_TRUE(link->is_connected());
    host.drop();
    ASSERT_TRUE(log.wait_for_count(4));

    link->on_received([this](const void *data, unsigned int size) {
        log.add("last " + std::string(static_cast<const char *>(data), size));
    });
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(host.send_frame("four"));
    ASSERT_TRUE(log.wait_for_count(6));
    const std::vector<std::string> expected = {"connected",    received("one"), "replacement two",
                                               "disconnected", "connected",     "last four"};
    EXPECT_EQ(log.texts(), expected);
}

TEST_F(LinkTest, ConcurrentSendsKeepEveryFrameWhole)
{
    constexpr int threads = 8;
    constexpr int frames_per_thread = 500;
    start_connected();

    // Each frame names its sender and number in its first bytes; its size
    // and contents follow from them, so the host can check every byte.
    auto frame_size = [](int sender, int number) -> std::size_t {
        if (number % 97 == 0)
            return pirk::max_frame_payload;
        return 4 + static_cast<std::size_t>((sender * 7919 + number * 104729) % 4000);
    };
    auto make_frame = [&](int sender, int number) {
        std::string frame =
            pattern(frame_size(sender, number), static_cast<unsigned>(sender * 1000 + number));
        frame[0] = static_cast<char>(sender);
        frame[1] = static_cast<char>(number >> 8);
        frame[2] = static_cast<char>(number & 0xff);
        frame[3] = '#';
        return frame;
    };

    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::atomic<int> failed_sends{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < threads; ++sender)
        senders.emplace_back([&, sender] {
            started.wait();
            for (int number = 0; number < frames_per_thread; ++number) {
                const std::string frame = make_frame(sender, number);
                if (link->send(frame.data(), static_cast<unsigned int>(frame.size())) !=
                    static_cast<int>(frame.size()))
                    failed_sends.fetch_add(1);
            }
        });
    go.set_value();

    std::vector<int> next_number(threads, 0);
    int mismatched = 0;
    for (int i = 0; i < threads * frames_per_thread; ++i) {
        std::string frame;
        if (!host.next_frame(frame)) {
            ADD_FAILURE() << "frame " << i << " did not arrive";
            stop(*link);  // releases senders blocked on a stream nobody reads
            break;
        }
        const int sender = frame.size() >= 4 ? static_cast<unsigned char>(frame[0]) : -1;
        if (sender < 0 || sender >= threads) {
            ++mismatched;
            continue;
        }
        const int number =
            (static_cast<unsigned char>(frame[1]) << 8) | static_cast<unsigned char>(frame[2]);
        // One sender's frames arrive in the order it sent them.
        if (number != next_number[sender] || !(frame == make_frame(sender, number)))
            ++mismatched;
        next_number[sender] = number + 1;
    }
    for (std::thread &sender : senders)
        sender.join();

    EXPECT_EQ(failed_sends.load(), 0);
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(next_number, std::vector<int>(threads, frames_per_thread));
    EXPECT_TRUE(link->is_connected());
}

TEST_F(LinkTest, RoundTripsOfSmallFramesArriveWhole)
{
    // Small frames back and forth, each answered before the next. A frame
    // written as two sends would stall each round trip on Nagle's algorithm;
    // that is a matter of time, so the benchmarks count it (their round trips
    // of 20 ms or more), and this checks only that every frame arrives whole
    // and in order.
    constexpr int round_trips = 200;
    start_connected();
    for (int i = 0; i < round_trips; ++i) {
        const std::string request = "request " + std::to_string(i);
        ASSERT_EQ(link->send(request.data(), static_cast<unsigned int>(request.size())),
                  static_cast<int>(request.size()));
        std::string frame;
        ASSERT_TRUE(host.next_frame(frame));
        ASSERT_EQ(frame, request);
        ASSERT_TRUE(host.send_frame("answer " + frame));
        ASSERT_TRUE(log.wait_for_count(static_cast<std::size_t>(i) + 2));
    }
    EXPECT_EQ(log.texts().back(), received("answer request " + std::to_string(round_trips - 1)));
}

#if GTEST_USES_POSIX_RE
constexpr const char *running_assertion =
    "\\[Error\\] [^\n]*pirk_simulator_communication\\.cpp:[0-9]+: !handle->running\n";
#else
constexpr const char *running_assertion =
    "\\[Error\\] .*pirk_simulator_communication\\.cpp:\\d+: !handle->running";
#endif

TEST(LinkDeathTest, ConnectWhileRunningStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    EXPECT_DEATH(
        {
            pirk_test::capture_stdout_only();
            PirkCommunication link("127.0.0.1", closed.port());
            link.connect();
            link.connect();
        },
        running_assertion);
}

// Sends one small frame after another on a thread of its own until
// finished; finished at the latest when it goes out of scope, so that a
// failed assertion never leaves the thread running.
class Sender {
public:
    explicit Sender(PirkCommunication &link)
        : thread([this, &link] {
              while (sending.load())
                  link.send("s", 1);
          })
    {
    }
    ~Sender() { finish(); }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    void finish()
    {
        sending.store(false);
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> sending{true};
    std::thread thread;
};

// Starts and stops, with the host dropping connections and a sender writing
// all along: every connection is reported ended before disconnect() returns,
// the callbacks never overlap, and nothing hangs or leaks.
TEST(LinkStress, ManyStartsStopsAndHostDropsEndCleanly)
{
    constexpr int cycles = 60;
    TestHost host;
    ASSERT_TRUE(host.listening());
    EventLog log;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto guarded = [&](const std::string &text) {
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        log.add(text);
        inside.fetch_sub(1);
    };
    PirkCommunication link("127.0.0.1", host.port());
    // Each connection the link reports greets the host with its number,
    // before any other frame.
    int reported = 0;
    link.on_connected([&] {
        guarded("connected");
        const std::string greeting = "hello " + std::to_string(++reported);
        link.send(greeting.data(), static_cast<unsigned int>(greeting.size()));
    });
    link.on_disconnected([&] { guarded("disconnected"); });
    link.on_received([&](const void *, unsigned int) { guarded("received"); });

    // Sends all along, into live, pending and closed connections alike.
    Sender sender(link);
    // A failed assertion leaves the cycle with the link running: stopping
    // it first also releases a send blocked on a connection nobody reads.
    StopOnExit stop_on_exit{link};

    // The host accepts connections in the order they were made, but not
    // only those the link reported: a connect that stopping cut short may
    // have been completed on the host's side all the same, and that
    // connection then ends without a frame. So the link's latest connection
    // is found by its greeting, not by counting; the ones before it end.
    auto take_latest = [&](std::size_t number) {
        const std::string greeting = "hello " + std::to_string(number);
        for (;;) {
            if (!host.accept())
                return false;
            std::string frame;
            if (host.next_frame(frame) && frame == greeting)
                return true;
        }
    };

    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const std::size_t before = count_of(log.texts(), "connected");
        ASSERT_EQ(link.connect(), 0);
        if (cycle % 3 != 0) {
            ASSERT_TRUE(log.wait_until([&](const std::vector<std::string> &texts) {
                return count_of(texts, "connected") > before;
            }));
            ASSERT_TRUE(take_latest(before + 1));
            ASSERT_TRUE(host.send_frame("frame"));
            if (cycle % 3 == 2) {
                host.drop();
                ASSERT_TRUE(log.wait_until([&](const std::vector<std::string> &texts) {
                    return count_of(texts, "connected") > before + 1;
                }));
            }
        }
        stop(link);
        const std::vector<std::string> texts = log.texts();
        ASSERT_EQ(count_of(texts, "connected"), count_of(texts, "disconnected"));
        ASSERT_FALSE(link.is_connected());
    }
    sender.finish();

    EXPECT_EQ(overlaps.load(), 0);
    std::vector<std::string> sequence;
    for (const std::string &text : log.texts())
        if (text != "received")
            sequence.push_back(text);
    for (std::size_t i = 0; i < sequence.size(); ++i)
        ASSERT_EQ(sequence[i], i % 2 == 0 ? "connected" : "disconnected") << i;
}

}  // namespace
