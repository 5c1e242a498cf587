#include "host.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "event_log.h"
#include "fake_game.h"
#include "framed_peer.h"
#include "raw_socket.h"

namespace {

using nlohmann::json;
using pirk_test::EventLog;
using pirk_test::FakeGame;
using pirk_test::wait_limit;

pirk_host::Command command(const std::string &line)
{
    pirk_host::ParseResult result = pirk_host::parse_command(line);
    EXPECT_TRUE(result.command.has_value()) << line << ": " << result.error;
    return result.command.value_or(pirk_host::Command{});
}

bool has_line(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(part) != std::string::npos; });
}

class PirkHostRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.listen(0)); }

    std::string run(const std::string &line) { return host.execute(command(line)); }

    // Connects a game and takes the client list the host greets it with.
    std::unique_ptr<FakeGame> connect_game()
    {
        auto game = std::make_unique<FakeGame>(host.port());
        EXPECT_TRUE(game->connected);
        EXPECT_TRUE(game->announce());
        EXPECT_EQ(run("wait connect"), "");
        json list = game->next();
        EXPECT_EQ(list["type"], "clientList") << list;
        return game;
    }

    bool logged(const std::string &part)
    {
        return log.wait_until([&](const std::vector<std::string> &lines) { return has_line(lines, part); });
    }

    // Connects a game on a raw socket, into `game`; the caller holds the
    // socket library. A raw socket sends no "connect": the host's log says
    // when it is there.
    void connect_raw_game(long long &game)
    {
        game = pirk_test::raw::connect("127.0.0.1", static_cast<unsigned short>(host.port()));
        ASSERT_NE(game, -1);
        ASSERT_TRUE(logged("game connected (connection 1)"));
    }

    // Until the queue to the game is within two frames of `frame` bytes of
    // its bound, as when a send has found it full (or the wait limit).
    void wait_until_queue_full(std::size_t frame)
    {
        const auto full = std::chrono::steady_clock::now() + wait_limit;
        while (host.largest_queue() + 2 * frame < pirk_host::Host::queue_limit &&
               std::chrono::steady_clock::now() < full)
            std::this_thread::yield();
    }

    EventLog log;
    pirk_host::Host host{[this](const std::string &line) { log.add(line); }};
};

TEST_F(PirkHostRun, EveryChangeSendsTheWholeClientList)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");  // before the game is there
    auto game = std::make_unique<FakeGame>(host.port());
    ASSERT_TRUE(game->announce());
    ASSERT_EQ(run("wait connect"), "");
    json greeting = game->next();
    ASSERT_EQ(greeting["data"]["client"].size(), 1u) << greeting;
    EXPECT_EQ(greeting["data"]["client"][0]["clientId"], "a");

    ASSERT_EQ(run("add TV Telly t"), "");
    EXPECT_EQ(game->next()["data"]["client"].size(), 2u);
    ASSERT_EQ(run("controller add a GAMEPAD Pad 0"), "");
    json list = game->next();
    EXPECT_EQ(list["data"]["client"][0]["controller"][0]["friendlyName"], "Pad") << list;
    ASSERT_EQ(run("set t connected off"), "");
    EXPECT_EQ(game->next()["data"]["client"][1]["state"]["connected"], false);
    ASSERT_EQ(run("remove a"), "");
    list = game->next();
    ASSERT_EQ(list["data"]["client"].size(), 1u);
    EXPECT_EQ(list["data"]["client"][0]["clientId"], "t");

    // A command that cannot apply sends nothing.
    EXPECT_EQ(run("remove a"), "no client with the id 'a'");
    ASSERT_EQ(run("add WEB Barrier barrier"), "");
    EXPECT_TRUE(game->next_is_list_with("barrier"));
}

std::string message_to(const std::string &client_id_member)
{
    return R"({"data":{)" + client_id_member + R"("data":"hi","messageId":1,"type":"string"},"type":"message"})";
}

