// The checks of a scenario on what the game sends, their patterns, the
// recorder that writes a session as a scenario and the JUnit report.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients.h"
#include "commands.h"
#include "event_log.h"
#include "fake_game.h"
#include "host.h"
#include "junit.h"
#include "pattern.h"
#include "recorder.h"
#include "runner.h"

namespace {

using nlohmann::json;
using pirk_host::Command;
using pirk_host::CommandKind;
using pirk_test::FakeGame;

Command command(const std::string &line)
{
    pirk_host::ParseResult result = pirk_host::parse_command(line);
    EXPECT_TRUE(result.command.has_value()) << line << ": " << result.error;
    return result.command.value_or(Command{});
}

std::string variable(const std::string &client, const std::string &name, const std::string &value)
{
    json data = {{"name", name}, {"value", value}};
    if (!client.empty())
        data["clientId"] = client;
    return json{{"type", "variable"}, {"data", data}}.dump();
}

std::string message(const std::string &client, const std::string &text, int id = 1)
{
    return json{{"type", "message"},
                {"data", {{"clientId", client}, {"data", text}, {"messageId", id}, {"type", "string"}}}}
        .dump();
}

TEST(PirkHostPattern, MatchesTheWholeTextWithStarsQuestionMarksAndEscapes)
{
    struct Case {
        const char *pattern;
        const char *text;
        bool matches;
    };
    const Case cases[] = {
        {"You said: hi", "You said: hi", true},
        {"You said: hi", "You said: hi!", false},  // whole text, not a part
        {"You said: hi", "you said: hi", false},   // case counts
        {"", "", true},
        {"", "x", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"You said: *", "You said: ", true},
        {"*said*", "You said: hi", true},
        {"*said", "You said: hi", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXcYb", false},
        {"h?llo", "hello", true},
        {"h?llo", "hllo", false},
        {"caf?", "caf\xC3\xA9", true},             // ? is one character, not one byte
        {"caf??", "caf\xC3\xA9", false},
        {"\xF0\x9F\x93\xBA*", "\xF0\x9F\x93\xBA TV", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"\\?", "?", true},
        {"\\?", "x", false},
        {"a\\\\b", "a\\b", true},
        {"**a***", "xxa", true},
        {"{\"layout\":\"gamepad\",*}", "{\"layout\":\"gamepad\",\"buttons\":[]}", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pirk_host::pattern_error(c.pattern), "") << c.pattern;
        EXPECT_EQ(pirk_host::pattern_matches(c.pattern, c.text), c.matches)
            << "'" << c.pattern << "' against '" << c.text << "'";
    }
}

TEST(PirkHostPattern, ALiteralPatternMatchesItsTextAlone)
{
    for (const std::string text : {"plain", "a*b?c\\d", "***", "\\", "?", "caf\xC3\xA9 *"}) {
        const std::string pattern = pirk_host::literal_pattern(text);
        EXPECT_EQ(pirk_host::pattern_error(pattern), "") << pattern;
        EXPECT_TRUE(pirk_host::pattern_matches(pattern, text)) << pattern;
        EXPECT_FALSE(pirk_host::pattern_matches(pattern, text + "x")) << pattern;
        EXPECT_FALSE(pirk_host::pattern_matches(pattern, "x" + text)) << pattern;
    }
}

// The cases that make a backtracking matcher take exponential time, at the
// sizes a frame and a line allow.
TEST(PirkHostPattern, LongPatternsAgainstLongTextsAreAnswered)
{
    std::string pattern;
    for (int i = 0; i < 2000; ++i)
        pattern += "*a";
    pattern += "*b";
    const std::string text(16000, 'a');
    EXPECT_FALSE(pirk_host::pattern_matches(pattern, text));
    EXPECT_TRUE(pirk_host::pattern_matches(pattern, text + "b"));
    const std::string literal = pirk_host::literal_pattern(std::string(16000, '*'));
    EXPECT_TRUE(pirk_host::pattern_matches(literal, std::string(16000, '*')));
    EXPECT_FALSE(pirk_host::pattern_matches(literal, std::string(15999, '*') + "x"));
}

TEST(PirkHostPattern, ABackslashBeforeAnythingElseIsRefused)
{
    for (const char *pattern : {"\\", "ab\\", "a\\nb", "\\x41"})
        EXPECT_NE(pirk_host::pattern_error(pattern).find("invalid pattern: a backslash at character"),
                  std::string::npos)
            << pattern;
}

TEST(PirkHostExpectCommands, WellFormedLinesGiveTheirFields)
{
    Command connect = command("expect connect \"http://127.0.0.1:8080/*\"");
    EXPECT_EQ(connect.kind, CommandKind::expect_connect);
    EXPECT_EQ(connect.pattern, "http://127.0.0.1:8080/*");
    EXPECT_EQ(connect.timeout_ms, pirk_host::default_wait_timeout_ms);

    Command variable = command("expect variable phone-1 greeting \"Welcome*\" within 250");
    EXPECT_EQ(variable.kind, CommandKind::expect_variable);
    EXPECT_EQ(variable.client, "phone-1");
    EXPECT_FALSE(variable.to_all);
    EXPECT_EQ(variable.name, "greeting");
    EXPECT_EQ(variable.pattern, "Welcome*");
    EXPECT_EQ(variable.timeout_ms, 250u);

    Command layout = command("expect layout all *");
    EXPECT_EQ(layout.kind, CommandKind::expect_layout);
    EXPECT_TRUE(layout.to_all);
    EXPECT_EQ(layout.client, "");

    Command message = command("expect message p BYTES \"a\\\\*\" WITHIN 5");
    EXPECT_EQ(message.kind, CommandKind::expect_message);
    EXPECT_EQ(message.type, "bytes");
    EXPECT_EQ(message.pattern, "a\\*");  // the word's escape first, then the pattern's
    EXPECT_EQ(message.timeout_ms, 5u);

    Command nothing = command("expect nothing 300");
    EXPECT_EQ(nothing.kind, CommandKind::expect_nothing);
    EXPECT_EQ(nothing.count, 300u);

    Command frames = command("wait frames 3 40");
    EXPECT_EQ(frames.kind, CommandKind::wait_frames);
    EXPECT_EQ(frames.count, 3u);
    EXPECT_EQ(frames.timeout_ms, 40u);

    EXPECT_EQ(command("send p string \"\\x01\\x7f\\x0A\"").text, "\x01\x7f\n");
}

TEST(PirkHostExpectCommands, MalformedLinesSayWhatIsWrong)
{
    struct Case {
        const char *line;
        const char *error;
    };
    const Case cases[] = {
        {"expect", "missing what to expect"},
        {"expect frame p x", "unknown kind 'frame' to expect"},
        {"expect connect", "missing pattern"},
        {"expect connect a\\b", "invalid pattern: a backslash at character 2"},
        {"expect variable p", "missing variable name"},
        {"expect variable p greeting", "missing pattern"},
        {"expect variable p controllerLayout x", "the layout is checked with expect layout"},
        {"expect layout", "missing client id or all"},
        {"expect message p text hi", "unknown message kind 'text'"},
        {"expect message p string", "missing pattern"},
        {"expect message p string hi there", "unexpected 'there' after the pattern"},
        {"expect message p string hi within", "missing within"},
        {"expect message p string hi within soon", "expected a number for within, not 'soon'"},
        {"expect message p string hi within 3600001", "above the limit"},
        {"expect message p string hi within 5 more", "unexpected 'more'"},
        {"expect message p string \"caf\xE9\"", "invalid UTF-8 at byte 29 of the line"},
        {"expect nothing", "missing milliseconds"},
        {"expect nothing 0", "at least 1 ms"},
        {"expect nothing 5 within 6", "unexpected 'within'"},
        {"wait frames", "missing frame count"},
        {"wait frames 0", "the frame count must be at least 1"},
        {"send p string \"\\x8f\"", "\\x in a quoted word needs two hex digits from 00 to 7F"},
        {"send p string \"\\x4\"", "\\x in a quoted word needs two hex digits"},
    };
    for (const Case &c : cases) {
        pirk_host::ParseResult result = pirk_host::parse_command(c.line);
        EXPECT_FALSE(result.command.has_value()) << c.line;
        EXPECT_NE(result.error.find(c.error), std::string::npos) << c.line << " gave: " << result.error;
    }
}

TEST(PirkHostExpectCommands, AScenarioLineLongerThanTheLimitIsRefused)
{
    const std::string fits = "send p string \"" + std::string(pirk_host::max_line_length - 16, 'x') + "\"";
    ASSERT_EQ(fits.size(), pirk_host::max_line_length);
    std::istringstream text("add MOBILE P p\n" + fits + "\n" + fits + "x\n");
    std::vector<pirk_host::ScenarioLine> lines;
    pirk_host::ScenarioFault fault;
    EXPECT_FALSE(pirk_host::parse_scenario(text, lines, fault));
    EXPECT_EQ(fault.line, 3);
    EXPECT_EQ(fault.message, "the line is longer than 65536 bytes");
}

// What the recorder writes must read back as the command it wrote, whatever
// the texts hold.
TEST(PirkHostExpectCommands, EveryCommandLineReadsBackAsItsCommand)
{
    const std::string texts[] = {"plain", "", "two words", "#hash", "a#b", "quote \" inside",
                                 "back\\slash", "tab\tline\nend", std::string("nul\0x01\x1f\x7f", 9),
                                 "caf\xC3\xA9 \xF0\x9F\x93\xBA", "\"", "all"};
    for (const std::string &text : texts) {
        const std::vector<std::string> lines = {
            "add MOBILE " + pirk_host::scenario_word(text) + " " + pirk_host::scenario_word(text + "-id"),
            "send " + pirk_host::scenario_word(text + "x") + " bytes " + pirk_host::scenario_word(text),
            "controller rename c 7 " + pirk_host::scenario_word(text),
            "expect variable " + pirk_host::scenario_word("c" + text) + " " + pirk_host::scenario_word(text) +
                " " + pirk_host::scenario_word(pirk_host::literal_pattern(text)) + " within 20",
            "expect message all string " + pirk_host::scenario_word(pirk_host::literal_pattern(text)),
        };
        for (const std::string &line : lines) {
            const Command first = command(line);
            const std::string written = pirk_host::command_line(first);
            EXPECT_EQ(written.find('\n'), std::string::npos) << written;
            const Command again = command(written);
            EXPECT_EQ(pirk_host::command_line(again), written) << line;
            EXPECT_EQ(again.kind, first.kind) << line;
            EXPECT_EQ(again.client, first.client) << line;
            EXPECT_EQ(again.to_all, first.to_all) << line;
            EXPECT_EQ(again.name, first.name) << line;
            EXPECT_EQ(again.text, first.text) << line;
            EXPECT_EQ(again.pattern, first.pattern) << line;
            EXPECT_EQ(again.timeout_ms, first.timeout_ms) << line;
        }
    }
    for (const char *line : {"set a connected off", "set a interactive on", "set a visibility NOT_VISIBLE",
                             "controller add a GAMEPAD \"Pad one\" 4294967295", "controller remove a 3",
                             "remove a", "ack delivered", "ack TIMEOUT", "failed REQUEST_INVALID",
                             "reply auto", "reply none", "reply delivered", "reply SEND_ERROR", "drop",
                             "wait 250", "wait connect", "wait disconnect 20", "wait messages 2",
                             "wait frames 3 40", "expect connect \"*\"", "expect layout all \"{*}\" within 7",
                             "expect nothing 300"})
        EXPECT_EQ(pirk_host::command_line(command(line)), line);
}

// A game on the fake connection that reads what the host sends on a thread
// of its own and answers as `react` says.
class ScriptedGame {
public:
    using React = std::function<void(FakeGame &game, const json &frame)>;

    ScriptedGame(int port, React react_) : game(port), react(std::move(react_))
    {
        reader = std::thread([this] {
            while (!stopping) {
                const json frame = game.next(std::chrono::milliseconds(50));
                if (!frame.is_null())
                    react(game, frame);
                else if (game.closed_now())
                    return;
            }
        });
    }
    ~ScriptedGame()
    {
        stopping = true;
        reader.join();
    }

    FakeGame game;

private:
    React react;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

// The frames a game sends when a phone asks it to "flood": every kind, a
// frame that is not JSON, and the largest texts a frame carries, full of
// what the scenario language and the patterns must escape.
std::vector<std::string> flood(const std::string &client, int count, int changed = -1)
{
    std::vector<std::string> frames;
    std::string mixed;
    for (int i = 0; i < 1300; ++i)
        mixed += "*?\\\"\x01";
    frames.push_back(variable(client, "big", mixed));
    frames.push_back(variable(client, "stars", std::string(16300, '*')));
    frames.push_back(R"({"type":"variable","data":{"clientId":7,"name":"odd","value":"v"}})");
    frames.push_back("not json at all");
    frames.push_back(R"({"type":"mystery","data":{}})");
    for (int i = 0; frames.size() < static_cast<std::size_t>(count); ++i) {
        const std::string value = std::to_string(i) + (i == changed ? " changed" : "");
        switch (i % 4) {
        case 0: frames.push_back(variable(client, "n", value)); break;
        case 1: frames.push_back(message(client, "tick " + value, i)); break;
        case 2: frames.push_back(variable(client, "controllerLayout", "{\"page\":" + value + "}")); break;
        default: frames.push_back(variable("", "round", value)); break;
        }
    }
    return frames;
}

// Like the sample game: it gives each new client a layout and a greeting,
// and answers every message with `answer` and the text; a message "flood"
// gets the frames of flood() instead, one of them changed if `changed` says.
ScriptedGame::React sample_like(const std::string &answer = "You said: ", int changed = -1)
{
    auto known = std::make_shared<std::vector<std::string>>();
    return [known, answer, changed](FakeGame &game, const json &frame) {
        if (frame["type"] == "clientList") {
            for (const json &client : frame["data"]["client"]) {
                const std::string id = client["clientId"];
                if (std::find(known->begin(), known->end(), id) != known->end())
                    continue;
                known->push_back(id);
                game.send(variable(id, "controllerLayout", "{\"layout\":\"gamepad\"}"));
                game.send(variable(id, "greeting", "Welcome, " + client["friendlyName"].get<std::string>() + "!"));
            }
        } else if (frame["type"] == "message") {
            const std::string id = frame["data"]["clientId"];
            const std::string text = frame["data"]["data"];
            if (text == "flood") {
                for (const std::string &f : flood(id, 10000, changed))
                    ASSERT_TRUE(game.send(f));
            } else {
                game.send(message(id, answer + text));
            }
        }
    };
}

class PirkHostChecks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.listen(0)); }

