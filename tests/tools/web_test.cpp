#include "web.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "event_log.h"
#include "fake_game.h"

namespace {

using nlohmann::json;
using pirk_test::FakeGame;
using pirk_test::wait_limit;

// Reads the page's event stream on a thread of its own and keeps every
// update, so that a test can wait for one that shows what it expects.
class EventStream {
public:
    EventStream(int port, httplib::Headers headers = {}) : client("127.0.0.1", port)
    {
        client.set_read_timeout(30, 0);
        reader = std::thread([this, headers] {
            auto result = client.Get("/events", headers, [this](const char *data, std::size_t size) {
                std::lock_guard<std::mutex> lock(mutex);
                buffer.append(data, size);
                for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    std::string event = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    const std::string mark = "event: update\ndata: ";
                    if (event.compare(0, mark.size(), mark) == 0)
                        updates.push_back(json::parse(event.substr(mark.size()), nullptr, false));
                }
                changed.notify_all();
                return true;
            });
            std::lock_guard<std::mutex> lock(mutex);
            status = result ? result->status : -1;
            ended = true;
            changed.notify_all();
        });
    }
    ~EventStream()
    {
        client.stop();
        reader.join();
    }

    // Waits for an update for which `wanted` holds; returns it, or null.
    json wait_for(const std::function<bool(const json &)> &wanted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        json found;
        changed.wait_for(lock, wait_limit, [&] {
            for (const json &update : updates) {
                if (wanted(update)) {
                    found = update;
                    return true;
                }
            }
            return ended;
        });
        return found;
    }
    // Every frame that the updates carried so far, in order.
    std::vector<json> frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json> all;
        for (const json &update : updates)
            for (const json &frame : update["frames"])
                all.push_back(frame);
        return all;
    }
    bool wait_ended()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, wait_limit, [&] { return ended; });
    }
    int ended_status()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return status;
    }

private:
    httplib::Client client;
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;         // guarded by mutex
    std::vector<json> updates;  // guarded by mutex
    bool ended = false;         // guarded by mutex
    int status = 0;             // guarded by mutex
    std::thread reader;
};

class PirkHostWeb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.listen(0));
        ASSERT_TRUE(web.listen(0));
        origin = "http://127.0.0.1:" + std::to_string(web.port());
        http.reset(new httplib::Client("127.0.0.1", web.port()));
        http->set_read_timeout(30, 0);
    }
    void TearDown() override { web.stop(); }

    httplib::Result get(const std::string &path, httplib::Headers headers = {})
    {
        return http->Get(path.c_str(), headers);
    }
    // A command as the page sends it; `headers` replace the page's own, and
    // an empty value leaves that header out.
    httplib::Result post(const std::string &line, httplib::Headers headers = {})
    {
        httplib::Headers all = {{"Origin", origin}, {"X-Pirk-Token", web.token()}};
        for (const auto &header : headers)
            all.erase(header.first);
        for (const auto &header : headers) {
            if (!header.second.empty())
                all.insert(header);
        }
        return http->Post("/api/command", all, json{{"command", line}}.dump(), "application/json");
    }
    int run(const std::string &line)
    {
        auto result = post(line);
        EXPECT_TRUE(result) << line;
        if (result && result->status != 200)
            ADD_FAILURE() << line << ": " << result->status << " " << result->body;
        return result ? result->status : -1;
    }
    json state()
    {
        auto result = get("/api/state");
        if (!result || result->status != 200)
            return nullptr;
        return json::parse(result->body, nullptr, false);
    }

    std::unique_ptr<FakeGame> connect_game()
    {
        auto game = std::make_unique<FakeGame>(host.port());
        EXPECT_TRUE(game->connected);
        EXPECT_TRUE(game->announce());
        EXPECT_EQ(host.execute(pirk_host::parse_command("wait connect").command.value()), "");
        EXPECT_EQ(game->next()["type"], "clientList");
        return game;
    }

    pirk_test::EventLog log;
    pirk_host::Host host{[this](const std::string &line) { log.add(line); }};
    pirk_host::WebFrontEnd web{host, [this](const std::string &line) { log.add(line); }};
    std::string origin;
    std::unique_ptr<httplib::Client> http;
};

