#include "pirk_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "death_test.h"
#include "envelope_writer.h"
#include "event_log.h"
#include "pirk_client.h"
#include "pirk_error.h"
#include "test_host.h"

// Sessions started against a fake host on a free port: what the library
// writes on the wire, byte for byte, and what it refuses to write.

namespace {

using nlohmann::json;
using pirk::PirkClient;
using pirk::PirkSession;
using pirk_test::EventLog;
using pirk_test::TestHost;

constexpr std::size_t frame_limit = 16384;

std::string connect_text(const std::string &root)
{
    return R"({"data":{"webRoot":")" + root + R"("},"type":"connect"})";
}

std::uint64_t message_id_of(const std::string &frame)
{
    const json message = json::parse(frame, nullptr, false);
    if (!message.is_object() || !message.contains("data") || !message["data"].contains("messageId"))
        return 0;
    return message["data"]["messageId"].get<std::uint64_t>();
}

class SessionSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.listening());
        session = std::make_unique<PirkSession>("127.0.0.1", host.port());
    }

    void TearDown() override
    {
        if (session)
            session->stop();
        session.reset();
    }

    // Starts the session and checks the "connect" of its first connection;
    // then waits until requests are let through, which is once the
    // connected handler has returned (the host may read "connect" before).
    void start(const char *root)
    {
        EXPECT_EQ(session->set_gameplay_root(root), pirk::ERROR_NOT_CONNECTED);
        ASSERT_EQ(session->start(), pirk::ERROR_NONE);
        ASSERT_TRUE(host.accept());
        ASSERT_EQ(next(), connect_text(root ? root : ""));
        // A request that cannot be written probes the gate without sending.
        const auto limit = std::chrono::steady_clock::now() + pirk_test::wait_limit;
        while (session->set_variable("probe", "\xFF", nullptr) == pirk::ERROR_NOT_CONNECTED &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
    }

    std::string next()
    {
        std::string frame;
        EXPECT_TRUE(host.next_frame(frame)) << "no frame arrived";
        return frame;
    }

    // Shows that nothing was sent since the last frame taken: a variable set
    // now must be the next frame (see TestHost::next_is_barrier).
    ::testing::AssertionResult barrier()
    {
        return host.next_is_barrier(R"({"data":{"name":"barrier","value":"1"},"type":"variable"})", [this] {
            EXPECT_EQ(session->set_variable("barrier", "1", nullptr), pirk::ERROR_NONE);
        });
    }

    TestHost host{0};
    std::unique_ptr<PirkSession> session;
};

TEST_F(SessionSend, ConnectCarriesTheRootStoredBeforeStart)
{
    ASSERT_NO_FATAL_FAILURE(start("games/Caf\xC3\xA9"));
    // "connect" goes out once per connection, never again by itself.
    EXPECT_TRUE(barrier());
}

TEST_F(SessionSend, ConnectWithoutRootCarriesTheEmptyString)
{
    ASSERT_EQ(session->start(), pirk::ERROR_NONE);
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(next(), R"({"data":{"webRoot":""},"type":"connect"})");
}

TEST_F(SessionSend, RootSetWhileConnectedIsSentAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start(nullptr));
    EXPECT_EQ(session->set_gameplay_root("second"), pirk::ERROR_NONE);
    EXPECT_EQ(next(), connect_text("second"));
    EXPECT_EQ(session->set_gameplay_root(nullptr), pirk::ERROR_NONE);
    EXPECT_EQ(next(), connect_text(""));
    EXPECT_EQ(session->set_gameplay_root("a \"b\"\\"), pirk::ERROR_NONE);
    EXPECT_EQ(next(), R"({"data":{"webRoot":"a \"b\"\\"},"type":"connect"})");
}

struct TextCase {
    const char *name;
    std::function<pirk::Error(PirkSession &)> request;
    std::string expected;
};

