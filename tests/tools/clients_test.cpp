#include "clients.h"

#include <gtest/gtest.h>

#include "protocol.h"

namespace {

using nlohmann::json;
using pirk_host::ClientModel;
using pirk_host::Command;
using pirk_host::parse_command;

Command command(const std::string &line)
{
    return parse_command(line).command.value_or(Command{});
}

TEST(PirkHostClients, TheClientListCarriesEveryClientWithStateAndControllers)
{
    ClientModel model;
    for (const char *line :
         {"add MOBILE \"Alice\" phone-1", "add TV Telly", "set phone-1 visibility NOT_VISIBLE",
          "set phone-1 interactive off", "controller add phone-1 GAMEPAD Pad 3",
          "controller add phone-1 KEYBOARD Keys 1", "controller rename phone-1 3 \"Big pad\""})
        ASSERT_EQ(model.apply(command(line)), "") << line;

    json expected = json::parse(R"({"type":"clientList","data":{"client":[
        {"clientId":"phone-1","type":"MOBILE","friendlyName":"Alice",
         "state":{"connected":true,"interactive":false,"visibility":"NOT_VISIBLE"},
         "controller":[{"controllerType":"GAMEPAD","friendlyName":"Big pad","deviceIndex":3},
                       {"controllerType":"KEYBOARD","friendlyName":"Keys","deviceIndex":1}]},
        {"clientId":"client-1","type":"TV","friendlyName":"Telly",
         "state":{"connected":true,"interactive":true,"visibility":"VISIBLE"},
         "controller":[]}]}})");
    EXPECT_EQ(model.client_list(), expected);

    ASSERT_EQ(model.apply(command("controller remove phone-1 3")), "");
    ASSERT_EQ(model.apply(command("remove client-1")), "");
    const json clients = model.client_list()["data"]["client"];
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["controller"].size(), 1u);
    EXPECT_EQ(clients[0]["controller"][0]["deviceIndex"], 1);
}

TEST(PirkHostClients, AFailedCommandChangesNothing)
{
    ClientModel model;
    ASSERT_EQ(model.apply(command("add WEB Page w")), "");
    const json before = model.client_list();
    EXPECT_NE(model.apply(command("add WEB Other w")), "");
    EXPECT_NE(model.apply(command("controller remove w 0")), "");
    EXPECT_NE(model.apply(command("set nobody connected off")), "");
    EXPECT_EQ(model.client_list(), before);
}

TEST(PirkHostClients, PickedIdsSkipIdsInUse)
{
    ClientModel model;
    std::string id;
    ASSERT_EQ(model.apply(command("add MOBILE A client-1")), "");
    ASSERT_EQ(model.apply(command("add MOBILE B"), &id), "");
    EXPECT_EQ(id, "client-2");
}

TEST(PirkHostClients, AClientListTooLongForAFrameIsRefused)
{
    ClientModel model;
    const std::string name(4000, 'n');
    std::string error;
    for (int i = 0; i < 10 && error.empty(); ++i)
        error = model.apply(command("add MOBILE \"" + name + "\""));
    EXPECT_EQ(error, "the client list would be longer than a frame can carry (at most 16384 bytes)");
    EXPECT_TRUE(pirk_host::fits_in_frame(model.client_list()));
}

// Whatever the game sends becomes one readable line and never an exception.
TEST(PirkHostProtocol, TheGamesMessagesReadAsOneLineEach)
{
    struct Case {
        std::string frame;
        const char *line;
        bool application_message;
    };
    const Case cases[] = {
        {R"({"data":{"webRoot":"http://x/"},"type":"connect"})", "connect, web root \"http://x/\"", false},
        {R"({"data":{},"type":"connect"})", "connect, web root (missing)", false},
        {R"({"data":{"clientId":"a","name":"controllerLayout","value":"{\"k\":1}"},"type":"variable"})",
         "layout for a: \"{\\\"k\\\":1}\"", false},
        {R"({"data":{"name":"controllerLayout","value":"L"},"type":"variable"})", "layout for all: \"L\"", false},
        {R"({"data":{"name":"score","value":"10"},"type":"variable"})", "variable \"score\" for all = \"10\"", false},
        {R"({"data":{"clientId":"a","data":"hi\n","messageId":7,"type":"bytes"},"type":"message"})",
         "message #7 to a (bytes): \"hi\\n\"", true},
        {R"({"data":{"clientId":5},"type":"message"})",
         "message #(missing) to (bad clientId 5) ((missing)): (missing)", true},
        {R"({"type":"message"})", "message #(missing) to all ((missing)): (missing)", true},
        {R"({"data":{},"type":"dance"})", "a message of unknown type \"dance\": {\"data\":{},\"type\":\"dance\"}", false},
        {"[1,2]", "a message without a type: [1,2]", false},
        {R"({"type":3})", "a message without a type: {\"type\":3}", false},
        {"{\"type\":", "a frame that is not JSON (8 bytes): \"{\\\"type\\\":\"", false},
        {"\xFF\xFE", "a frame that is not JSON (2 bytes): \"\xEF\xBF\xBD\xEF\xBF\xBD\"", false},
        {std::string("\0x", 2), "a frame that is not JSON (2 bytes): \"\\u0000x\"", false},
    };
    for (const Case &c : cases) {
        pirk_host::GameMessage message = pirk_host::read_game_message(c.frame.data(), c.frame.size());
        EXPECT_EQ(message.description, c.line) << c.frame;
        EXPECT_EQ(message.is_application_message, c.application_message) << c.frame;
    }
}

TEST(PirkHostProtocol, TheHostsMessagesHaveTheirWireFields)
{
    EXPECT_EQ(pirk_host::serialise(pirk_host::message_from_client("a", "bytes", "AQI=")),
              R"({"data":{"clientId":"a","data":"AQI=","type":"bytes"},"type":"message"})");
    EXPECT_EQ(pirk_host::serialise(pirk_host::message_ack(true, "")),
              R"({"data":{"delivered":true},"type":"messageAck"})");
    EXPECT_EQ(pirk_host::serialise(pirk_host::message_ack(false, "TIMEOUT")),
              R"({"data":{"delivered":false,"errorCode":"TIMEOUT"},"type":"messageAck"})");
    EXPECT_EQ(pirk_host::serialise(pirk_host::failed("REQUEST_INVALID")),
              R"({"data":{"errorCode":"REQUEST_INVALID"},"type":"failed"})");
}

}  // namespace