    std::string run(const std::string &line) { return host.execute(command(line)); }

    std::unique_ptr<FakeGame> connect_game()
    {
        auto game = std::make_unique<FakeGame>(host.port());
        EXPECT_TRUE(game->announce("http://127.0.0.1:8080/game/"));
        EXPECT_EQ(run("wait connect"), "");
        EXPECT_EQ(game->next()["type"], "clientList");
        return game;
    }

    // Parses, checks and plays a scenario as pirk-host does.
    pirk_host::ScenarioRun play(const std::string &scenario, const std::string &path = "test.pirk")
    {
        std::istringstream text(scenario);
        std::vector<pirk_host::ScenarioLine> lines;
        pirk_host::ScenarioFault fault;
        EXPECT_TRUE(pirk_host::parse_scenario(text, lines, fault)) << fault.line << ": " << fault.message;
        EXPECT_TRUE(pirk_host::check_scenario(lines, fault)) << fault.line << ": " << fault.message;
        host.set_check_refusals(true);
        return pirk_host::run_scenario(host, path, lines, [this](const std::string &line) { log.add(line); });
    }

    pirk_test::EventLog log;
    pirk_host::Host host{[this](const std::string &line) { log.add(line); }};
};

// Each expect looks at the frames of its kind since the previous expect of
// that kind, in order, and passes those that do not match for good.
TEST_F(PirkHostChecks, AnExpectTakesTheNextMatchingFrameOfItsKind)
{
    auto game = connect_game();
    ASSERT_TRUE(game->send(variable("a", "x", "1")));
    ASSERT_TRUE(game->send(variable("a", "y", "2")));
    ASSERT_TRUE(game->send(message("a", "m1")));
    ASSERT_TRUE(game->send(variable("a", "x", "3")));
    ASSERT_TRUE(game->send(variable("", "round", "1")));
    ASSERT_TRUE(game->send(variable("a", "controllerLayout", "L")));

    EXPECT_EQ(run("expect connect \"http://127.0.0.1:8080/*\""), "");
    EXPECT_EQ(run("expect variable a x 3"), "");  // passes x=1 and y=2 by
    EXPECT_EQ(run("expect variable a y 2 within 20"),
              "expected variable \"y\" for a = \"2\", got variable \"round\" for all = \"1\"");
    EXPECT_EQ(run("expect message a string m?"), "");  // a kind of its own
    EXPECT_EQ(run("expect layout a L"), "");
    EXPECT_EQ(run("expect layout a L within 20"), "expected layout for a: \"L\", got no layout in 20 ms");

    // "all" is a frame that names no client, and an id is that client only.
    ASSERT_TRUE(game->send(variable("b", "round", "2")));
    ASSERT_TRUE(game->send(variable("", "round", "2")));
    EXPECT_EQ(run("expect variable all round 2"), "");
    EXPECT_EQ(run("expect variable b round 2 within 20"), "expected variable \"round\" for b = \"2\", got no "
                                                          "variable in 20 ms");
}