TEST_F(SessionSend, VariablesGoOutInTheCompactSortedForm)
{
    const std::vector<TextCase> cases = {
        {"for every client", [](PirkSession &s) { return s.set_variable("score", "10", nullptr); },
         R"({"data":{"name":"score","value":"10"},"type":"variable"})"},
        {"for one client", [](PirkSession &s) { return s.set_variable("score", "10", "X"); },
         R"({"data":{"clientId":"X","name":"score","value":"10"},"type":"variable"})"},
        {"for the empty id", [](PirkSession &s) { return s.set_variable("score", "10", ""); },
         R"({"data":{"clientId":"","name":"score","value":"10"},"type":"variable"})"},
        {"empty texts", [](PirkSession &s) { return s.set_variable("", "", nullptr); },
         R"({"data":{"name":"","value":""},"type":"variable"})"},
        {"layout for one client", [](PirkSession &s) { return s.set_active_layout("pad", "X"); },
         R"({"data":{"clientId":"X","name":"controllerLayout","value":"pad"},"type":"variable"})"},
        {"layout for every client", [](PirkSession &s) { return s.set_active_layout("pad", nullptr); },
         R"({"data":{"name":"controllerLayout","value":"pad"},"type":"variable"})"},
        {"escapes",
         [](PirkSession &s) { return s.set_variable("q\"b\\", "line\nfeed\ttab\x01 a/b", nullptr); },
         R"({"data":{"name":"q\"b\\","value":"line\nfeed\ttab\u0001 a/b"},"type":"variable"})"},
        {"UTF-8 as its bytes",
         [](PirkSession &s) { return s.set_variable("caf\xC3\xA9", "\xE2\x82\xAC", nullptr); },
         "{\"data\":{\"name\":\"caf\xC3\xA9\",\"value\":\"\xE2\x82\xAC\"},\"type\":\"variable\"}"},
    };
    ASSERT_NO_FATAL_FAILURE(start("root"));
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request(*session), pirk::ERROR_NONE);
        EXPECT_EQ(next(), c.expected);
    }
}

TEST_F(SessionSend, MessagesCarryConsecutiveIdsAndTheSortedMembers)
{
    ASSERT_NO_FATAL_FAILURE(start("root"));
    ASSERT_EQ(session->send_message(PirkClient::STRING, "hi", "X"), pirk::ERROR_NONE);
    const std::string first = next();
    const std::uint64_t id = message_id_of(first);
    ASSERT_GE(id, 1u);
    const auto text = [](std::uint64_t message_id, const std::string &client, const std::string &data,
                         const char *kind) {
        return R"({"data":{)" + client + R"("data":")" + data + R"(","messageId":)" +
               std::to_string(message_id) + R"(,"type":")" + kind + R"("},"type":"message"})";
    };
    EXPECT_EQ(first, text(id, R"("clientId":"X",)", "hi", "string"));

    // BYTES only labels the payload: the same text goes out as the same string.
    ASSERT_EQ(session->send_message(PirkClient::BYTES, "hi", nullptr), pirk::ERROR_NONE);
    EXPECT_EQ(next(), text(id + 1, "", "hi", "bytes"));
    ASSERT_EQ(session->send_message(PirkClient::STRING, "q\"\\\n\xC3\xA9", ""), pirk::ERROR_NONE);
    EXPECT_EQ(next(), text(id + 2, R"("clientId":"",)", "q\\\"\\\\\\n\xC3\xA9", "string"));
}

TEST_F(SessionSend, IdIsUsedUpByEverySendButNotByARejectedArgument)
{
    ASSERT_NO_FATAL_FAILURE(start("root"));
    ASSERT_EQ(session->send_message(PirkClient::STRING, "a", "X"), pirk::ERROR_NONE);
    const std::uint64_t id = message_id_of(next());
    ASSERT_GE(id, 1u);

    // Rejected before anything is built: no id.
    EXPECT_EQ(session->send_message(PirkClient::STRING, nullptr, "X"), pirk::ERROR_REQUEST_INVALID);
    EXPECT_EQ(session->send_message(static_cast<PirkClient::MessageType>(2), "x", "X"),
              pirk::ERROR_REQUEST_INVALID);
    EXPECT_EQ(session->send_message(static_cast<PirkClient::MessageType>(-1), "x", nullptr),
              pirk::ERROR_REQUEST_INVALID);
    // Not connected, and too long to send: each uses up an id.
    PirkSession idle("127.0.0.1", host.port());
    EXPECT_EQ(idle.send_message(PirkClient::STRING, "lost", "X"), pirk::ERROR_NOT_CONNECTED);
    EXPECT_EQ(session->send_message(PirkClient::STRING, std::string(frame_limit, 'x').c_str(), "X"),
              pirk::ERROR_SEND_FAILED);

    ASSERT_EQ(session->send_message(PirkClient::STRING, "b", "X"), pirk::ERROR_NONE);
    const std::string frame = next();
    EXPECT_EQ(message_id_of(frame), id + 3) << frame;
}

