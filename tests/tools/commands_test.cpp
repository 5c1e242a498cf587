#include "commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "clients.h"

namespace {

using pirk_host::Command;
using pirk_host::CommandKind;
using pirk_host::parse_command;
using pirk_host::ReplyMode;

Command parsed(const std::string &line)
{
    pirk_host::ParseResult result = parse_command(line);
    EXPECT_TRUE(result.error.empty()) << line << ": " << result.error;
    EXPECT_TRUE(result.command.has_value()) << line;
    return result.command.value_or(Command{});
}

TEST(PirkHostCommands, WellFormedLinesGiveTheirFields)
{
    Command add = parsed("add mobile \"Alice's \\\"phone\\\"\" phone-1  # a comment");
    EXPECT_EQ(add.kind, CommandKind::add_client);
    EXPECT_EQ(add.type, "MOBILE");  // any case in, the wire name out
    EXPECT_EQ(add.name, "Alice's \"phone\"");
    EXPECT_EQ(add.client, "phone-1");

    Command anonymous = parsed("add TV Telly");
    EXPECT_EQ(anonymous.client, "");

    Command connected = parsed("set c1 connected off");
    EXPECT_EQ(connected.kind, CommandKind::set_connected);
    EXPECT_FALSE(connected.value);
    EXPECT_TRUE(parsed("set c1 interactive ON").value);
    EXPECT_EQ(parsed("set c1 visibility out_of_focus").visibility, "OUT_OF_FOCUS");

    Command controller = parsed("controller add c1 gamepad \"Pad one\" 4294967295");
    EXPECT_EQ(controller.kind, CommandKind::add_controller);
    EXPECT_EQ(controller.type, "GAMEPAD");
    EXPECT_EQ(controller.name, "Pad one");
    EXPECT_EQ(controller.index, 4294967295u);
    Command rename = parsed("controller rename c1 2 \"\"");
    EXPECT_EQ(rename.kind, CommandKind::rename_controller);
    EXPECT_EQ(rename.index, 2u);
    EXPECT_EQ(rename.name, "");

    Command send = parsed("send c1 BYTES \"tab\\there # not a comment\"");
    EXPECT_EQ(send.kind, CommandKind::send_message);
    EXPECT_EQ(send.type, "bytes");
    EXPECT_EQ(send.text, "tab\there # not a comment");
    EXPECT_EQ(parsed("send c1 string \"h\xC3\xA9\"").text, "h\xC3\xA9");

    EXPECT_TRUE(parsed("ack delivered").value);
    Command ack = parsed("ack timeout");
    EXPECT_FALSE(ack.value);
    EXPECT_EQ(ack.error_code, "TIMEOUT");
    EXPECT_EQ(parsed("failed REQUEST_INVALID").error_code, "REQUEST_INVALID");

    EXPECT_EQ(Command{}.reply, ReplyMode::automatic);  // the host starts answering as a real one
    EXPECT_EQ(parsed("reply auto").reply, ReplyMode::automatic);
    EXPECT_EQ(parsed("reply none").reply, ReplyMode::none);
    EXPECT_EQ(parsed("reply delivered").reply, ReplyMode::delivered);
    Command reply = parsed("reply SEND_ERROR");
    EXPECT_EQ(reply.reply, ReplyMode::error_code);
    EXPECT_EQ(reply.error_code, "SEND_ERROR");

    Command pause = parsed("wait 250");
    EXPECT_EQ(pause.kind, CommandKind::wait_time);
    EXPECT_EQ(pause.count, 250u);
    Command connect = parsed("wait connect");
    EXPECT_EQ(connect.kind, CommandKind::wait_connect);
    EXPECT_EQ(connect.timeout_ms, pirk_host::default_wait_timeout_ms);
    EXPECT_EQ(parsed("wait disconnect 20").timeout_ms, 20u);
    Command messages = parsed("wait messages 3 500");
    EXPECT_EQ(messages.kind, CommandKind::wait_messages);
    EXPECT_EQ(messages.count, 3u);
    EXPECT_EQ(messages.timeout_ms, 500u);

    EXPECT_EQ(parsed("drop").kind, CommandKind::drop);
    EXPECT_EQ(parsed("QUIT").kind, CommandKind::quit);
    EXPECT_EQ(parsed("list").kind, CommandKind::list);
}

TEST(PirkHostCommands, BlankAndCommentLinesAreNoCommand)
{
    for (const char *line : {"", "   \t", "# only a comment", "   # indented comment"}) {
        pirk_host::ParseResult result = parse_command(line);
        EXPECT_TRUE(result.error.empty()) << line;
        EXPECT_FALSE(result.command.has_value()) << line;
    }
}

TEST(PirkHostCommands, MalformedLinesSayWhatIsWrong)
{
    struct Case {
        const char *line;
        const char *error;
    };
    const Case cases[] = {
        {"jump", "unknown command 'jump'"},
        {"add", "missing client type"},
        {"add PHONE Alice", "unknown client type 'PHONE'"},
        {"add MOBILE", "missing client name"},
        {"add MOBILE Alice a1 extra", "unexpected 'extra'"},
        {"add MOBILE \"Alice", "unterminated quote"},
        {"add MOBILE \"Al\"ice", "a closing quote must end its word"},
        {"add MOBILE Al\"ice\"", "a quote may only start a word"},
        {"add MOBILE \"A\\qB\"", "unknown escape \\q"},
        // The byte is counted in the line as typed, escapes and all.
        {"add MOBILE \"\xFF\"", "invalid UTF-8 at byte 13 of the line"},
        {"add MOBILE \"\\t\\\"\xC3\"", "invalid UTF-8 at byte 17 of the line"},
        {"add MOBILE ab\xED\xA0\x80", "invalid UTF-8 at byte 14 of the line"},  // a UTF-16 surrogate
        {"add MOBILE \"\xC0\xAF\"", "invalid UTF-8 at byte 13 of the line"},    // an overlong form
        {"remove", "missing client id"},
        {"set c1 happy on", "unknown property 'happy'"},
        {"set c1 connected maybe", "expected on or off for connected"},
        {"set c1 connected yes", "expected on or off for connected, not 'yes'"},
        {"set c1 interactive false", "expected on or off for interactive, not 'false'"},
        {"set c1 visibility HIDDEN", "unknown visibility 'HIDDEN'"},
        {"controller add c1 JOYSTICK pad 0", "unknown controller type 'JOYSTICK'"},
        {"controller add c1 GAMEPAD pad", "missing controller index"},
        {"controller add c1 GAMEPAD pad -1", "expected a number for controller index"},
        {"controller add c1 GAMEPAD pad 4294967296", "above the limit"},
        {"controller move c1 0", "unknown controller action 'move'"},
        {"controller rename c1 0", "missing controller name"},
        {"send c1 text hello", "unknown message kind 'text'"},
        {"send c1 string", "missing message text"},
        {"send c1 string hello there", "unexpected 'there'"},
        {"ack", "missing delivered or an error code"},
        {"ack REQUEST_INVALID", "unknown messageAck answer 'REQUEST_INVALID'"},
        {"failed TIMEOUT", "unknown error code 'TIMEOUT'"},
        {"reply sometimes", "unknown reply 'sometimes'"},
        {"drop now", "unexpected 'now'"},
        {"wait", "missing milliseconds"},
        {"wait soon", "expected a number for milliseconds"},
        {"wait 1.5", "expected a number for milliseconds"},
        {"wait 3600001", "above the limit"},
        {"wait 99999999999999999999", "expected a number for milliseconds"},
        {"wait messages", "missing message count"},
        {"wait messages 0", "at least 1"},
        {"wait connect forever", "expected a number for timeout"},
    };
    for (const Case &c : cases) {
        pirk_host::ParseResult result = parse_command(c.line);
        EXPECT_FALSE(result.command.has_value()) << c.line;
        EXPECT_NE(result.error.find(c.error), std::string::npos)
            << c.line << " gave: " << result.error;
    }
}

TEST(PirkHostScenario, AMalformedLineIsNamedByItsNumberAndNothingIsKept)
{
    std::istringstream text("# demo\n\nadd MOBILE Alice a1\r\nset a1 connected sideways\nlist\n");
    std::vector<pirk_host::ScenarioLine> lines;
    pirk_host::ScenarioFault fault;
    EXPECT_FALSE(pirk_host::parse_scenario(text, lines, fault));
    EXPECT_EQ(fault.line, 4);
    EXPECT_EQ(fault.message, "expected on or off for connected, not 'sideways'");
    EXPECT_TRUE(lines.empty());
}

TEST(PirkHostScenario, CommandsKeepTheirLineNumbers)
{
    std::istringstream text("wait connect\n# comment\n\nadd MOBILE Alice a1\r\n");
    std::vector<pirk_host::ScenarioLine> lines;
    pirk_host::ScenarioFault fault;
    ASSERT_TRUE(pirk_host::parse_scenario(text, lines, fault)) << fault.message;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, 1);
    EXPECT_EQ(lines[1].line, 4);
    EXPECT_EQ(lines[1].text, "add MOBILE Alice a1");  // the Windows line end is dropped
}

