#include "host.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_log.h"
#include "fake_game.h"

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
    EXPECT_TRUE(logged("a new connection replaces connection 1"));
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

}  // namespace