TEST_F(SessionSend, ConcurrentSendsTakeDistinctIdsAndWholeFrames)
{
    ASSERT_NO_FATAL_FAILURE(start("root"));
    // More threads than the request path keeps buffers for, so that some
    // requests write into buffers of their own.
    constexpr int threads = 8;
    constexpr int per_thread = 50;
    std::vector<std::thread> senders;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            const std::string payload = "thread " + std::to_string(t) + std::string(300, 'p');
            for (int i = 0; i < per_thread; ++i) {
                if (session->send_message(PirkClient::STRING, payload.c_str(), "X") != pirk::ERROR_NONE)
                    ++failures[t];
            }
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    EXPECT_EQ(failures, std::vector<int>(threads, 0));

    std::set<std::uint64_t> ids;
    for (int i = 0; i < threads * per_thread; ++i) {
        const std::string frame = next();
        const std::uint64_t id = message_id_of(frame);
        ASSERT_NE(id, 0u) << "not one whole message: " << frame.substr(0, 80);
        ids.insert(id);
    }
    ASSERT_EQ(ids.size(), std::size_t{threads * per_thread});
    EXPECT_EQ(*ids.rbegin() - *ids.begin() + 1, std::uint64_t{threads * per_thread});
}

TEST_F(SessionSend, TextOfExactlyTheFrameLimitIsSentAndOneByteMoreIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start("root"));
    const std::size_t overhead = std::string(R"({"data":{"name":"n","value":""},"type":"variable"})").size();
    // Two-byte characters: the limit counts bytes, not characters.
    std::string value;
    while (value.size() + 2 <= frame_limit - overhead)
        value += "\xC3\xA9";
    if (value.size() < frame_limit - overhead)
        value += "e";
    ASSERT_EQ(value.size() + overhead, frame_limit);

    ASSERT_EQ(session->set_variable("n", value.c_str(), nullptr), pirk::ERROR_NONE);
    const std::string frame = next();
    EXPECT_EQ(frame.size(), frame_limit);
    EXPECT_EQ(frame, R"({"data":{"name":"n","value":")" + value + R"("},"type":"variable"})");

    EXPECT_EQ(session->set_variable("n", (value + "e").c_str(), nullptr), pirk::ERROR_SEND_FAILED);
    // The limit applies to the escaped text: 8192 line feeds take 16384 bytes.
    EXPECT_EQ(session->set_variable("n", std::string(frame_limit / 2, '\n').c_str(), nullptr),
              pirk::ERROR_SEND_FAILED);
    EXPECT_EQ(session->send_message(PirkClient::BYTES, std::string(frame_limit, 'b').c_str(), nullptr),
              pirk::ERROR_SEND_FAILED);

    // Nothing of the refused texts reached the wire, and the link still works.
    ASSERT_EQ(session->set_variable("after", "ok", nullptr), pirk::ERROR_NONE);
    EXPECT_EQ(next(), R"({"data":{"name":"after","value":"ok"},"type":"variable"})");
}

// A request and its check, for a text made of `count` copies of a unit.
struct LimitCase {
    const char *name;
    std::string unit;
    // The request, or its check when `check` is set, sent to `client`.
    std::function<int(PirkClient &client, const std::string &text, bool check)> request;
};

int message_of(PirkClient::MessageType type, PirkClient &client, const std::string &text, bool check)
{
    return check ? client.check_message(type, text.c_str()) : client.send_message(type, text.c_str());
}