// By default the host answers as a real one: delivered only to a connected
// client that is in the list.
TEST_F(PirkHostRun, TheGamesMessagesAreAnsweredAsARealHostWould)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    ASSERT_EQ(run("add MOBILE Bob b"), "");
    ASSERT_EQ(run("set b connected off"), "");
    auto game = connect_game();
    const json delivered = json::parse(R"({"type":"messageAck","data":{"delivered":true}})");
    auto not_delivered = [](const char *code) {
        return json{{"type", "messageAck"}, {"data", {{"delivered", false}, {"errorCode", code}}}};
    };
    struct Case {
        std::string client_id_member;
        json answer;
    };
    const Case cases[] = {
        {R"("clientId":"a",)", delivered},
        {R"("clientId":"b",)", not_delivered("NOT_CONNECTED")},
        {R"("clientId":"ghost",)", not_delivered("UNKNOWN_CLIENT_ID")},
        {R"("clientId":"",)", not_delivered("UNKNOWN_CLIENT_ID")},
        {R"("clientId":7,)", not_delivered("UNKNOWN_CLIENT_ID")},
        {"", not_delivered("UNKNOWN_CLIENT_ID")},  // a message for nobody
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(game->send(message_to(c.client_id_member)));
        EXPECT_EQ(game->next(), c.answer) << c.client_id_member;
    }

    // The answer follows the clients as they are when the message comes.
    ASSERT_EQ(run("set b connected on"), "");
    ASSERT_EQ(run("remove a"), "");
    ASSERT_EQ(game->next()["type"], "clientList");
    ASSERT_EQ(game->next()["type"], "clientList");
    ASSERT_TRUE(game->send(message_to(R"("clientId":"b",)")));
    EXPECT_EQ(game->next(), delivered);
    ASSERT_TRUE(game->send(message_to(R"("clientId":"a",)")));
    EXPECT_EQ(game->next(), not_delivered("UNKNOWN_CLIENT_ID"));
    EXPECT_TRUE(logged("-> messageAck: not delivered, UNKNOWN_CLIENT_ID"));
}

TEST_F(PirkHostRun, TheGamesMessagesAreAnsweredAsTheReplyCommandSays)
{
    auto game = connect_game();
    const std::string message = message_to(R"("clientId":"a",)");  // a is not in the list

    ASSERT_EQ(run("reply delivered"), "");
    ASSERT_TRUE(game->send(message));
    EXPECT_EQ(game->next(), json::parse(R"({"type":"messageAck","data":{"delivered":true}})"));

    ASSERT_EQ(run("reply TIMEOUT"), "");
    ASSERT_TRUE(game->send(message));
    EXPECT_EQ(game->next(),
              json::parse(R"({"type":"messageAck","data":{"delivered":false,"errorCode":"TIMEOUT"}})"));

    // Variables and layouts get no answer, and with "reply none" nor do messages.
    ASSERT_EQ(run("reply none"), "");
    ASSERT_TRUE(game->send(message));
    ASSERT_TRUE(game->send(R"({"data":{"name":"controllerLayout","value":"L"},"type":"variable"})"));
    ASSERT_EQ(run("wait frames 4"), "");
    // The host answers a message as it counts it, so an answer would come
    // before the list that the next command sends.
    ASSERT_EQ(run("add WEB Barrier barrier"), "");
    EXPECT_TRUE(game->next_is_list_with("barrier"));
    EXPECT_TRUE(logged("<- message #1 to a (string): \"hi\""));
    EXPECT_TRUE(logged("<- layout for all: \"L\""));

    ASSERT_EQ(run("reply auto"), "");
    ASSERT_TRUE(game->send(message));
    EXPECT_EQ(game->next()["data"]["errorCode"], "UNKNOWN_CLIENT_ID");
}

TEST_F(PirkHostRun, MessagesFromClientsAndHostReportsNeedAGame)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    EXPECT_EQ(run("send a string hello"), "no game connected: nothing sent");
    EXPECT_EQ(run("ack TIMEOUT"), "no game connected: nothing sent");
    EXPECT_EQ(run("drop"), "no game connected");

    auto game = connect_game();
    EXPECT_EQ(run("send ghost string hello"), "no client with the id 'ghost'");
    ASSERT_EQ(run("send a bytes \"AQI=\""), "");
    EXPECT_EQ(game->next(),
              json::parse(R"({"type":"message","data":{"clientId":"a","type":"bytes","data":"AQI="}})"));
    ASSERT_EQ(run("ack SEND_ERROR"), "");
    EXPECT_EQ(game->next()["data"]["errorCode"], "SEND_ERROR");
    ASSERT_EQ(run("ack delivered"), "");
    EXPECT_EQ(game->next()["data"], json::parse(R"({"delivered":true})"));
    ASSERT_EQ(run("failed REQUEST_INVALID"), "");
    EXPECT_EQ(game->next(), json::parse(R"({"type":"failed","data":{"errorCode":"REQUEST_INVALID"}})"));
}