// A scenario is played against the client model before it runs, so that a
// command that cannot apply is found before anything is sent.
TEST(PirkHostScenario, ACommandThatCannotApplyIsFoundBeforeTheRun)
{
    struct Case {
        const char *scenario;
        int line;           // 0: the scenario is valid
        const char *error;
    };
    const std::string long_text(17000, 'x');
    const std::string too_long = "add MOBILE A a\nsend a string \"" + long_text + "\"\n";
    const Case cases[] = {
        {"add MOBILE A a\nadd TV B b\nremove a\nset b connected off\n", 0, ""},
        {"add MOBILE A\nremove client-1\n", 0, ""},  // pirk-host numbers the ids it picks
        {"add MOBILE A a\nquit\n# only comments after quit\n\n", 0, ""},
        {"add MOBILE A a\nremove a\nset a connected on\n", 3, "no client with the id 'a'"},
        {"add MOBILE A a\nadd TV B a\n", 2, "a client with the id 'a' is already there"},
        {"send ghost string hi\n", 1, "no client with the id 'ghost'"},
        {"add MOBILE A a\ncontroller add a GAMEPAD p 0\ncontroller add a MOUSE m 0\n", 3,
         "client 'a' already has a controller with index 0"},
        {"add MOBILE A a\ncontroller remove a 1\n", 2, "client 'a' has no controller with index 1"},
        {"add MOBILE A a\ncontroller rename a 0 x\n", 2, "client 'a' has no controller with index 0"},
        {too_long.c_str(), 2,
         "the message is longer than a frame can carry (at most 16384 bytes)"},
        // Lines after quit would never run; even one that could not apply is
        // reported as such.
        {"add MOBILE A a\nquit\n\nremove a\n", 4,
         "this command never runs: the scenario quits on line 2"},
        {"quit\nremove ghost\n", 2, "this command never runs: the scenario quits on line 1"},
    };
    for (const Case &c : cases) {
        std::istringstream text(c.scenario);
        std::vector<pirk_host::ScenarioLine> lines;
        pirk_host::ScenarioFault fault;
        ASSERT_TRUE(pirk_host::parse_scenario(text, lines, fault)) << fault.message;
        bool valid = pirk_host::check_scenario(lines, fault);
        if (c.line == 0) {
            EXPECT_TRUE(valid) << c.scenario << ": " << fault.message;
        } else {
            EXPECT_FALSE(valid) << c.scenario;
            EXPECT_EQ(fault.line, c.line) << c.scenario;
            EXPECT_EQ(fault.message, c.error) << c.scenario;
        }
    }
}

}  // namespace