std::string repeated(const std::string &unit, std::size_t count)
{
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// The checks answer with the very sizing of the send: at the largest text
// that the check lets through the request is sent, and it is a whole frame
// within one unit of the limit; one unit more, and both refuse it. Units of
// every width an escape gives, for each kind of request, so that the text
// is measured escaped, in bytes and with the client's id and message id.
TEST_F(SessionSend, ChecksDrawTheFrameLimitExactlyWhereTheRequestsDo)
{
    using Check = std::function<int(PirkClient &, const std::string &, bool)>;
    const Check string_message = [](PirkClient &c, const std::string &t, bool check) {
        return message_of(PirkClient::STRING, c, t, check);
    };
    const Check bytes_message = [](PirkClient &c, const std::string &t, bool check) {
        return message_of(PirkClient::BYTES, c, t, check);
    };
    const Check variable = [](PirkClient &c, const std::string &t, bool check) {
        return check ? c.check_variable("score", t.c_str()) : c.set_variable("score", t.c_str());
    };
    const Check layout = [](PirkClient &c, const std::string &t, bool check) {
        return check ? c.check_active_layout(t.c_str()) : c.set_active_layout(t.c_str());
    };
    const std::vector<LimitCase> cases = {
        {"plain text in a message", "x", string_message},
        {"plain text as bytes", "x", bytes_message},
        {"quotes in a message", "\"", string_message},
        {"backslashes in a variable", "\\", variable},
        {"line feeds in a layout", "\n", layout},
        {"control bytes as bytes", "\x01", bytes_message},
        {"control bytes in a variable", "\x1F", variable},
        {"two-byte letters in a message", "\xC3\xA9", string_message},
        {"three-byte signs in a layout", "\xE2\x82\xAC", layout},
        {"four-byte signs as bytes", "\xF0\x9F\x98\x80", bytes_message},
        {"JSON in a message", R"({"k":"v\n"},)", string_message},
    };
    ASSERT_NO_FATAL_FAILURE(start("root"));
    // A client of this session, with an id that itself needs escaping.
    PirkClient client(PirkClient::MOBILE, "phone \"1\"", "Phone");
    client.set_session(session.get());

    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Far too long: refused by both, and nothing is sent (a message still
        // uses up its id).
        const std::string far_too_long = repeated(c.unit, frame_limit + 1);
        ASSERT_EQ(c.request(client, far_too_long, true), pirk::ERROR_SEND_FAILED);
        EXPECT_EQ(c.request(client, far_too_long, false), pirk::ERROR_SEND_FAILED);
        // The largest count the check lets through, found by bisection with
        // the id the next message takes.
        std::size_t fits = 0;
        std::size_t too_long = frame_limit + 1;
        while (too_long - fits > 1) {
            const std::size_t middle = fits + (too_long - fits) / 2;
            const int checked = c.request(client, repeated(c.unit, middle), true);
            ASSERT_TRUE(checked == pirk::ERROR_NONE || checked == pirk::ERROR_SEND_FAILED) << checked;
            (checked == pirk::ERROR_NONE ? fits : too_long) = middle;
        }
        ASSERT_GT(fits, 0u);
        // That text goes out whole, within one unit's escape of the limit.
        const std::string largest = repeated(c.unit, fits);
        ASSERT_EQ(c.request(client, largest, false), pirk::ERROR_NONE);
        const std::string frame = next();
        EXPECT_LE(frame.size(), frame_limit);
        std::string escaped;
        ASSERT_TRUE(pirk::EnvelopeWriter::quoted(c.unit.c_str(), escaped));
        EXPECT_GT(frame.size() + escaped.size() - 2, frame_limit) << "the check stopped short of the limit";
        const json sent = json::parse(frame, nullptr, false);
        ASSERT_TRUE(sent.is_object()) << frame.substr(0, 100);
        EXPECT_EQ(sent["data"]["clientId"], "phone \"1\"");
        const json &text = sent["data"].contains("value") ? sent["data"]["value"] : sent["data"]["data"];
        EXPECT_EQ(text, largest);
        // One unit more is refused by the check and, with the same message
        // id, by the request.
        const std::string longer = repeated(c.unit, too_long);
        EXPECT_EQ(c.request(client, longer, true), pirk::ERROR_SEND_FAILED);
        EXPECT_EQ(c.request(client, longer, false), pirk::ERROR_SEND_FAILED);
    }
    EXPECT_TRUE(barrier()) << "a refused request reached the wire";
}

// The checks need no connection and give what the requests give for their
// arguments; they take no message id.
TEST_F(SessionSend, ChecksRefuseWhatTheRequestsRefuseWhateverTheConnection)
{
    using MT = PirkClient::MessageType;
    PirkClient client(PirkClient::WEB, "X", "Page");
    client.set_session(session.get());
    const std::vector<std::pair<const char *, std::function<int()>>> invalid = {
        {"byte FF in a message", [&] { return client.check_message(PirkClient::STRING, "\xFF"); }},
        {"cut sequence in a variable", [&] { return client.check_variable("n", "\xC3"); }},
        {"surrogate in a variable name", [&] { return client.check_variable("\xED\xA0\x80", "v"); }},
        {"overlong form in a layout", [&] { return client.check_active_layout("\xC0\xAF"); }},
        {"null data", [&] { return client.check_message(PirkClient::BYTES, nullptr); }},
        {"null name", [&] { return client.check_variable(nullptr, "v"); }},
        {"null value", [&] { return client.check_variable("n", nullptr); }},
        {"null layout", [&] { return client.check_active_layout(nullptr); }},
        {"message type 2", [&] { return client.check_message(static_cast<MT>(2), "x"); }},
        {"message type -1", [&] { return client.check_message(static_cast<MT>(-1), "x"); }},
    };
    // Before the session ever connected: the request would give 5.
    EXPECT_EQ(client.send_message(PirkClient::STRING, "x"), pirk::ERROR_NOT_CONNECTED);
    EXPECT_EQ(client.check_message(PirkClient::STRING, "x"), pirk::ERROR_NONE);
    EXPECT_EQ(client.check_message(PirkClient::STRING, std::string(frame_limit, 'x').c_str()),
              pirk::ERROR_SEND_FAILED);
    for (const auto &c : invalid)
        EXPECT_EQ(c.second(), pirk::ERROR_REQUEST_INVALID) << c.first;

    ASSERT_NO_FATAL_FAILURE(start("root"));
    ASSERT_EQ(client.send_message(PirkClient::STRING, "a"), pirk::ERROR_NONE);
    const std::uint64_t id = message_id_of(next());
    for (const auto &c : invalid)
        EXPECT_EQ(c.second(), pirk::ERROR_REQUEST_INVALID) << c.first;
    EXPECT_EQ(client.check_message(PirkClient::BYTES, "b"), pirk::ERROR_NONE);
    ASSERT_EQ(client.send_message(PirkClient::STRING, "b"), pirk::ERROR_NONE);
    EXPECT_EQ(message_id_of(next()), id + 1) << "a check used up a message id";

    // A detached record: 1, as its requests.
    client.set_session(nullptr);
    EXPECT_EQ(client.check_message(PirkClient::STRING, "x"), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.check_variable("n", "v"), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.check_active_layout("pad"), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.check_message(static_cast<MT>(2), nullptr), pirk::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(barrier()) << "a check sent something";
}

struct InvalidCase {
    const char *name;
    std::function<pirk::Error(PirkSession &)> request;
};

TEST_F(SessionSend, RequestThatCannotBeSentGivesRequestInvalidAndSendsNothing)
{
    using MT = PirkClient::MessageType;
    const std::vector<InvalidCase> cases = {
        {"byte FF in a value", [](PirkSession &s) { return s.set_variable("n", "\xFF", nullptr); }},
        {"byte FF in a name", [](PirkSession &s) { return s.set_variable("a\xFF", "v", nullptr); }},
        {"byte FF in a client id", [](PirkSession &s) { return s.set_variable("n", "v", "\xFF"); }},
        {"cut sequence in a layout", [](PirkSession &s) { return s.set_active_layout("pad\xC3", "X"); }},
        {"overlong form in a message",
         [](PirkSession &s) { return s.send_message(PirkClient::STRING, "\xC0\xAF", "X"); }},
        {"surrogate in a message id",
         [](PirkSession &s) { return s.send_message(PirkClient::BYTES, "ok", "\xED\xA0\x80"); }},
        {"null name", [](PirkSession &s) { return s.set_variable(nullptr, "v", "X"); }},
        {"null value", [](PirkSession &s) { return s.set_variable("n", nullptr, "X"); }},
        {"null layout", [](PirkSession &s) { return s.set_active_layout(nullptr, nullptr); }},
        {"null data", [](PirkSession &s) { return s.send_message(PirkClient::STRING, nullptr, nullptr); }},
        {"message type 2", [](PirkSession &s) { return s.send_message(static_cast<MT>(2), "x", "X"); }},
        {"message type -1", [](PirkSession &s) { return s.send_message(static_cast<MT>(-1), "x", "X"); }},
    };
    ASSERT_NO_FATAL_FAILURE(start("root"));
    for (const InvalidCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request(*session), pirk::ERROR_REQUEST_INVALID);
        // Frames arrive in order: the next one shows that nothing went before it.
        ASSERT_EQ(session->set_variable("after", c.name, nullptr), pirk::ERROR_NONE);
        EXPECT_EQ(next(),
                  std::string(R"({"data":{"name":"after","value":")") + c.name + R"("},"type":"variable"})");
    }
}

TEST_F(SessionSend, RequestsWhileNotConnectedAreNeverSentLater)
{
    EXPECT_EQ(session->set_variable("n", "v", "X"), pirk::ERROR_NOT_CONNECTED);
    EXPECT_EQ(session->set_active_layout("pad", nullptr), pirk::ERROR_NOT_CONNECTED);
    EXPECT_EQ(session->send_message(PirkClient::STRING, "hi", "X"), pirk::ERROR_NOT_CONNECTED);
    ASSERT_NO_FATAL_FAILURE(start("root"));
    EXPECT_TRUE(barrier());

    session->stop();
    EXPECT_EQ(session->set_variable("n", "v", "X"), pirk::ERROR_NOT_CONNECTED);
    EXPECT_EQ(session->send_message(PirkClient::BYTES, "hi", nullptr), pirk::ERROR_NOT_CONNECTED);
}

// Records the session's callbacks, and answers requests from inside them
// the way a game does.
class SessionOnline : public SessionSend {
protected:
    void SetUp() override
    {
        SessionSend::SetUp();
        session->on_client_added([this](std::shared_ptr<PirkClient> client) {
            events.add("added " + client->get_id() +
                       " layout=" + std::to_string(client->set_active_layout("pad")));
            PirkClient *record = client.get();
            client->on_message_received([this, record](PirkClient::MessageType, const char *data) {
                const std::string reply = std::string("echo:") + data;
                events.add("message " + std::string(data) + " reply=" +
                           std::to_string(record->send_message(PirkClient::BYTES, reply.c_str())));
            });
        });
        session->on_client_removed(
            [this](std::shared_ptr<PirkClient> client) { events.add("removed " + client->get_id()); });
        session->on_error([this](pirk::Error error) { events.add("error " + std::to_string(error)); });
    }

    EventLog events;
};

TEST_F(SessionOnline, CallbacksOnTheReaderThreadCanSendToTheirClient)
{
    ASSERT_NO_FATAL_FAILURE(start("root"));
    ASSERT_TRUE(host.send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"A","type":"TV"}]}})"));
    EXPECT_EQ(next(),
              R"({"data":{"clientId":"A","name":"controllerLayout","value":"pad"},"type":"variable"})");
    ASSERT_TRUE(events.wait_for_count(1));
    EXPECT_EQ(events.texts(), std::vector<std::string>{"added A layout=0"});
    EXPECT_NE(events.events()[0].thread, std::this_thread::get_id());

    ASSERT_TRUE(host.send_frame(R"({"type":"message","data":{"clientId":"A","type":"string","data":"hi"}})"));
    const std::string reply = next();
    const std::uint64_t id = message_id_of(reply);
    EXPECT_EQ(reply, R"({"data":{"clientId":"A","data":"echo:hi","messageId":)" + std::to_string(id) +
                         R"(,"type":"bytes"},"type":"message"})");
    ASSERT_TRUE(events.wait_for_count(2));
    EXPECT_EQ(events.texts()[1], "message hi reply=0");

    // The client's own requests carry its id.
    std::shared_ptr<PirkClient> a = session->get_client("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->set_variable("lives", "3"), pirk::ERROR_NONE);
    EXPECT_EQ(next(), R"({"data":{"clientId":"A","name":"lives","value":"3"},"type":"variable"})");
}