// "wait messages" counts the game's application messages and nothing else;
// "wait frames" counts every frame. Each counts from the end of its previous
// wait, apart from the other.
TEST_F(PirkHostRun, WaitsCountTheirOwnKindFromTheirPreviousWait)
{
    auto game = connect_game();  // its "connect" is a frame, but no message
    const std::string variable = R"({"data":{"name":"n","value":"v"},"type":"variable"})";
    const std::string layout = R"({"data":{"name":"controllerLayout","value":"L"},"type":"variable"})";
    ASSERT_TRUE(game->send(variable));
    ASSERT_TRUE(game->send(layout));
    EXPECT_EQ(run("wait messages 1 50"),
              "timed out after 50 ms waiting for 1 application message from the game "
              "(0 arrived; other frames do not count)");
    ASSERT_EQ(run("wait frames 3"), "");  // connect, variable, layout
    EXPECT_EQ(run("wait frames 1 20"), "timed out after 20 ms waiting for 1 frame from the game (0 arrived)");

    ASSERT_TRUE(game->send(message_to(R"("clientId":"a",)")));
    ASSERT_TRUE(game->send(variable));
    ASSERT_EQ(run("wait messages 1"), "");
    ASSERT_EQ(run("wait frames 2"), "");
    // The one message was counted; the next wait needs a new one.
    EXPECT_EQ(run("wait messages 1 20"),
              "timed out after 20 ms waiting for 1 application message from the game "
              "(0 arrived; other frames do not count)");
    ASSERT_TRUE(game->send(message_to(R"("clientId":"a",)")));
    ASSERT_TRUE(game->send(message_to(R"("clientId":"a",)")));
    EXPECT_EQ(run("wait messages 2"), "");
    EXPECT_EQ(run("wait frames 2"), "");
}

// "wait connect" means the game said who it is, not that a socket came.
TEST_F(PirkHostRun, WaitConnectWaitsForTheGamesConnect)
{
    auto game = std::make_unique<FakeGame>(host.port());
    ASSERT_TRUE(game->connected);
    ASSERT_EQ(game->next()["type"], "clientList");  // the host has the connection
    EXPECT_EQ(run("wait connect 20"), "timed out after 20 ms waiting for the game's \"connect\" "
                                      "(it is connected but has not sent one)");
    ASSERT_TRUE(game->announce("http://127.0.0.1:9/game/"));
    ASSERT_EQ(run("wait connect"), "");
    EXPECT_TRUE(logged("the game is there (connection 1), web root \"http://127.0.0.1:9/game/\""));
}

TEST_F(PirkHostRun, TheGameMayComeBackAfterADrop)
{
    auto first = connect_game();
    ASSERT_EQ(run("add WEB Page w"), "");
    ASSERT_FALSE(first->next().is_null());
    ASSERT_EQ(run("drop"), "");
    EXPECT_TRUE(first->wait_closed());
    EXPECT_FALSE(host.game_connected());
    EXPECT_EQ(run("wait connect 20"),
              "timed out after 20 ms waiting for the game's \"connect\" (no game connected)");

    // The next connection is greeted with the clients as they are now.
    ASSERT_EQ(run("set w visibility OUT_OF_FOCUS"), "");
    auto second = std::make_unique<FakeGame>(host.port());
    ASSERT_TRUE(second->announce());
    ASSERT_EQ(run("wait connect"), "");
    json list = second->next();
    EXPECT_EQ(list["data"]["client"][0]["state"]["visibility"], "OUT_OF_FOCUS") << list;

    second.reset();
    EXPECT_EQ(run("wait disconnect"), "");
    EXPECT_TRUE(logged("game disconnected (connection 2)"));
}

TEST_F(PirkHostRun, ANewConnectionReplacesTheCurrentOne)
{
    auto first = connect_game();
    auto second = std::make_unique<FakeGame>(host.port());
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(second->next()["type"], "clientList");
    EXPECT_TRUE(logged("connection 2 replaces connection 1: pirk-host serves one game at a time"));
    ASSERT_EQ(run("add TV Telly"), "");
    EXPECT_EQ(second->next()["data"]["client"][0]["clientId"], "client-1");
}

// Whatever the game sends, the host keeps running and serves the next game.
TEST_F(PirkHostRun, BrokenInputFromTheGameIsSurvived)
{
    auto game = connect_game();
    ASSERT_TRUE(game->send("not json"));
    ASSERT_TRUE(game->send("[\"no type\"]"));
    ASSERT_TRUE(game->send(R"({"type":"message","data":"not an object"})"));
    ASSERT_TRUE(game->send(std::string("\xC3(", 2)));
    ASSERT_EQ(run("wait frames 4"), "");
    EXPECT_TRUE(logged("<- a frame that is not JSON (8 bytes)"));
    EXPECT_EQ(game->next()["type"], "messageAck");  // a message, however odd, is answered

    // A length far above a frame's capacity ends that connection only.
    ASSERT_TRUE(game->send_raw(std::string("\xFF\xFF\xFF\xFF", 4)));
    EXPECT_TRUE(game->wait_closed());
    EXPECT_EQ(run("wait disconnect"), "");
    EXPECT_TRUE(logged("connection 1 broke or sent a frame of an invalid length; closed"));

    auto next = connect_game();
    ASSERT_EQ(run("add MOBILE Alice"), "");
    EXPECT_EQ(next->next()["data"]["client"].size(), 1u);
}

