#include "pirk_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_log.h"
#include "pirk_client.h"
#include "pirk_error.h"
#include "pirk_event_queue.h"
#include "test_host.h"

// Sessions against a fake host on a free port: queued dispatch (every
// callback on the thread that pumps), the bound of the queue, connection
// events, and "connect" first on every connection.

namespace {

using pirk::PirkClient;
using pirk::PirkSession;
using pirk_test::EventLog;
using pirk_test::TestHost;
using pirk_test::wait_limit;
using Dispatch = PirkSession::Dispatch;
using Clock = std::chrono::steady_clock;

std::string connect_text(const std::string &root)
{
    return R"({"data":{"webRoot":")" + root + R"("},"type":"connect"})";
}

std::string list_of(const std::vector<std::string> &ids)
{
    std::string text = R"({"type":"clientList","data":{"client":[)";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? "," : "") + (R"({"clientId":")" + ids[i] + R"("})");
    return text + "]}}";
}

std::string message_to(const std::string &id, const std::string &data)
{
    return R"({"type":"message","data":{"clientId":")" + id + R"(","data":")" + data + R"("}})";
}

// Waits, within the tests' bound, for a condition that another thread makes
// true; the short pause only spares the processor.
template <typename Condition>
bool eventually(Condition condition)
{
    const Clock::time_point end = Clock::now() + wait_limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A session whose callbacks, and those of every client it announces, log
// with the thread they ran on. Messages starting with "ping" are answered
// from inside their callback.
class SessionEvents : public ::testing::Test {
protected:
    void make(Dispatch mode)
    {
        ASSERT_TRUE(host.listening());
        session = std::make_unique<PirkSession>("127.0.0.1", host.port(), mode);
        session->on_client_added([this](std::shared_ptr<PirkClient> client) {
            events.add("added " + client->get_id());
            PirkClient *record = client.get();
            client->on_message_received([this, record](PirkClient::MessageType, const char *data) {
                std::string text = "message " + record->get_id() + " " + data;
                if (std::string(data).rfind("ping", 0) == 0)
                    text += " reply=" + std::to_string(record->send_message(PirkClient::STRING, "pong"));
                events.add(text);
            });
        });
        session->on_client_removed(
            [this](std::shared_ptr<PirkClient> client) { events.add("removed " + client->get_id()); });
        session->on_error([this](pirk::Error error) { events.add("error " + std::to_string(error)); });
        session->on_connection_changed([this](bool up) { events.add(up ? "up" : "lost"); });
    }

    void start()
    {
        ASSERT_EQ(session->start(), pirk::ERROR_NONE);
        ASSERT_TRUE(host.accept());
        std::string frame;
        ASSERT_TRUE(host.next_frame(frame));
        ASSERT_EQ(frame, connect_text(""));
    }

    // Pumps on this thread until `count` events are logged.
    bool pump_until(std::size_t count)
    {
        return eventually([&] {
            session->dispatch();
            return events.texts().size() >= count;
        });
    }

    void TearDown() override
    {
        if (session)
            session->stop();
        session.reset();
    }

    TestHost host{0};
    EventLog events;
    std::unique_ptr<PirkSession> session;
};

TEST_F(SessionEvents, QueuedFloodReachesThePumpingThreadInOrderAndWhole)
{
    make(Dispatch::QUEUED);
    ASSERT_NO_FATAL_FAILURE(start());

    // The expected log, built as the host sends: a client B comes and goes
    // between the messages to A.
    std::vector<std::string> expected = {"up", "added A"};
    std::thread host_side([&] {
        host.send_frame(list_of({"A"}));
        for (int i = 0; i < 3000; ++i) {
            host.send_frame(message_to("A", std::to_string(i)));
            if (i % 100 == 50)
                host.send_frame(list_of({"A", "B"}));
            if (i % 100 == 99)
                host.send_frame(list_of({"A"}));
        }
    });
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("message A " + std::to_string(i));
        if (i % 100 == 50)
            expected.push_back("added B");
        if (i % 100 == 99)
            expected.push_back("removed B");
    }

    std::thread::id game_thread;
    std::thread game([&] {
        game_thread = std::this_thread::get_id();
        pump_until(expected.size());
    });
    game.join();
    host_side.join();

    const std::vector<EventLog::Event> logged = events.events();
    ASSERT_EQ(logged.size(), expected.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        ASSERT_EQ(logged[i].text, expected[i]) << "event " << i;
        ASSERT_EQ(logged[i].thread, game_thread) << logged[i].text;
    }
    EXPECT_EQ(session->queue().size(), 0u);
}