TEST_F(PirkHostWeb, ThePageAndItsFilesAreServedWithTheToken)
{
    struct Case {
        const char *path;
        const char *type;
        const char *holds;
    };
    const Case cases[] = {
        {"/", "text/html", "<title>pirk-host</title>"},
        {"/index.html", "text/html", "name=\"pirk-token\""},
        {"/app.js", "text/javascript", "EventSource('/events')"},
        {"/style.css", "text/css", ".phone"},
    };
    for (const Case &c : cases) {
        auto result = get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, 200) << c.path;
        EXPECT_EQ(result->get_header_value("Content-Type").find(c.type), 0u) << c.path;
        EXPECT_NE(result->body.find(c.holds), std::string::npos) << c.path;
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY") << c.path;
    }
    auto page = get("/");
    EXPECT_NE(page->body.find("content=\"" + web.token() + "\""), std::string::npos);
    EXPECT_EQ(page->body.find("@TOKEN@"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(web.token().size(), 32u);

    auto missing = get("/nothing-here");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// Another site's page, or one reached through a name that resolves to this
// machine, must neither read the simulator nor drive it.
TEST_F(PirkHostWeb, OnlyTheSimulatorsOwnAddressIsServed)
{
    const std::string port = std::to_string(web.port());
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},
        {"evil.example:" + port, 403},
        {"127.0.0.1", 403},
        {"127.0.0.1:1" + port, 403},
        {"localhost.evil.example:" + port, 403},
        {"[::1]:" + port, 403},
    };
    for (const Case &c : cases) {
        for (const char *path : {"/", "/api/state", "/app.js"}) {
            auto result = get(path, {{"Host", c.host}});
            ASSERT_TRUE(result) << c.host << path;
            EXPECT_EQ(result->status, c.status) << c.host << path;
            if (c.status != 200) {
                EXPECT_NE(result->body.find("served only as http://127.0.0.1:" + port),
                          std::string::npos)
                    << result->body;
            }
        }
        auto command = post("add MOBILE \"From " + c.host + "\"", {{"Host", c.host}});
        ASSERT_TRUE(command);
        EXPECT_EQ(command->status, c.status) << c.host;
    }
    // The three allowed names each added their client; the others nothing.
    EXPECT_EQ(state()["clients"].size(), 3u) << state();
}