TEST_F(SessionOnline, ReconnectionSendsConnectWithTheCurrentRootAndKeepsTheRegistry)
{
    ASSERT_NO_FATAL_FAILURE(start("first"));
    ASSERT_TRUE(host.send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"A"}]}})"));
    EXPECT_EQ(next(),
              R"({"data":{"clientId":"A","name":"controllerLayout","value":"pad"},"type":"variable"})");
    ASSERT_TRUE(events.wait_for_count(1));
    std::shared_ptr<PirkClient> a = session->get_client("A");
    ASSERT_TRUE(a);

    EXPECT_EQ(session->set_gameplay_root("second"), pirk::ERROR_NONE);
    EXPECT_EQ(next(), connect_text("second"));

    host.drop();
    ASSERT_TRUE(host.accept());
    EXPECT_EQ(next(), connect_text("second"));
    EXPECT_EQ(host.connection_count(), 2);
    EXPECT_EQ(session->get_client_count(), 1u);
    EXPECT_EQ(session->get_client("A"), a);
    EXPECT_EQ(events.texts(), std::vector<std::string>{"added A layout=0"});

    EXPECT_EQ(a->set_variable("n", "v"), pirk::ERROR_NONE);
    EXPECT_EQ(next(), R"({"data":{"clientId":"A","name":"n","value":"v"},"type":"variable"})");
}