TEST_F(SessionEvents, RequestOnAClientWhoseRemovalIsStillQueuedIsSent)
{
    make(Dispatch::QUEUED);
    PirkClient *a = nullptr;
    session->on_client_added([&](std::shared_ptr<PirkClient> client) {
        a = client.get();  // the game keeps only the raw handle
        events.add("added " + client->get_id());
    });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host.send_frame(list_of({"A"})));
    ASSERT_TRUE(pump_until(2));
    ASSERT_NE(a, nullptr);

    ASSERT_TRUE(host.send_frame(list_of({})));
    ASSERT_TRUE(eventually([&] { return session->queue().size() == 1; }));
    // The record is still registered: the removal waits for the pump.
    EXPECT_EQ(a->set_variable("score", "1"), pirk::ERROR_NONE);
    std::string frame;
    ASSERT_TRUE(host.next_frame(frame));
    EXPECT_EQ(frame, R"({"data":{"clientId":"A","name":"score","value":"1"},"type":"variable"})");
    EXPECT_EQ(a->get_id(), "A");

    EXPECT_EQ(session->dispatch(), 1);
    EXPECT_EQ(events.texts(), (std::vector<std::string>{"up", "added A", "removed A"}));
}

// Floods the session with `count` messages of about 8 KiB to client A on a
// thread of its own, which the host's flow control blocks while the session
// does not read.
class Flood {
public:
    Flood(TestHost &host, int count) : host(host), count(count)
    {
        writer = std::thread([this] {
            const std::string padding(8000, 'p');
            for (int i = 0; i < this->count; ++i)
                if (!this->host.send_frame(message_to("A", std::to_string(i) + ":" + padding)))
                    break;
            done = true;
        });
    }
    ~Flood() { writer.join(); }

    std::atomic<bool> done{false};

private:
    TestHost &host;
    const int count;
    std::thread writer;
};

constexpr int flood_count = 2000;  // about 16 MB: far beyond the budget and the socket buffers

TEST_F(SessionEvents, QueueStaysWithinItsBudgetWhileTheGameDoesNotPumpAndLosesNothing)
{
    make(Dispatch::QUEUED);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host.send_frame(list_of({"A"})));
    {
        Flood flood(host, flood_count);
        // The reader stops at the budget and waits; the host is held back.
        ASSERT_TRUE(eventually([&] { return session->queue().reader_waits() > 0; }));
        EXPECT_LE(session->queue().charged_bytes(), PirkSession::queue_budget);
        EXPECT_FALSE(flood.done);
        const std::size_t queued = session->queue().size();
        EXPECT_LT(queued, static_cast<std::size_t>(flood_count));

        // Everything arrives once the game pumps, in order, and the queue
        // never holds more than its budget meanwhile.
        std::size_t most = 0;
        ASSERT_TRUE(eventually([&] {
            most = std::max(most, session->queue().charged_bytes());
            session->dispatch();
            return events.texts().size() >= static_cast<std::size_t>(flood_count) + 2;
        }));
        EXPECT_LE(most, PirkSession::queue_budget);
    }
    const std::vector<std::string> texts = events.texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(flood_count) + 2);
    EXPECT_EQ(texts[0], "up");
    EXPECT_EQ(texts[1], "added A");
    for (int i = 0; i < flood_count; ++i)
        ASSERT_EQ(texts[i + 2].substr(0, texts[i + 2].find(':')), "message A " + std::to_string(i));
}

TEST_F(SessionEvents, StopReturnsWhileTheReaderWaitsOnAFullQueueAndReportsTheClients)
{
    make(Dispatch::QUEUED);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host.send_frame(list_of({"A", "B"})));
    ASSERT_TRUE(pump_until(3));
    events.clear();
    {
        Flood flood(host, flood_count);
        ASSERT_TRUE(eventually([&] { return session->queue().reader_waits() > 0; }));

        // What the game is told on its releasing thread: the clients, and
        // none of the queued messages.
        session->stop();
        EXPECT_EQ(session->queue().size(), 0u);
        session->retire_clients();
        // The connection is gone, so the host's writer is released too.
        EXPECT_TRUE(host.wait_closed());
    }
    std::vector<EventLog::Event> logged = events.events();
    std::vector<std::string> texts;
    for (const EventLog::Event &event : logged) {
        texts.push_back(event.text);
        EXPECT_EQ(event.thread, std::this_thread::get_id());
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"removed A", "removed B"}));
    EXPECT_EQ(session->dispatch(), 0);
}