// A frame as the game puts it on the wire: the 4-byte big-endian length,
// then the payload.
std::string framed(const std::string &payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    return bytes + payload;
}

std::size_t count_lines(const std::vector<std::string> &lines, const std::string &start)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.compare(0, start.size(), start) == 0;
    }));
}

// A game that sends a burst and leaves at once, without reading what the
// host sent it: its socket is reset, the host's answer to its first message
// fails, and yet every message it sent is read and printed.
TEST_F(PirkHostRun, EverythingAGameSentIsReadAfterAWriteToItFails)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    pirk_test::raw::SocketLibrary library;
    long long game = -1;
    ASSERT_NO_FATAL_FAILURE(connect_raw_game(game));
    constexpr int burst = 300;
    std::string bytes;
    for (int i = 0; i < burst; ++i)
        bytes += framed(message_to(R"("clientId":"a",)"));
    ASSERT_TRUE(pirk_test::raw::send_all(game, bytes.data(), bytes.size()));
    pirk_test::raw::close(game);  // the client list the host sent is unread

    EXPECT_EQ(run("wait disconnect"), "");
    EXPECT_EQ(run("wait messages " + std::to_string(burst)), "");
    EXPECT_EQ(count_lines(log.texts(), "<- message #1 to a"), static_cast<std::size_t>(burst));
}

// At stop, every frame still queued reaches a game that reads, however late.
// The queue to the game never holds more than its bound: a command that would
// pass it waits until the game has taken enough.
TEST_F(PirkHostRun, ASlowGameGetsEveryFrameWhileTheQueueStaysBounded)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    pirk_test::raw::SocketLibrary library;
    long long handle = -1;
    ASSERT_NO_FATAL_FAILURE(connect_raw_game(handle));

    // Far more than the queue and the sockets' buffers hold together.
    const std::string text(8000, 'x');
    constexpr int sends = 1200;
    std::string failure;
    std::thread sender([&] {
        const pirk_host::Command send = command("send a string " + text);
        for (int i = 0; i < sends && failure.empty(); ++i)
            failure = host.execute(send);
    });
    // The game reads nothing until the queue is full.
    wait_until_queue_full(text.size());
    EXPECT_LE(host.largest_queue(), pirk_host::Host::queue_limit);

    pirk_test::FramedPeer game(handle);
    sender.join();
    EXPECT_EQ(failure, "");
    // What is still queued is written before the host stops.
    EXPECT_EQ(host.stop(), 0u);
    EXPECT_LE(host.largest_queue(), pirk_host::Host::queue_limit);
    std::string frame;
    int messages = 0;
    while (game.next_frame(frame, std::chrono::milliseconds(2000)))
        messages += json::parse(frame, nullptr, false)["type"] == "message";
    EXPECT_EQ(messages, sends);
}

// A game that stops reading: a send that finds the queue full waits, then
// fails clearly once the game has taken nothing within the deadline, and the
// frames it never took are counted, not claimed.
TEST_F(PirkHostRun, AGameThatStopsReadingFailsTheSendAndItsLostFramesAreCounted)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    pirk_test::raw::SocketLibrary library;
    long long game = -1;
    ASSERT_NO_FATAL_FAILURE(connect_raw_game(game));
    const pirk_host::Command send = command("send a string " + std::string(8000, 'x'));
    std::string failure;
    for (int i = 0; i < 100000 && failure.empty(); ++i)
        failure = host.execute(send);
    // Whichever gives up first: the command waiting for room, or the writer
    // waiting for the game to take a frame.
    EXPECT_TRUE(failure == "the game took too little for 5 s: 1024 KiB of frames still wait for "
                           "it; nothing sent" ||
                failure == "the connection to the game ended while the frame waited for room: "
                           "nothing sent")
        << failure;
    EXPECT_LE(host.largest_queue(), pirk_host::Host::queue_limit);
    EXPECT_TRUE(logged("the connection broke while sending to the game (connection 1): "));
    EXPECT_TRUE(logged(" frames never reached it"));
    EXPECT_FALSE(host.game_connected());
    pirk_test::raw::close(game);
}