TEST_F(PirkHostChecks, AFailedExpectShowsTheFramesItPassedCutToAReadableLength)
{
    auto game = connect_game();
    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(game->send(message("ghost", "answer " + std::to_string(i), i)));
    ASSERT_TRUE(game->send(message("a", std::string(5000, 'z'), 8)));
    ASSERT_EQ(run("wait messages 8"), "");
    const std::string failure = run("expect message a string \"You said: *\" within 20");
    EXPECT_EQ(failure.find("expected message to a (string): \"You said: *\", got 8 that did not match, the "
                           "last 5: message #4 to ghost (string): \"answer 4\" [answered: not delivered, "
                           "UNKNOWN_CLIENT_ID]; message #5"),
              0u)
        << failure;
    EXPECT_LT(failure.size(), 1500u) << failure;
    EXPECT_NE(failure.find("message #8 to a (string): \"zzzz"), std::string::npos) << failure;
    EXPECT_NE(failure.find("zzz..."), std::string::npos) << failure;  // cut, not 5000 z
}

TEST_F(PirkHostChecks, ExpectNothingPassesOnSilenceAndFailsOnAnyFrame)
{
    auto game = connect_game();
    EXPECT_EQ(run("expect nothing 50"), "");
    // The silence was real: the barrier is the frame that follows the
    // connect, and the only one.
    ASSERT_TRUE(game->send(variable("a", "barrier", "1")));
    EXPECT_EQ(run("wait frames 2"), "");
    EXPECT_EQ(run("expect variable a other x within 1"),
              "expected variable \"other\" for a = \"x\", got variable \"barrier\" for a = \"1\"");

    // A frame while it waits ends it at once. Whether the first one comes
    // before the wait starts is a race, so the game goes on sending until
    // the check has ended.
    std::string failure;
    std::atomic<bool> done{false};
    std::thread check([&] {
        failure = run("expect nothing 10000");
        done = true;
    });
    for (int i = 0; i < 200 && !done; ++i) {
        ASSERT_TRUE(game->send(variable("", "tick", std::to_string(i))));
        for (int k = 0; k < 100 && !done; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check.join();
    EXPECT_EQ(failure.find("expected nothing from the game for 10000 ms, got variable \"tick\" for all = \""), 0u)
        << failure;
}

// A game that greets each new phone with a message of its own and answers a
// phone only once the next client list has come: its answers reach the host
// late, after whatever the host does next.
ScriptedGame::React late_answers()
{
    auto pending = std::make_shared<std::vector<json>>();
    return [pending](FakeGame &game, const json &frame) {
        if (frame["type"] == "clientList") {
            for (const json &answer : *pending)
                game.send(message(answer["data"]["clientId"],
                                  "You said: " + answer["data"]["data"].get<std::string>(), 2));
            pending->clear();
            if (!frame["data"]["client"].empty())
                game.send(message(frame["data"]["client"][0]["clientId"], "Hello, phone", 1));
        } else if (frame["type"] == "message") {
            pending->push_back(frame);
        }
    };
}

// The developer's scenario, against that game: every wait passes, and the
// answer the host refuses because the phone has left fails the run.
TEST_F(PirkHostChecks, AnAnswerThatComesAfterItsClientLeftFailsTheScenario)
{
    auto scripted = std::make_unique<ScriptedGame>(host.port(), late_answers());
    ScriptedGame &game = *scripted;
    ASSERT_TRUE(game.game.announce());
    const pirk_host::ScenarioRun run = play("wait connect\n"
                                            "add MOBILE Phone p\n"
                                            "send p string hi\n"
                                            "wait messages 1\n"
                                            "remove p\n"
                                            "wait disconnect\n",
                                            "answers.pirk");
    EXPECT_FALSE(run.passed);
    EXPECT_EQ(run.line, 6);
    EXPECT_EQ(run.failure, "answers.pirk:6: expected the game's messages to go to connected clients in the "
                           "list, got message #2 to p (string): \"You said: hi\" [answered: not delivered, "
                           "UNKNOWN_CLIENT_ID]");
}

// Written with the check it meant, the scenario fails on the check, which
// shows what the game sent instead.
TEST_F(PirkHostChecks, TheCheckOfTheAnswerShowsWhatCameInstead)
{
    auto scripted = std::make_unique<ScriptedGame>(host.port(), late_answers());
    ScriptedGame &game = *scripted;
    ASSERT_TRUE(game.game.announce());
    const pirk_host::ScenarioRun run = play("wait connect\n"
                                            "add MOBILE Phone p\n"
                                            "send p string hi\n"
                                            "expect message p string \"You said: hi\" within 100\n"
                                            "remove p\n",
                                            "answers.pirk");
    EXPECT_EQ(run.failure, "answers.pirk:4: expected message to p (string): \"You said: hi\", got message "
                           "#1 to p (string): \"Hello, phone\" [answered: delivered]");
}

// Answers that the scenario asked the host to refuse are no fault, nor is a
// refusal outside a scenario.
TEST_F(PirkHostChecks, OnlyRefusalsOfTheAutomaticAnswerInAScenarioAreFaults)
{
    auto scripted = std::make_unique<ScriptedGame>(host.port(), late_answers());
    ScriptedGame &game = *scripted;
    ASSERT_TRUE(game.game.announce());
    const pirk_host::ScenarioRun refused = play("wait connect\n"
                                                "reply UNKNOWN_CLIENT_ID\n"
                                                "add MOBILE Phone p\n"
                                                "send p string hi\n"
                                                "expect message p string \"Hello, phone\"\n"
                                                "remove p\n"
                                                "expect message p string \"You said: hi\"\n");
    EXPECT_TRUE(refused.passed) << refused.failure;
    host.set_check_refusals(false);
    EXPECT_EQ(run("reply auto"), "");
    EXPECT_EQ(run("add MOBILE Phone q"), "");
    EXPECT_EQ(run("expect message q string \"Hello, phone\""), "");
    EXPECT_EQ(run("remove q"), "");
    EXPECT_EQ(run("send ghost string x") , "no client with the id 'ghost'");
    EXPECT_EQ(host.take_fault(), "");
}

// Each scenario of a run starts on a new connection with no clients.
TEST_F(PirkHostChecks, StartingOverForgetsTheClientsAndWaitsForTheNextConnect)
{
    auto first = connect_game();
    ASSERT_EQ(run("add MOBILE Phone p"), "");
    ASSERT_TRUE(first->send(variable("p", "x", "1")));
    ASSERT_EQ(run("wait frames 2"), "");
    host.start_over();
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(run("wait connect 20"),
              "timed out after 20 ms waiting for the game's \"connect\" (no game connected)");
    auto second = std::make_unique<FakeGame>(host.port());
    ASSERT_TRUE(second->announce("http://second/"));
    EXPECT_EQ(second->next()["data"]["client"], json::array());
    EXPECT_EQ(run("add MOBILE Phone p"), "");  // the old one is gone
    EXPECT_EQ(run("expect connect http://second/"), "");
    EXPECT_EQ(run("expect variable p x 1 within 20"), "expected variable \"x\" for p = \"1\", got no variable in 20 ms");
}

// The recorder's text for a session it is told of, with a clock of the
// test's own.
TEST(PirkHostRecorder, WritesTheSessionAsAScenario)
{
    std::atomic<long long> now{0};
    pirk_host::Recorder recorder([&] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now.load()));
    });
    auto frame = [](pirk_host::FrameKind kind, const std::string &client, const std::string &name,
                    const std::string &text) {
        pirk_host::GameFrame f;
        f.kind = kind;
        f.names_client = !client.empty();
        f.client = client;
        f.name = name;
        f.message_kind = kind == pirk_host::FrameKind::message ? "string" : "";
        f.text = text;
        f.description = "what the host printed for it";
        return f;
    };
    using pirk_host::FrameKind;
    recorder.frame_arrived(frame(FrameKind::connect, "", "", "http://127.0.0.1:8080/g/"));
    now = 1234;
    Command add = command("add MOBILE \"Alice's phone\"");
    add.client = "client-1";  // as the host tells it, with the id it picked
    recorder.command_ran(add);
    now = 1240;
    recorder.frame_arrived(frame(FrameKind::layout, "client-1", "controllerLayout", "{\"a\":[1]}"));
    recorder.frame_arrived(frame(FrameKind::variable, "", "round", "1"));
    now = 2000;
    recorder.command_ran(command("send client-1 string \"hi *?\""));
    now = 9000;  // a slow answer gets a longer bound
    recorder.frame_arrived(frame(FrameKind::message, "client-1", "", "You said: hi *?\\\t\x01"));
    pirk_host::GameFrame other = frame(FrameKind::other, "", "", "");
    other.description = "a frame that is not JSON (3 bytes): \"abc\"";
    recorder.frame_arrived(other);
    pirk_host::GameFrame odd = frame(FrameKind::variable, "", "x", "y");
    odd.bad_client = true;
    odd.description = "variable \"x\" for (bad clientId 7) = \"y\"";
    recorder.frame_arrived(odd);
    now = 29004;
    recorder.command_ran(command("set client-1 connected off"));
    recorder.command_ran(command("reply TIMEOUT"));
    now = 29010;
    recorder.game_left();
    EXPECT_EQ(recorder.text(),
              "# A session recorded by pirk-host. To play it again, start pirk-host with\n"
              "# this file and then the game, as at the start of the session.\n"
              "wait connect\n"
              "expect connect \"http://127.0.0.1:8080/g/\"\n"
              "wait 1230\n"
              "add MOBILE \"Alice's phone\" client-1\n"
              "expect layout client-1 \"{\\\"a\\\":[1]}\"\n"
              "expect variable all round \"1\"\n"
              "wait 760\n"
              "send client-1 string \"hi *?\"\n"
              "expect message client-1 string \"You said: hi \\\\*\\\\?\\\\\\\\\\t\\x01\" within 14000\n"
              "# not checked, the game sent: a frame that is not JSON (3 bytes): \"abc\"\n"
              "# not checked, no expect names its client: variable \"x\" for (bad clientId 7) = \"y\"\n"
              "wait 20000\n"
              "set client-1 connected off\n"
              "reply TIMEOUT\n"
              "wait disconnect\n");
    EXPECT_TRUE(recorder.complete());
    std::istringstream text(recorder.text());
    std::vector<pirk_host::ScenarioLine> lines;
    pirk_host::ScenarioFault fault;
    ASSERT_TRUE(pirk_host::parse_scenario(text, lines, fault)) << fault.line << ": " << fault.message;
    EXPECT_TRUE(pirk_host::pattern_matches(lines[8].command.pattern, "You said: hi *?\\\t\x01"));
    EXPECT_TRUE(pirk_host::check_scenario(lines, fault)) << fault.line << ": " << fault.message;
}