TEST_F(PirkHostWeb, ACommandIsTakenOnlyFromThePageAndAsOneValidLine)
{
    auto game = connect_game();
    const std::string port = std::to_string(web.port());
    struct Case {
        const char *what;
        std::function<httplib::Result()> request;
        int status;
        const char *error;
    };
    const Case cases[] = {
        {"no Origin", [&] { return post("add TV T", {{"Origin", ""}}); }, 403, "own page"},
        {"another site", [&] { return post("add TV T", {{"Origin", "http://evil.example"}}); }, 403,
         "own page"},
        {"an opaque origin", [&] { return post("add TV T", {{"Origin", "null"}}); }, 403, "own page"},
        {"another port", [&] { return post("add TV T", {{"Origin", "http://127.0.0.1:1"}}); }, 403,
         "own page"},
        {"https", [&] { return post("add TV T", {{"Origin", "https://127.0.0.1:" + port}}); }, 403,
         "own page"},
        {"no token", [&] { return post("add TV T", {{"X-Pirk-Token", ""}}); }, 403, "X-Pirk-Token"},
        {"a wrong token",
         [&] { return post("add TV T", {{"X-Pirk-Token", std::string(32, '0')}}); }, 403,
         "X-Pirk-Token"},
        {"a form",
         [&] {
             return http->Post("/api/command",
                                     {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                                     "command=add+TV+T", "application/x-www-form-urlencoded");
         },
         415, "JSON"},
        {"not JSON",
         [&] {
             return http->Post("/api/command",
                                     {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                                     "{add TV", "application/json");
         },
         400, "{\\\"command\\\""},
        {"no command member",
         [&] {
             return http->Post("/api/command",
                                     {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                                     R"({"line":"add TV T"})", "application/json");
         },
         400, "{\\\"command\\\""},
        {"JSON nested too deep to parse",
         [&] {
             return http->Post("/api/command",
                                     {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                                     std::string(30000, '['), "application/json");
         },
         400, "nested deeper than 256 levels"},
        {"two lines", [&] { return post("add TV T\nadd TV U"); }, 400, "line breaks"},
        {"a malformed line", [&] { return post("add PHONE T"); }, 400, "unknown client type"},
        {"an empty line", [&] { return post("  # nothing"); }, 400, "no command"},
        {"a wait", [&] { return post("wait 100000"); }, 400, "console and scenarios"},
        {"quit", [&] { return post("quit"); }, 400, "console and scenarios"},
        {"a command that cannot apply", [&] { return post("remove ghost"); }, 409,
         "no client with the id 'ghost'"},
        {"a GET of the command", [&] { return get("/api/command"); }, 404, ""},
    };
    for (const Case &c : cases) {
        auto result = c.request();
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
        EXPECT_NE(result->body.find(c.error), std::string::npos) << c.what << ": " << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << c.what;
    }
    // Nothing of it reached the clients or the game.
    EXPECT_TRUE(state()["clients"].empty());
    ASSERT_EQ(run("add WEB Barrier barrier"), 200);
    EXPECT_TRUE(game->next_is_list_with("barrier"));
}

// Every control of the page is a command line; each does what it does on the
// console, and the page's state shows the result.
TEST_F(PirkHostWeb, EveryActionRunsAsItsCommand)
{
    auto game = connect_game();
    struct Case {
        std::string line;
        std::function<void(const json &frame)> sent;   // what the game gets, if anything
        std::function<void(const json &state)> shows;  // what /api/state shows next
    };
    auto first_client = [](const json &s) { return s["clients"][0]; };
    const Case cases[] = {
        {R"(add MOBILE "Alice's \"phone\"" p1)",
         [](const json &f) { EXPECT_EQ(f["data"]["client"][0]["friendlyName"], "Alice's \"phone\""); },
         [&](const json &s) { EXPECT_EQ(first_client(s)["name"], "Alice's \"phone\""); }},
        {"set \"p1\" connected off",
         [](const json &f) { EXPECT_EQ(f["data"]["client"][0]["state"]["connected"], false); },
         [&](const json &s) { EXPECT_EQ(first_client(s)["connected"], false); }},
        {"set p1 interactive off",
         [](const json &f) { EXPECT_EQ(f["data"]["client"][0]["state"]["interactive"], false); },
         [&](const json &s) { EXPECT_EQ(first_client(s)["interactive"], false); }},
        {"set p1 visibility NOT_VISIBLE",
         [](const json &f) { EXPECT_EQ(f["data"]["client"][0]["state"]["visibility"], "NOT_VISIBLE"); },
         [&](const json &s) { EXPECT_EQ(first_client(s)["visibility"], "NOT_VISIBLE"); }},
        {"controller add p1 GAMEPAD \"Pad one\" 3",
         [](const json &f) { EXPECT_EQ(f["data"]["client"][0]["controller"][0]["deviceIndex"], 3); },
         [&](const json &s) { EXPECT_EQ(first_client(s)["controllers"][0]["name"], "Pad one"); }},
        {"controller rename p1 3 \"Big pad\"",
         [](const json &f) { EXPECT_EQ(f["data"]["client"][0]["controller"][0]["friendlyName"], "Big pad"); },
         [&](const json &s) { EXPECT_EQ(first_client(s)["controllers"][0]["name"], "Big pad"); }},
        {"controller remove p1 3",
         [](const json &f) { EXPECT_TRUE(f["data"]["client"][0]["controller"].empty()); },
         [&](const json &s) { EXPECT_TRUE(first_client(s)["controllers"].empty()); }},
        {"send p1 string \"up\"",
         [](const json &f) {
             EXPECT_EQ(f, json::parse(R"({"type":"message","data":{"clientId":"p1","type":"string","data":"up"}})"));
         },
         nullptr},
        {"send p1 bytes \"AAEC\"", [](const json &f) { EXPECT_EQ(f["data"]["type"], "bytes"); }, nullptr},
        {"reply TIMEOUT", nullptr,
         [](const json &s) { EXPECT_EQ(s["reply"], json::parse(R"({"mode":"code","code":"TIMEOUT"})")); }},
        {"reply none", nullptr, [](const json &s) { EXPECT_EQ(s["reply"]["mode"], "none"); }},
        {"reply delivered", nullptr, [](const json &s) { EXPECT_EQ(s["reply"]["mode"], "delivered"); }},
        {"reply auto", nullptr, [](const json &s) { EXPECT_EQ(s["reply"]["mode"], "auto"); }},
        {"ack NOT_CONNECTED",
         [](const json &f) { EXPECT_EQ(f["data"]["errorCode"], "NOT_CONNECTED"); }, nullptr},
        {"ack delivered", [](const json &f) { EXPECT_EQ(f["data"]["delivered"], true); }, nullptr},
        {"failed REQUEST_INVALID", [](const json &f) { EXPECT_EQ(f["type"], "failed"); }, nullptr},
        {"list", nullptr, nullptr},
        {"remove p1", [](const json &f) { EXPECT_TRUE(f["data"]["client"].empty()); },
         [](const json &s) { EXPECT_TRUE(s["clients"].empty()); }},
        {"drop", nullptr, [](const json &s) { EXPECT_EQ(s["game"]["connected"], false); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(run(c.line), 200);
        if (c.sent) {
            json frame = game->next();
            ASSERT_FALSE(frame.is_null());
            c.sent(frame);
        }
        if (c.shows)
            c.shows(state());
    }
    EXPECT_TRUE(game->wait_closed());
    EXPECT_TRUE(log.wait_until([](const std::vector<std::string> &lines) {
        for (const std::string &line : lines)
            if (line == "page: drop")
                return true;
        return false;
    }));
}

// What the game sets and sends shows on the client it names, or on every
// client, as it happens; and every frame of both ways is in the stream.
TEST_F(PirkHostWeb, TheEventStreamShowsWhatTheGameSetAndEveryFrame)
{
    EventStream events(web.port());
    json first = events.wait_for([](const json &u) { return u.contains("game"); });
    ASSERT_FALSE(first.is_null()) << "no first update";
    EXPECT_EQ(first["game"]["connected"], false);

    auto game = connect_game();
    ASSERT_EQ(run("add MOBILE Alice a"), 200);
    ASSERT_EQ(run("add TV Telly t"), 200);
    ASSERT_EQ(game->next()["type"], "clientList");
    ASSERT_EQ(game->next()["type"], "clientList");
    ASSERT_TRUE(game->send(R"({"type":"connect","data":{"webRoot":"http://127.0.0.1:8080/g/"}})"));
    ASSERT_TRUE(game->send(
        R"({"type":"variable","data":{"clientId":"a","name":"controllerLayout","value":"{\"buttons\":[\"A\"]}"}})"));
    ASSERT_TRUE(game->send(R"({"type":"variable","data":{"clientId":"a","name":"greeting","value":"Hi"}})"));
    ASSERT_TRUE(game->send(R"({"type":"variable","data":{"name":"round","value":"1"}})"));
    ASSERT_TRUE(game->send(R"({"type":"variable","data":{"clientId":"ghost","name":"x","value":"y"}})"));
    ASSERT_TRUE(
        game->send(R"({"type":"message","data":{"clientId":"a","data":"You said: up","messageId":5,"type":"string"}})"));

    json update = events.wait_for([](const json &u) {
        return !u["clients"].empty() && !u["clients"][0]["messages"].empty();
    });
    ASSERT_FALSE(update.is_null());
    const json &alice = update["clients"][0];
    EXPECT_EQ(alice["layout"], "{\"buttons\":[\"A\"]}");
    EXPECT_EQ(alice["variables"], json::parse(R"({"greeting":"Hi"})"));
    EXPECT_EQ(alice["messages"], json::parse(R"([{"kind":"string","text":"You said: up","messageId":5}])"));
    EXPECT_EQ(update["clients"][1]["variables"], json::object());
    EXPECT_EQ(update["session"]["variables"], json::parse(R"({"round":"1"})"));
    EXPECT_EQ(update["game"]["webRoot"], "http://127.0.0.1:8080/g/");
    EXPECT_EQ(update["game"]["connected"], true);

    // The message was answered; the answer is the last frame, concerning a.
    ASSERT_FALSE(events.wait_for([](const json &u) {
        for (const json &f : u["frames"])
            if (!f["fromGame"].get<bool>() && f["summary"] == "messageAck: delivered")
                return true;
        return false;
    }).is_null());
    std::vector<json> frames = events.frames();
    std::vector<std::string> seen;
    for (const json &f : frames)
        seen.push_back(std::string(f["fromGame"].get<bool>() ? "<" : ">") + f["client"].get<std::string>() +
                       " " + f["summary"].get<std::string>().substr(0, 12));
    const std::vector<std::string> expected = {
        "> clientList w", "< connect, web", "> clientList w", "> clientList w", "< connect, web",
        "<a layout for a", "<a variable \"gr", "< variable \"ro", "<ghost variable \"x\"",
        "<a message #5 t", ">a messageAck: "};
    EXPECT_EQ(seen, expected);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i]["number"], frames[i - 1]["number"].get<std::uint64_t>() + 1);
    EXPECT_EQ(frames.back()["text"], R"({"data":{"delivered":true},"type":"messageAck"})");

    // A client that leaves takes what the game set for it along.
    ASSERT_EQ(run("remove a"), 200);
    ASSERT_EQ(run("add MOBILE Again a"), 200);
    EXPECT_EQ(state()["clients"][1]["layout"], nullptr);
}

TEST_F(PirkHostWeb, StoppingEndsTheEventStreams)
{
    EventStream events(web.port());
    ASSERT_FALSE(events.wait_for([](const json &u) { return u.contains("game"); }).is_null());
    web.stop();
    EXPECT_TRUE(events.wait_ended());
    // The host goes on without its page.
    EXPECT_EQ(host.execute(pirk_host::parse_command("add TV T").command.value()), "");
}

// The page, the console and the game's connection share the host: commands
// from many page requests and from the console at once leave a consistent
// model, one list per change.
TEST_F(PirkHostWeb, ThePageAndTheConsoleRunTogether)
{
    auto game = connect_game();
    EventStream events(web.port());
    constexpr int per_thread = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", web.port());
            for (int i = 0; i < per_thread; ++i) {
                std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
                auto result = client.Post("/api/command",
                                          {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                                          json{{"command", "add WEB Page " + id}}.dump(),
                                          "application/json");
                if (!result || result->status != 200)
                    ++failures;
            }
        });
    }
    for (int i = 0; i < per_thread; ++i)
        ASSERT_EQ(host.execute(pirk_host::parse_command("add TV Telly c" + std::to_string(i)).command.value()),
                  "");
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 4 * per_thread; ++i)
        ASSERT_EQ(game->next()["data"]["client"].size(), static_cast<std::size_t>(i + 1));
    EXPECT_FALSE(events.wait_for([](const json &u) { return u["clients"].size() == 4 * per_thread; })
                     .is_null());
}

}  // namespace