TEST_F(SessionEvents, DispatchOnlyPumpsAQueuedSessionAndNeverFromItsOwnCallbacks)
{
    make(Dispatch::THREADS);
    EXPECT_EQ(session->dispatch(), 0);
    session.reset();

    make(Dispatch::QUEUED);
    EXPECT_EQ(session->dispatch(), 0);  // nothing queued, not started
    session->on_client_added([this](std::shared_ptr<PirkClient> client) {
        events.add("added " + client->get_id() + " nested=" + std::to_string(session->dispatch()));
    });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host.send_frame(list_of({"A"})));
    ASSERT_TRUE(host.send_frame(list_of({"A", "B"})));
    ASSERT_TRUE(eventually([&] { return session->queue().size() == 3; }));
    EXPECT_EQ(session->dispatch(), 3);
    EXPECT_EQ(events.texts(), (std::vector<std::string>{"up", "added A nested=0", "added B nested=0"}));
}

// The game resends its layout whenever the connection comes up; the host
// must see "connect" and then the layout on every connection.
TEST_F(SessionEvents, ConnectionEventsAcrossHostDropsAndALayoutResentOnEachConnection)
{
    for (Dispatch mode : {Dispatch::THREADS, Dispatch::QUEUED}) {
        SCOPED_TRACE(mode == Dispatch::QUEUED ? "queued" : "threads");
        events.clear();
        make(mode);
        session->on_connection_changed([this](bool up) {
            std::string text = up ? "up" : "lost";
            if (up) {
                text += " connected=" + std::to_string(session->is_connected());
                text += " layout=" + std::to_string(session->set_active_layout("pad", nullptr));
            }
            events.add(text);
        });
        EXPECT_FALSE(session->is_connected());
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string layout = R"({"data":{"name":"controllerLayout","value":"pad"},"type":"variable"})";
        std::string frame;
        auto wait = [&](std::size_t count) {
            return mode == Dispatch::QUEUED ? pump_until(count) : events.wait_for_count(count);
        };

        ASSERT_TRUE(wait(1));
        ASSERT_TRUE(host.next_frame(frame));
        EXPECT_EQ(frame, layout);
        EXPECT_TRUE(session->is_connected());
        for (int drop = 0; drop < 3; ++drop) {
            host.drop();
            ASSERT_TRUE(host.accept());
            ASSERT_TRUE(host.next_frame(frame));
            EXPECT_EQ(frame, connect_text(""));
            ASSERT_TRUE(wait(3 + 2 * drop));
            ASSERT_TRUE(host.next_frame(frame));
            EXPECT_EQ(frame, layout);
        }
        std::vector<std::string> expected = {"up connected=1 layout=0"};
        for (int drop = 0; drop < 3; ++drop) {
            expected.push_back("lost");
            expected.push_back("up connected=1 layout=0");
        }
        const std::vector<EventLog::Event> logged = events.events();
        ASSERT_EQ(events.texts(), expected);
        for (const EventLog::Event &event : logged) {
            if (mode == Dispatch::QUEUED)
                EXPECT_EQ(event.thread, std::this_thread::get_id());
            else
                EXPECT_NE(event.thread, std::this_thread::get_id());
        }

        // Stopping ends the connection without reporting it lost.
        session->stop();
        EXPECT_FALSE(session->is_connected());
        EXPECT_EQ(session->dispatch(), 0);
        EXPECT_EQ(events.texts().size(), expected.size());
        session.reset();
        ASSERT_TRUE(host.wait_closed());
    }
}

TEST_F(SessionEvents, ConnectThatCannotBeSentIsQueuedAsAnError)
{
    make(Dispatch::QUEUED);
    const std::string root(16384, 'r');
    session->set_gameplay_root(root.c_str());
    ASSERT_EQ(session->start(), pirk::ERROR_NONE);
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(pump_until(1));
    EXPECT_EQ(events.texts(), std::vector<std::string>{"error 4"});
    EXPECT_FALSE(session->is_connected());
}