TEST_F(SessionOnline, ConnectThatCannotBeSentIsReportedAndTheConnectionStays)
{
    // A root this long makes the "connect" text longer than a frame.
    const std::string root(frame_limit, 'r');
    EXPECT_EQ(session->set_gameplay_root(root.c_str()), pirk::ERROR_NOT_CONNECTED);
    ASSERT_EQ(session->start(), pirk::ERROR_NONE);
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(events.wait_for_count(1));
    EXPECT_EQ(events.texts(), std::vector<std::string>{"error 4"});
    EXPECT_NE(events.events()[0].thread, std::this_thread::get_id());

    EXPECT_EQ(session->set_gameplay_root("short"), pirk::ERROR_NONE);
    EXPECT_EQ(next(), connect_text("short"));
    EXPECT_EQ(host.connection_count(), 1);
}

TEST_F(SessionOnline, IdWithANulNamesNoClientAndRequestsReachExactlyTheirOwn)
{
    ASSERT_NO_FATAL_FAILURE(start("root"));
    ASSERT_TRUE(host.send_frame(
        R"({"type":"clientList","data":{"client":[{"clientId":"victim\u0000x"},{"clientId":"victim"}]}})"));
    EXPECT_EQ(next(),
              R"({"data":{"clientId":"victim","name":"controllerLayout","value":"pad"},"type":"variable"})");
    ASSERT_TRUE(events.wait_for_count(1));
    EXPECT_EQ(session->get_client_count(), 1u);

    // A message from the skipped id does not reach the client whose id is
    // its prefix; the one after it does.
    ASSERT_TRUE(host.send_frame(R"({"type":"message","data":{"clientId":"victim\u0000x","data":"spoof"}})"));
    ASSERT_TRUE(host.send_frame(R"({"type":"message","data":{"clientId":"victim","data":"real"}})"));
    const std::string reply = next();
    EXPECT_NE(reply.find(R"("clientId":"victim","data":"echo:real")"), std::string::npos) << reply;
    ASSERT_TRUE(events.wait_for_count(2));
    EXPECT_EQ(events.texts(), (std::vector<std::string>{"added victim layout=0", "message real reply=0"}));

    // The list without the NUL id leaves the real client; naming only the NUL
    // id removes it.
    ASSERT_TRUE(host.send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"victim\u0000x"}]}})"));
    ASSERT_TRUE(events.wait_for_count(3));
    EXPECT_EQ(events.texts()[2], "removed victim");
    EXPECT_EQ(session->get_client_count(), 0u);
}

// The session's threads read its callbacks without a lock, so registering
// one of any kind once they run is a broken precondition.
void register_after_start(int kind)
{
    pirk_test::capture_stdout_only();
    // Never destroyed: the process stops inside the setter.
    PirkSession *session = new PirkSession("127.0.0.1", 1);
    session->start();
    switch (kind) {
        case 0: session->on_client_added(nullptr); break;
        case 1: session->on_client_removed(nullptr); break;
        case 2: session->on_error(nullptr); break;
        default: session->on_connection_changed(nullptr); break;
    }
}

#if GTEST_USES_POSIX_RE
const char *const late_callback_line = "\\[Error\\] [^\n]*pirk_session\\.cpp:[0-9]+: !started\\.load\\(\\)\n";
#else
// Text-mode output ends the line with "\r\n" there, so the end is not matched.
const char *const late_callback_line = "\\[Error\\] .*pirk_session\\.cpp:\\d+: !started\\.load\\(\\)";
#endif

TEST(SessionCallbacksDeathTest, ACallbackRegisteredAfterStartStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        EXPECT_DEATH(register_after_start(kind), late_callback_line);
    }
}

}  // namespace