// At stop, a game that has not read for a while: every frame a command
// queued is either written or counted as never reached, none claimed and
// lost in between.
TEST_F(PirkHostRun, AtStopEveryQueuedFrameIsWrittenOrCounted)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    pirk_test::raw::SocketLibrary library;
    long long handle = -1;
    ASSERT_NO_FATAL_FAILURE(connect_raw_game(handle));
    const std::string text(8000, 'x');
    int queued = 0;
    std::thread sender([&] {
        const pirk_host::Command send = command("send a string " + text);
        while (host.execute(send).empty())
            ++queued;
    });
    // Until a send has found the queue full.
    wait_until_queue_full(text.size());
    const std::size_t lost = host.stop();
    sender.join();
    if (lost > 0) {
        EXPECT_TRUE(logged(" never reached it"));
    }

    // What the game reads now is everything that was written.
    pirk_test::FramedPeer game(handle);
    std::string frame;
    int messages = 0;
    while (game.next_frame(frame, std::chrono::milliseconds(2000)))
        messages += json::parse(frame, nullptr, false)["type"] == "message";
    EXPECT_EQ(static_cast<std::size_t>(messages) + lost, static_cast<std::size_t>(queued))
        << lost << " counted as lost";
}

// What the game sets is kept for the page within bounds: names per client and
// bytes in all. Past them a variable is printed but not kept, and said once.
TEST_F(PirkHostRun, VariablesKeptPerClientAreBounded)
{
    ASSERT_EQ(run("add MOBILE Alice a"), "");
    auto game = connect_game();
    auto variable = [](const std::string &client, std::size_t n, std::size_t size) {
        json data = {{"name", "v" + std::to_string(n)}, {"value", std::string(size, 'x')}};
        if (!client.empty())
            data["clientId"] = client;
        return json{{"type", "variable"}, {"data", data}}.dump();
    };
    const std::size_t many = pirk_host::Host::variables_per_client + 5;
    for (std::size_t i = 0; i < many; ++i)
        ASSERT_TRUE(game->send(variable("a", i, 1)));
    ASSERT_EQ(run("wait frames " + std::to_string(many + 1)), "");  // and the game's "connect"
    json state = host.snapshot();
    EXPECT_EQ(state["clients"][0]["variables"].size(), pirk_host::Host::variables_per_client);
    EXPECT_TRUE(logged("variable \"v1000\" for a is not kept, nor any more like it: a client keeps "
                       "at most 1000 variables"));
    EXPECT_EQ(count_lines(log.texts(), "variable \"v10"), 1u);
    // One already kept still changes.
    ASSERT_TRUE(game->send(variable("a", 7, 3)));
    ASSERT_EQ(run("wait frames 1"), "");
    EXPECT_EQ(host.snapshot()["clients"][0]["variables"]["v7"], "xxx");

    // Large values for the whole session fill the bytes kept in all.
    const std::size_t big = 15000;
    const std::size_t count = pirk_host::Host::variable_bytes_limit / big + 2;
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(game->send(variable("", i, big)));
    ASSERT_EQ(run("wait frames " + std::to_string(count)), "");
    state = host.snapshot();
    EXPECT_LT(state["session"]["variables"].size(), count);
    EXPECT_GE(state["session"]["variables"].size(), count - 3);
    EXPECT_TRUE(logged("for all is not kept, nor any more like it: the variables kept take at most "
                       "1024 KiB in all"));
}

// JSON nested deeper than the bound is refused before it is parsed (a
// recursive parser would run out of stack); the game's connection lives on.
TEST_F(PirkHostRun, DeeplyNestedJsonIsRefusedUnparsed)
{
    auto game = connect_game();
    struct Case {
        std::size_t depth;
        const char *printed;
    };
    const Case cases[] = {
        {pirk_host::max_json_depth, "<- a message without a type: [[[["},
        {pirk_host::max_json_depth + 1, "<- a frame of JSON nested deeper than 256 levels (514 bytes)"},
        {8000, "<- a frame of JSON nested deeper than 256 levels (16000 bytes)"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(game->send(std::string(c.depth, '[') + std::string(c.depth, ']')));
        ASSERT_EQ(run("wait frames 1"), "");
        EXPECT_TRUE(logged(c.printed)) << c.depth;
    }
    // Brackets inside strings do not count.
    ASSERT_TRUE(game->send(R"({"type":"variable","data":{"name":"n","value":")" + std::string(300, '[') +
                           R"("}})"));
    ASSERT_EQ(run("wait frames 1"), "");
    EXPECT_TRUE(logged("<- variable \"n\" for all = \"[[["));
    EXPECT_TRUE(host.game_connected());
}

}  // namespace