// Game threads send all the time while the host drops the connection again
// and again: on every connection the first frame is "connect".
TEST_F(SessionEvents, ConnectIsFirstOnEveryConnectionWhileGameThreadsSend)
{
    make(Dispatch::THREADS);
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{-1};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop) {
                const pirk::Error result = session->set_active_layout("spam", nullptr);
                if (result != pirk::ERROR_NONE && result != pirk::ERROR_NOT_CONNECTED &&
                    result != pirk::ERROR_SEND_FAILED)
                    unexpected = result;
            }
        });
    std::string frame;
    int layouts = 0;
    for (int connection = 0; connection < 20; ++connection) {
        // The senders' frames reach this connection after its "connect".
        if (host.next_frame(frame))
            ++layouts;
        host.drop();
        if (!host.accept()) {
            ADD_FAILURE() << "no connection " << connection + 2;
            break;
        }
        // A connection the library gave up before its first frame breaks no
        // order; the next one must still begin with "connect".
        if (!host.next_frame(frame)) {
            EXPECT_TRUE(host.wait_closed()) << "connection " << connection + 2 << " sent nothing";
            continue;
        }
        if (frame != connect_text("")) {
            ADD_FAILURE() << "connection " << connection + 2 << " began with " << frame;
            break;
        }
    }
    stop = true;
    for (std::thread &sender : senders)
        sender.join();
    EXPECT_EQ(unexpected.load(), -1);
    EXPECT_GT(layouts, 0);
}

// What the queue keeps of connection events that the game has not pumped:
// those after the last frame merge, so that they cannot pile up, and the
// game still hears that the connection went down and how it stands now.
// Written as one letter per event: f a frame, u up, l lost, 4 and 5 a
// "connect" that failed with that code.
TEST(EventQueueMerge, ConnectionEventsAfterTheLastFrameFoldIntoAtMostALostUpPair)
{
    const struct {
        const char *pushed;
        const char *kept;
    } cases[] = {
        {"ul", "ul"},
        {"lu", "lu"},
        {"lul", "l"},
        {"ulu", "u"},
        {"lululululu", "lu"},
        {"ulululul", "ul"},
        // Nothing moves across a frame, and frames never merge.
        {"ulfulul", "ulful"},
        {"lulflu", "lflu"},
        {"fff", "fff"},
        // A failed "connect" is kept once for each code.
        {"44454", "45"},
        {"l4u4l5u5l", "l45"},
        {"4f4", "4f4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pushed);
        pirk::EventQueue queue(PirkSession::queue_budget);
        for (const char *p = c.pushed; *p; ++p) {
            switch (*p) {
                case 'f': ASSERT_TRUE(queue.push_frame("f", 1)); break;
                case 'u': queue.push_event(pirk::QueuedEvent::CONNECTION_UP); break;
                case 'l': queue.push_event(pirk::QueuedEvent::CONNECTION_LOST); break;
                default:
                    queue.push_event(pirk::QueuedEvent::CONNECT_FAILED,
                                     *p == '4' ? pirk::ERROR_SEND_FAILED : pirk::ERROR_NOT_CONNECTED);
            }
        }
        EXPECT_EQ(queue.size(), std::string(c.kept).size());
        std::string kept;
        pirk::QueuedEvent event;
        while (queue.pop(event)) {
            switch (event.kind) {
                case pirk::QueuedEvent::FRAME: kept += 'f'; break;
                case pirk::QueuedEvent::CONNECTION_UP: kept += 'u'; break;
                case pirk::QueuedEvent::CONNECTION_LOST: kept += 'l'; break;
                case pirk::QueuedEvent::CONNECT_FAILED:
                    kept += event.error == pirk::ERROR_SEND_FAILED ? '4' : '5';
                    break;
            }
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(queue.charged_bytes(), 0u);
    }
}

// A host that accepts and drops the connection again and again while the
// game does not pump: the queue stays at a connection event or two, and
// once pumped the game hears that the connection came up, and how it
// stands now, in events that alternate.
TEST_F(SessionEvents, HostThatComesAndGoesLeavesAFewEventsForAGameThatDoesNotPump)
{
    make(Dispatch::QUEUED);
    ASSERT_NO_FATAL_FAILURE(start());
    std::size_t most = 0;
    for (int drop = 0; drop < 20; ++drop) {
        host.drop();
        ASSERT_TRUE(host.accept());
        most = std::max(most, session->queue().size());
    }
    // The last connection's "connect" has gone out.
    std::string frame;
    ASSERT_TRUE(host.next_frame(frame));
    ASSERT_EQ(frame, connect_text(""));
    ASSERT_TRUE(eventually([&] { return session->is_connected(); }));
    most = std::max(most, session->queue().size());
    // A lost and an up event, and a "connect" that could not be sent to a
    // connection already gone (4 or 5) once each.
    EXPECT_LE(most, 4u);

    std::vector<std::string> changes;
    ASSERT_TRUE(eventually([&] {
        session->dispatch();
        changes.clear();
        for (const std::string &text : events.texts())
            if (text == "up" || text == "lost")
                changes.push_back(text);
        return !changes.empty() && changes.back() == "up";
    }));
    // Pumped once or twice: up, or up, lost, up.
    ASSERT_LE(changes.size(), 3u);
    for (std::size_t i = 0; i < changes.size(); ++i)
        EXPECT_EQ(changes[i], i % 2 == 0 ? "up" : "lost");
}

// The host floods until the queue is full and the reader waits for room,
// then closes. The reader cannot notice while it waits, but a request that
// fails does: from then on the session says it is not connected and
// requests give ERROR_NOT_CONNECTED, without waiting for the game to pump.
// Once it pumps, the loss comes after every frame the connection brought,
// and the next connection follows.
TEST_F(SessionEvents, ConnectionFoundGoneByAFailedSendIsDownAtOnceAndReportedAfterItsFrames)
{
    make(Dispatch::QUEUED);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host.send_frame(list_of({"A"})));
    {
        Flood flood(host, flood_count);
        ASSERT_TRUE(eventually([&] { return session->queue().reader_waits() > 0; }));
        host.drop();
    }
    ASSERT_TRUE(session->is_connected());  // nothing has noticed yet
    pirk::Error first_failure = pirk::ERROR_NONE;
    for (int i = 0; i < 10000 && first_failure == pirk::ERROR_NONE; ++i)
        first_failure = session->set_active_layout("pad", nullptr);
    EXPECT_EQ(first_failure, pirk::ERROR_SEND_FAILED);
    EXPECT_FALSE(session->is_connected());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(session->set_active_layout("pad", nullptr), pirk::ERROR_NOT_CONNECTED);

    ASSERT_TRUE(eventually([&] {
        session->dispatch();
        const std::vector<std::string> texts = events.texts();
        return !texts.empty() && texts.back().rfind("up", 0) == 0 && texts.size() > 3;
    }));
    ASSERT_TRUE(host.accept());
    const std::vector<std::string> texts = events.texts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "up");
    EXPECT_EQ(texts[1], "added A");
    // The messages in the order sent, then the loss, then the new connection.
    std::size_t i = 2;
    for (; i < texts.size() && texts[i].rfind("message A ", 0) == 0; ++i)
        EXPECT_EQ(texts[i].substr(0, texts[i].find(':')), "message A " + std::to_string(i - 2));
    EXPECT_GT(i, 2u);
    ASSERT_EQ(texts.size(), i + 2);
    EXPECT_EQ(texts[i], "lost");
    EXPECT_EQ(texts[i + 1], "up");
    EXPECT_TRUE(session->is_connected());
    EXPECT_EQ(session->set_active_layout("pad", nullptr), pirk::ERROR_NONE);
}