// A session of ten thousand frames, big and broken ones among them,
// recorded through the host and played again: green against the same game,
// red against one that answers one frame differently.
TEST_F(PirkHostChecks, ARecordedSessionReplaysAgainstTheSameGameOnly)
{
    pirk_host::Recorder recorder;
    host.set_observer(&recorder);
    // The games and hosts of this test live on the heap: ThreadSanitizer
    // takes a mutex at a reused stack address for the one before it.
    {
        auto game = std::make_unique<ScriptedGame>(host.port(), sample_like());
        ASSERT_TRUE(game->game.announce("http://127.0.0.1:8080/game/"));
        ASSERT_EQ(run("wait connect"), "");
        ASSERT_EQ(run("add MOBILE \"Alice's phone\" phone-1"), "");
        ASSERT_EQ(run("wait frames 3"), "");  // connect, layout, greeting
        ASSERT_EQ(run("send phone-1 string \"Hello *?\""), "");
        ASSERT_EQ(run("wait messages 1"), "");
        ASSERT_EQ(run("send phone-1 string flood"), "");
        ASSERT_EQ(run("wait frames 10001 60000"), "");
        ASSERT_EQ(run("controller add phone-1 GAMEPAD \"Pad \\\"1\\\"\" 0"), "");
        ASSERT_EQ(run("remove phone-1"), "");
        host.set_observer(nullptr);
    }
    const std::string recording = recorder.text();
    std::size_t longest = 0, expects = 0, comments = 0;
    std::istringstream count(recording);
    for (std::string line; std::getline(count, line);) {
        longest = std::max(longest, line.size());
        expects += line.compare(0, 7, "expect ") == 0;
        comments += line.compare(0, 2, "# ") == 0;
    }
    EXPECT_EQ(expects, 1u + 2u + 1u + 9997u);  // connect, greeting, answer, the flood but 3
    EXPECT_EQ(comments, 2u + 3u);
    EXPECT_GT(longest, 3u * 16300u);  // every star escaped, and still within a line
    EXPECT_LE(longest, pirk_host::max_line_length);

    std::istringstream text(recording);
    std::vector<pirk_host::ScenarioLine> lines;
    pirk_host::ScenarioFault fault;
    ASSERT_TRUE(pirk_host::parse_scenario(text, lines, fault)) << fault.line << ": " << fault.message;
    ASSERT_TRUE(pirk_host::check_scenario(lines, fault)) << fault.line << ": " << fault.message;

    struct Case {
        const char *game;
        std::string answer;
        int changed;
        const char *failure;  // the start of it; empty: it passes
    };
    const Case cases[] = {
        {"the same game", "You said: ", -1, ""},
        {"a game that answers otherwise", "You wrote: ", -1,
         "recorded.pirk:9: expected message to phone-1 (string): \"You said: Hello \\\\*\\\\?\", got message "
         "#1 to phone-1 (string): \"You wrote: Hello *?\""},
        {"a game that floods one frame otherwise", "You said: ", 5001,
         "expected message to phone-1 (string): \"tick 5001\", got 1249 that did not match, the last 5: "},
    };
    for (const Case &c : cases) {
        auto replay = std::make_unique<pirk_host::Host>(nullptr);
        ASSERT_TRUE(replay->listen(0));
        replay->set_check_refusals(true);
        auto game = std::make_unique<ScriptedGame>(replay->port(), sample_like(c.answer, c.changed));
        ASSERT_TRUE(game->game.announce("http://127.0.0.1:8080/game/"));
        const pirk_host::ScenarioRun run =
            pirk_host::run_scenario(*replay, "recorded.pirk", lines, [](const std::string &) {});
        if (*c.failure == '\0') {
            EXPECT_TRUE(run.passed) << c.game << ": " << run.failure;
        } else {
            EXPECT_FALSE(run.passed) << c.game;
            EXPECT_NE(run.failure.find(c.failure), std::string::npos) << c.game << ": " << run.failure;
        }
        replay->stop();
        game.reset();
    }
}