// The game's thread sets and clears a client's message callback while the
// host floods that client with messages; the last one set gets the last
// message.
TEST_F(SessionEvents, ClientCallbacksSetFromTheGameThreadWhileMessagesArrive)
{
    make(Dispatch::THREADS);
    PirkClient *a = nullptr;
    std::atomic<bool> added{false};
    session->on_client_added([&](std::shared_ptr<PirkClient> client) {
        a = client.get();
        added = true;
    });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host.send_frame(list_of({"A"})));
    ASSERT_TRUE(eventually([&] { return added.load(); }));

    std::atomic<int> seen{0};
    std::thread host_side([&] {
        for (int i = 0; i < 3000; ++i)
            host.send_frame(message_to("A", "m"));
    });
    for (int i = 0; i < 3000; ++i) {
        if (i % 2)
            a->on_message_received([&seen](PirkClient::MessageType, const char *) { ++seen; });
        else
            a->on_message_received(nullptr);
        a->on_state_changed(i % 3 ? PirkClient::StateCallback() : [](PirkClient::State) {});
        (void)a->is_connected();
    }
    host_side.join();
    a->on_message_received([this](PirkClient::MessageType, const char *data) {
        if (std::string(data) == "last")
            events.add("last");
    });
    ASSERT_TRUE(host.send_frame(message_to("A", "last")));
    // The log holds "up" already: wait for "last" itself, after which no
    // callback that counts in `seen` can run any more.
    EXPECT_TRUE(events.wait_until([](const std::vector<std::string> &texts) {
        return std::find(texts.begin(), texts.end(), "last") != texts.end();
    }));
}

}  // namespace