TEST(PirkHostJunit, TheReportEscapesWhatXmlCannotHoldAsItIs)
{
    struct Case {
        std::string text;
        std::string xml;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
        {"line\nnext\ttab\rend", "line&#10;next&#9;tab&#13;end"},
        {std::string("nul\0bel\x07" "esc\x1b" "del\x7f", 16), "nul\\x00bel\\x07esc\\x1Bdel\\x7F"},
        {"caf\xC3\xA9 \xF0\x9F\x93\xBA", "caf\xC3\xA9 \xF0\x9F\x93\xBA"},
        {"bad \xFF byte, cut \xC3", "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"not a character \xEF\xBF\xBE", "not a character \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pirk_host::xml_text(c.text), c.xml) << c.text;

    using Outcome = pirk_host::TestCaseReport::Outcome;
    const std::string report = pirk_host::junit_report(
        {{"tests/login.pirk", Outcome::passed, "", 0.25},
         {"tests/<odd>.pirk", Outcome::failed, "tests/<odd>.pirk:4: expected \x01", 1.5},
         {"bad.pirk", Outcome::invalid, "bad.pirk:2: unknown kind", 0},
         {"later.pirk", Outcome::not_run, "not run", 0}},
        "2027-01-01T00:00:00Z");
    EXPECT_EQ(report,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites name=\"pirk-host\" tests=\"4\" failures=\"1\" errors=\"1\" skipped=\"1\" time=\"1.750\">\n"
              "  <testsuite name=\"pirk-host\" tests=\"4\" failures=\"1\" errors=\"1\" skipped=\"1\" time=\"1.750\" "
              "timestamp=\"2027-01-01T00:00:00Z\">\n"
              "    <testcase name=\"login\" classname=\"pirk-host\" file=\"tests/login.pirk\" time=\"0.250\"/>\n"
              "    <testcase name=\"&lt;odd&gt;\" classname=\"pirk-host\" file=\"tests/&lt;odd&gt;.pirk\" time=\"1.500\">\n"
              "      <failure message=\"tests/&lt;odd&gt;.pirk:4: expected \\x01\" type=\"failed\">"
              "tests/&lt;odd&gt;.pirk:4: expected \\x01</failure>\n"
              "    </testcase>\n"
              "    <testcase name=\"bad\" classname=\"pirk-host\" file=\"bad.pirk\" time=\"0.000\">\n"
              "      <error message=\"bad.pirk:2: unknown kind\" type=\"invalid\">bad.pirk:2: unknown kind</error>\n"
              "    </testcase>\n"
              "    <testcase name=\"later\" classname=\"pirk-host\" file=\"later.pirk\" time=\"0.000\">\n"
              "      <skipped message=\"not run\"/>\n"
              "    </testcase>\n"
              "  </testsuite>\n"
              "</testsuites>\n");
}

}  // namespace
