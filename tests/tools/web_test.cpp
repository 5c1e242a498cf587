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

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "event_log.h"
#include "fake_game.h"

namespace {

using nlohmann::json;
using pirk_test::FakeGame;
using pirk_test::wait_limit;

// Reads the page's event stream on a thread of its own and keeps every
// event: the first "snapshot" and the "changes" after it, so that a test can
// wait for one that shows what it expects.
class EventStream {
public:
    EventStream(int port, httplib::Headers headers = {}, const std::string &address = "127.0.0.1")
        : client(address, port)
    {
        client.set_read_timeout(30, 0);
        reader = std::thread([this, headers] {
            auto result = client.Get("/events", headers, [this](const char *data, std::size_t size) {
                std::lock_guard<std::mutex> lock(mutex);
                bytes += size;
                buffer.append(data, size);
                for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    std::string event = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    for (const char *name : {"snapshot", "changes"}) {
                        const std::string mark = std::string("event: ") + name + "\ndata: ";
                        if (event.compare(0, mark.size(), mark) != 0)
                            continue;
                        json value = json::parse(event.substr(mark.size()), nullptr, false);
                        if (std::string(name) == "snapshot") {
                            snapshots.push_back(value);
                        } else {
                            for (json &change : value)
                                changes.push_back(std::move(change));
                        }
                    }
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

    // The first snapshot, once it came; null if none did in time.
    json first_snapshot()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, wait_limit, [&] { return ended || !snapshots.empty(); });
        return snapshots.empty() ? json() : snapshots.front();
    }
    // Waits for a change for which `wanted` holds; returns it, or null.
    json wait_for(const std::function<bool(const json &)> &wanted)
    {
        std::unique_lock<std::mutex> lock(mutex);
        json found;
        changed.wait_for(lock, wait_limit, [&] {
            for (const json &change : changes) {
                if (wanted(change)) {
                    found = change;
                    return true;
                }
            }
            return ended;
        });
        return found;
    }
    std::vector<json> all_changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
    std::size_t snapshot_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return snapshots.size();
    }
    std::size_t bytes_read()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    // Every frame that the changes carried so far, in order.
    std::vector<json> frames()
    {
        std::vector<json> all;
        for (const json &change : all_changes())
            if (change["type"] == "frame")
                all.push_back(change["frame"]);
        return all;
    }
    // The first snapshot with every change applied as the page applies
    // them: what the page shows now.
    json view()
    {
        json state = first_snapshot();
        for (const json &change : all_changes())
            apply(state, change);
        state.erase("frames");
        state.erase("seq");
        state.erase("lastFrame");
        return state;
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
    static void apply(json &state, const json &change)
    {
        const std::string type = change["type"];
        auto find = [&](const json &id) -> json * {
            if (id.is_null())
                return &state["session"];
            for (json &client : state["clients"])
                if (client["id"] == id)
                    return &client;
            return nullptr;
        };
        if (type == "game" || type == "reply") {
            state[type] = change[type];
        } else if (type == "client") {
            json *client = find(change["client"]["id"]);
            if (!client || change["arrived"].get<bool>()) {
                if (client)
                    *client = change["client"];
                else
                    state["clients"].push_back(change["client"]);
            } else {
                for (const auto &field : change["client"].items())
                    (*client)[field.key()] = field.value();
            }
        } else if (type == "clientRemoved") {
            json kept = json::array();
            for (json &client : state["clients"])
                if (client["id"] != change["id"])
                    kept.push_back(client);
            state["clients"] = kept;
        } else if (type == "order") {
            json ordered = json::array();
            for (const json &id : change["ids"])
                if (json *client = find(id))
                    ordered.push_back(*client);
            state["clients"] = ordered;
        } else if (!change.contains("client")) {
            // A frame: the log, not the view.
        } else if (json *view = find(change.at("client"))) {
            if (type == "layout") {
                (*view)["layout"] = change["layout"];
            } else if (type == "variable") {
                (*view)["variables"][change["name"].get<std::string>()] = change["value"];
            } else if (type == "message") {
                (*view)["messages"].push_back(change["message"]);
                if ((*view)["messages"].size() > pirk_host::Host::messages_per_client)
                    (*view)["messages"].erase(0);
            } else if (type == "delivery") {
                for (json &message : (*view)["messages"]) {
                    if (message["frame"] == change["frame"]) {
                        message["delivery"] = change["delivery"];
                        message["ackAfterMs"] = change["ackAfterMs"];
                    }
                }
            }
        }
    }

    httplib::Client client;
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;            // guarded by mutex
    std::vector<json> snapshots;   // guarded by mutex
    std::vector<json> changes;     // guarded by mutex
    std::size_t bytes = 0;         // guarded by mutex
    bool ended = false;            // guarded by mutex
    int status = 0;                // guarded by mutex
    std::thread reader;
};

#ifndef _WIN32
// A bare connection to the page's server, for what no polite client does:
// requests sent in part, streams dropped halfway.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        handle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (handle >= 0 &&
            ::connect(handle, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(handle);
            handle = -1;
        }
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool open() const { return handle >= 0; }
    bool send(const std::string &bytes)
    {
        return handle >= 0 &&
               ::send(handle, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(bytes.size());
    }
    // Reads until `part` has arrived, the peer closed or the time ran out;
    // true when `part` arrived.
    bool read_until(const std::string &part, std::chrono::milliseconds timeout = wait_limit)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received.find(part) == std::string::npos) {
            if (!read_some(deadline))
                return false;
        }
        return true;
    }
    // Waits for the peer to close the connection; true when it did in time.
    bool wait_closed(std::chrono::milliseconds timeout = wait_limit)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!peer_closed) {
            if (!read_some(deadline))
                return peer_closed;
        }
        return true;
    }
    void close()
    {
        if (handle >= 0)
            ::close(handle);
        handle = -1;
    }
    const std::string &text() const { return received; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline)
    {
        if (handle < 0 || peer_closed)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wanted{handle, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = ::recv(handle, buffer, sizeof buffer, 0);
        if (n <= 0) {
            peer_closed = true;
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int handle = -1;
    bool peer_closed = false;
    std::string received;
};
#endif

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

// A page of an earlier run learns this run's token from the page's own
// address, as it would by loading the page again.
TEST_F(PirkHostWeb, ThePageOfAnEarlierRunFetchesThisRunsToken)
{
    auto session = get("/api/session");
    ASSERT_TRUE(session);
    ASSERT_EQ(session->status, 200);
    json body = json::parse(session->body);
    EXPECT_EQ(body["token"], web.token());
    EXPECT_EQ(body["run"], web.run_id());
    EXPECT_NE(get("/").value().body.find("content=\"" + web.run_id() + "\""), std::string::npos);
    auto foreign = get("/api/session", {{"Host", "evil.example:" + std::to_string(web.port())}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);

    pirk_host::Host other_host{nullptr};
    pirk_host::WebFrontEnd other{other_host, nullptr};
    EXPECT_NE(other.token(), web.token());
    EXPECT_NE(other.run_id(), web.run_id());
}

// On port 80 a browser names the host without a port.
TEST(PirkHostWebPort80, HostAndOriginWithoutThePortAreTheSimulatorsOwn)
{
    pirk_host::Host host{nullptr};
    pirk_host::WebFrontEnd web{host, nullptr};
    if (!web.listen(80))
        GTEST_SKIP() << "port 80 cannot be taken here (not root, or taken)";
    httplib::Client http("127.0.0.1", 80);
    struct Case {
        const char *host;
        const char *origin;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", "http://127.0.0.1", 200},
        {"localhost", "http://localhost", 200},
        {"127.0.0.1:80", "http://127.0.0.1:80", 200},
        {"evil.example", "http://127.0.0.1", 403},
        {"127.0.0.1", "http://evil.example", 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host + std::string(" ") + c.origin);
        auto page = http.Get("/", {{"Host", c.host}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, std::string(c.host) == "evil.example" ? 403 : 200);
        auto command = http.Post("/api/command",
                                 {{"Host", c.host}, {"Origin", c.origin}, {"X-Pirk-Token", web.token()}},
                                 json{{"command", "list"}}.dump(), "application/json");
        ASSERT_TRUE(command);
        EXPECT_EQ(command->status, c.status) << command->body;
    }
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
        {"no token", [&] { return post("add TV T", {{"X-Pirk-Token", ""}}); }, 403,
         R"("reason":"token")"},
        {"a wrong token",
         [&] { return post("add TV T", {{"X-Pirk-Token", std::string(32, '0')}}); }, 403,
         R"("reason":"token")"},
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
        {"a NUL in a name", [&] { return post(std::string("add TV \"T") + '\0' + "U\""); }, 400, "NUL"},
        {"a NUL in a text",
         [&] { return post(std::string("send x string \"a") + '\0' + "\""); }, 400, "NUL"},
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
// client, as it happens; and every frame of both ways is in the stream, with
// the host's own time.
TEST_F(PirkHostWeb, TheEventStreamShowsWhatTheGameSetAndEveryFrame)
{
    EventStream events(web.port());
    json first = events.first_snapshot();
    ASSERT_FALSE(first.is_null()) << "no snapshot";
    EXPECT_EQ(first["game"]["connected"], false);
    EXPECT_EQ(first["run"], web.run_id());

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

    json delivery = events.wait_for([](const json &c) { return c["type"] == "delivery"; });
    ASSERT_FALSE(delivery.is_null());
    EXPECT_EQ(delivery["client"], "a");
    EXPECT_EQ(delivery["delivery"], "delivered");
    ASSERT_TRUE(delivery["ackAfterMs"].is_number());
    EXPECT_GE(delivery["ackAfterMs"].get<double>(), 0.0);

    // The stream, applied to its snapshot, shows what a new snapshot shows.
    json view = events.view();
    json now = state();
    for (const char *key : {"frames", "seq", "lastFrame"})
        now.erase(key);
    EXPECT_EQ(view, now);
    const json &alice = view["clients"][0];
    EXPECT_EQ(alice["layout"], "{\"buttons\":[\"A\"]}");
    EXPECT_EQ(alice["variables"], json::parse(R"({"greeting":"Hi"})"));
    ASSERT_EQ(alice["messages"].size(), 1u);
    EXPECT_EQ(alice["messages"][0]["text"], "You said: up");
    EXPECT_EQ(alice["messages"][0]["messageId"], 5);
    EXPECT_EQ(alice["messages"][0]["delivery"], "delivered");
    EXPECT_EQ(view["clients"][1]["variables"], json::object());
    EXPECT_EQ(view["session"]["variables"], json::parse(R"({"round":"1"})"));
    EXPECT_EQ(view["game"]["webRoot"], "http://127.0.0.1:8080/g/");
    EXPECT_EQ(view["game"]["connected"], true);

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
    const double now_ms = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["number"], frames[i - 1]["number"].get<std::uint64_t>() + 1);
        EXPECT_GE(frames[i]["time"].get<double>(), frames[i - 1]["time"].get<double>());
    }
    EXPECT_NEAR(frames.back()["time"].get<double>(), now_ms, 60000.0);
    EXPECT_EQ(frames.back()["text"], R"({"data":{"delivered":true},"type":"messageAck"})");
    EXPECT_EQ(delivery["frame"], frames[frames.size() - 2]["number"]);

    // A client that leaves takes what the game set for it along, and one
    // that comes back under its id starts afresh.
    ASSERT_EQ(run("remove a"), 200);
    ASSERT_EQ(run("add MOBILE Again a"), 200);
    ASSERT_FALSE(events.wait_for([](const json &c) {
        return c["type"] == "client" && c["client"]["name"] == "Again";
    }).is_null());
    EXPECT_EQ(state()["clients"][1]["layout"], nullptr);
    now = state();
    for (const char *key : {"frames", "seq", "lastFrame"})
        now.erase(key);
    EXPECT_EQ(events.view(), now);
}

// The page gets the snapshot once; after that each change costs its own
// size, however much the game has set.
TEST_F(PirkHostWeb, AChangeSendsOnlyWhatChanged)
{
    auto game = connect_game();
    ASSERT_EQ(run("add MOBILE Alice a"), 200);
    ASSERT_EQ(game->next()["type"], "clientList");
    const int variables = static_cast<int>(pirk_host::Host::variables_per_client);  // as many as a client keeps
    for (int i = 0; i < variables; ++i)
        ASSERT_TRUE(game->send(R"({"type":"variable","data":{"clientId":"a","name":"v)" +
                               std::to_string(i) + R"(","value":"a value of some length"}})"));
    // The variables and the game's "connect".
    ASSERT_EQ(host.execute(pirk_host::parse_command("wait frames " + std::to_string(variables + 1))
                               .command.value()),
              "");
    EventStream events(web.port());
    json first = events.first_snapshot();
    ASSERT_EQ(first["clients"][0]["variables"].size(), static_cast<std::size_t>(variables));
    std::size_t before = events.bytes_read();
    ASSERT_GT(before, static_cast<std::size_t>(variables * 30));

    for (const char *line : {"set a visibility NOT_VISIBLE", "set a interactive on"}) {
        ASSERT_EQ(run(line), 200);
        ASSERT_EQ(game->next()["type"], "clientList");
    }
    ASSERT_FALSE(events.wait_for([](const json &c) {
        return c["type"] == "client" && c["client"]["interactive"] == true;
    }).is_null());
    EXPECT_EQ(events.snapshot_count(), 1u);
    EXPECT_LT(events.bytes_read() - before, 4000u);
}

// A message the host refused, or left unanswered, is not shown as one the
// client received.
TEST_F(PirkHostWeb, AMessageShowsWhatTheHostAnswered)
{
    auto game = connect_game();
    ASSERT_EQ(run("add MOBILE Alice a"), 200);
    ASSERT_EQ(game->next()["type"], "clientList");
    struct Case {
        const char *setup;
        const char *delivery;
    };
    const Case cases[] = {
        {"set a connected on", "delivered"},
        {"set a connected off", "NOT_CONNECTED"},
        {"reply TIMEOUT", "TIMEOUT"},
        {"reply none", "unanswered"},
        {"reply delivered", "delivered"},
    };
    EventStream events(web.port());
    ASSERT_FALSE(events.first_snapshot().is_null());
    int id = 0;
    std::uint64_t last_frame = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        ASSERT_EQ(run(c.setup), 200);
        ++id;
        ASSERT_TRUE(game->send(R"({"type":"message","data":{"clientId":"a","data":"m)" +
                               std::to_string(id) + R"(","messageId":)" + std::to_string(id) +
                               R"(,"type":"string"}})"));
        json delivery = events.wait_for([&](const json &change) {
            return change["type"] == "delivery" && change["frame"].get<std::uint64_t>() > last_frame;
        });
        ASSERT_FALSE(delivery.is_null());
        last_frame = delivery["frame"].get<std::uint64_t>();
        EXPECT_EQ(delivery["delivery"], c.delivery);
        EXPECT_EQ(events.view()["clients"][0]["messages"].back()["delivery"], c.delivery);
        json message = state()["clients"][0]["messages"].back();
        EXPECT_EQ(message["text"], "m" + std::to_string(id));
        EXPECT_EQ(message["delivery"], c.delivery);
        EXPECT_EQ(delivery["ackAfterMs"].is_number(), std::string(c.delivery) != "unanswered");
    }
}

TEST_F(PirkHostWeb, StoppingEndsTheEventStreams)
{
    EventStream events(web.port());
    ASSERT_FALSE(events.first_snapshot().is_null());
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
    ASSERT_FALSE(events.wait_for([](const json &c) {
        return c["type"] == "order" && c["ids"].size() == 4 * per_thread;
    }).is_null());
    EXPECT_EQ(events.view()["clients"].size(), static_cast<std::size_t>(4 * per_thread));
}


#ifndef _WIN32
// Whatever tabs, reloads, aborted streams and slow clients do, the page's
// own requests are answered at once; and what they leave behind is given up
// by the server within seconds, not held until the next change.
TEST_F(PirkHostWeb, TheServerAnswersWhateverStreamsAndSlowClientsHold)
{
    const int port = web.port();
    const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string stream_request = "GET /events HTTP/1.1\r\n" + host_line + "\r\n";
    // A state request answered within a second, on a connection of its own.
    auto answered_at_once = [&] {
        httplib::Client quick("127.0.0.1", port);
        quick.set_connection_timeout(1, 0);
        quick.set_read_timeout(1, 0);
        auto result = quick.Get("/api/state");
        return result && result->status == 200;
    };
    using Connections = std::vector<std::unique_ptr<RawConnection>>;
    auto open = [&](int count, const std::string &request) {
        Connections all;
        for (int i = 0; i < count; ++i) {
            all.push_back(std::make_unique<RawConnection>(port));
            EXPECT_TRUE(all.back()->open() && all.back()->send(request));
        }
        return all;
    };
    struct Case {
        const char *what;
        std::function<Connections()> leave;  // what is left behind (or still held)
    };
    const Case cases[] = {
        {"50 streams opened and dropped",
         [&] {
             Connections streams = open(50, stream_request);
             // Each was served its first update before it goes.
             for (auto &stream : streams)
                 stream->read_until("event: snapshot", std::chrono::milliseconds(500));
             streams.clear();
             return Connections();
         }},
        {"30 streams held open",
         [&] {
             // Their places are free once the server noticed the dropped
             // ones, within seconds: until then a stream may get 503.
             Connections streams;
             auto deadline = std::chrono::steady_clock::now() + wait_limit;
             while (streams.size() < 30 && std::chrono::steady_clock::now() < deadline) {
                 auto stream = std::make_unique<RawConnection>(port);
                 EXPECT_TRUE(stream->send(stream_request));
                 if (stream->read_until("event: snapshot", std::chrono::milliseconds(1000)))
                     streams.push_back(std::move(stream));
                 else
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
             EXPECT_EQ(streams.size(), 30u);
             return streams;
         }},
        {"20 connections sending their headers slowly",
         [&] { return open(20, "GET /api/state HTTP/1.1\r\n" + host_line + "X-Slow: "); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Connections held = c.leave();
        EXPECT_TRUE(answered_at_once());
        ASSERT_EQ(run("add TV \"After " + std::string(c.what) + "\""), 200);
        EXPECT_TRUE(answered_at_once());
    }
    // The slow senders were cut off by the server's read timeout.
    Connections slow = open(3, "GET /api/state HTTP/1.1\r\n" + host_line);
    for (auto &connection : slow)
        EXPECT_TRUE(connection->wait_closed());
}
#endif

#ifndef _WIN32
// Tabs beyond the limit are told why they get no stream; the places of
// streams that went away are free again within seconds.
TEST_F(PirkHostWeb, AtMostSoManyEventStreamsAreServed)
{
    const int port = web.port();
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < pirk_host::WebFrontEnd::max_streams; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(streams.back()->send(request));
        ASSERT_TRUE(streams.back()->read_until("event: snapshot")) << streams.back()->text();
    }
    auto refused = get("/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("close other tabs"), std::string::npos) << refused->body;
    EXPECT_TRUE(state().is_object());

    streams.clear();
    // Each dropped stream is noticed at its next heartbeat; poll until a
    // whole new set is served.
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    int served = 0;
    while (served < pirk_host::WebFrontEnd::max_streams && std::chrono::steady_clock::now() < deadline) {
        auto stream = std::make_unique<RawConnection>(port);
        ASSERT_TRUE(stream->send(request));
        if (stream->read_until("event: snapshot", std::chrono::milliseconds(1000))) {
            streams.push_back(std::move(stream));
            ++served;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(served, pirk_host::WebFrontEnd::max_streams);
}
#endif


// Real phones: a second server on a LAN address (here 127.0.0.2, which the
// loopback answers as well) where only a phone that joined by the page's
// one-time code is served, and only as its own client.
class PirkHostWebLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.listen(0));
        ASSERT_TRUE(web.listen(0, lan));
        port = std::to_string(web.port());
        local.reset(new httplib::Client("127.0.0.1", web.port()));
        phone.reset(new httplib::Client(lan, web.port()));
        for (auto *client : {local.get(), phone.get()})
            client->set_read_timeout(30, 0);
    }
    void TearDown() override { web.stop(); }

    // The code in the address the page shows now.
    std::string code()
    {
        auto answer = local->Get("/api/lan");
        EXPECT_TRUE(answer && answer->status == 200);
        std::string url = json::parse(answer->body)["url"];
        const std::string start = "http://" + lan + ":" + port + "/join?code=";
        EXPECT_EQ(url.compare(0, start.size(), start), 0) << url;
        return url.substr(start.size());
    }
    // Joins as a phone: the cookie that carries its token, or empty.
    std::string join(const std::string &with_code)
    {
        auto answer = phone->Get(("/join?code=" + with_code).c_str());
        if (!answer || answer->status != 303)
            return {};
        EXPECT_EQ(answer->get_header_value("Location"), "/phone");
        std::string cookie = answer->get_header_value("Set-Cookie");
        EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
        EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
        return cookie.substr(0, cookie.find(';'));
    }
    httplib::Result command(const std::string &cookie, const std::string &line,
                            const std::string &origin = std::string())
    {
        return phone->Post("/api/command",
                           {{"Cookie", cookie}, {"Origin", origin.empty() ? "http://" + lan + ":" + port : origin}},
                           json{{"command", line}}.dump(), "application/json");
    }

    const std::string lan = "127.0.0.2";
    std::string port;
    pirk_host::Host host{nullptr};
    pirk_host::WebFrontEnd web{host, nullptr};
    std::unique_ptr<httplib::Client> local;
    std::unique_ptr<httplib::Client> phone;
};

TEST_F(PirkHostWebLan, NothingIsServedWithoutAPhonesToken)
{
    const std::string first = code();
    struct Case {
        const char *what;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"the page", "/", {}, 403},
        {"the phone's page", "/phone", {}, 403},
        {"a script", "/app.js", {}, 403},
        {"the state", "/api/state", {}, 403},
        {"the stream", "/events", {}, 403},
        {"a forged token", "/api/state", {{"Cookie", "pirk-phone=" + std::string(32, '0')}}, 403},
        {"the local token", "/api/state", {{"Cookie", "pirk-phone=" + web.token()}}, 403},
        {"no code", "/join", {}, 403},
        {"a wrong code", "/join?code=" + std::string(32, '0'), {}, 403},
        {"the code under another Host", "/join?code=" + first, {{"Host", "127.0.0.1:" + port}}, 403},
        {"the code under a rebound name", "/join?code=" + first, {{"Host", "evil.example:" + port}}, 403},
        {"the session", "/api/session", {}, 403},
    };
    for (const Case &c : cases) {
        auto answer = phone->Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        EXPECT_EQ(answer->body.find(web.token()), std::string::npos) << c.what;
    }
    auto command = phone->Post("/api/command", {{"Origin", "http://" + lan + ":" + port}},
                               json{{"command", "add TV Intruder"}}.dump(), "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 403);
    // The LAN's routes are not the page's, nor the page's the LAN's.
    EXPECT_EQ(local->Get(("/join?code=" + first).c_str())->status, 404);
    // Nothing joined, and the code still works.
    EXPECT_TRUE(host.snapshot()["clients"].empty());
    EXPECT_EQ(code(), first);
    EXPECT_FALSE(join(first).empty());
}

TEST_F(PirkHostWebLan, APhoneJoinsOnceAndActsOnlyAsItsOwnClient)
{
    auto game = std::make_unique<FakeGame>(host.port());
    ASSERT_TRUE(game->connected);
    ASSERT_EQ(game->next()["type"], "clientList");
    ASSERT_EQ(host.execute(pirk_host::parse_command("add TV Telly tv").command.value()), "");
    ASSERT_EQ(game->next()["type"], "clientList");

    const std::string first = code();
    const std::string cookie = join(first);
    ASSERT_FALSE(cookie.empty());
    json list = game->next();
    ASSERT_EQ(list["data"]["client"].size(), 2u) << list;
    const std::string id = list["data"]["client"][1]["clientId"];
    EXPECT_EQ(list["data"]["client"][1]["type"], "MOBILE");
    // The code was used: the next phone needs the next one.
    EXPECT_EQ(phone->Get(("/join?code=" + first).c_str())->status, 403);
    EXPECT_NE(code(), first);

    auto page = phone->Get("/", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("data-mode=\"phone\""), std::string::npos);
    EXPECT_EQ(page->body.find(web.token()), std::string::npos);
    json state = json::parse(phone->Get("/api/state", {{"Cookie", cookie}})->body);
    ASSERT_EQ(state["clients"].size(), 1u) << state;
    EXPECT_EQ(state["clients"][0]["id"], id);
    EXPECT_EQ(state["phone"], id);
    EXPECT_TRUE(state["frames"].empty());

    struct Case {
        std::string line;
        std::string origin;
        int status;
    };
    const Case cases[] = {
        {"send \"" + id + "\" string \"press A\"", "", 200},
        {"send tv string \"press A\"", "", 403},
        {"add TV Another", "", 403},
        {"set \"" + id + "\" connected off", "", 403},
        {"send \"" + id + "\" string \"press A\"", "http://127.0.0.1:" + port, 403},
        {"send \"" + id + "\" string \"press A\"", "http://evil.example", 403},
    };
    for (const Case &c : cases) {
        auto answer = command(cookie, c.line, c.origin);
        ASSERT_TRUE(answer) << c.line;
        EXPECT_EQ(answer->status, c.status) << c.line << " from " << c.origin << ": " << answer->body;
    }
    // Only the one allowed message reached the game.
    json message = game->next();
    EXPECT_EQ(message["data"], json({{"clientId", id}, {"type", "string"}, {"data", "press A"}}));
    ASSERT_EQ(host.execute(pirk_host::parse_command("add WEB Barrier barrier").command.value()), "");
    EXPECT_TRUE(game->next_is_list_with("barrier"));

    // The phone's stream tells of its own client, never of the others.
    EventStream events(web.port(), {{"Cookie", cookie}}, lan);
    json first_state = events.first_snapshot();
    ASSERT_EQ(first_state["clients"].size(), 1u);
    ASSERT_EQ(host.execute(pirk_host::parse_command("set tv interactive off").command.value()), "");
    ASSERT_TRUE(game->send(R"({"type":"variable","data":{"clientId":"tv","name":"secret","value":"x"}})"));
    ASSERT_TRUE(game->send(R"({"type":"variable","data":{"clientId":")" + id +
                           R"(","name":"greeting","value":"Hi"}})"));
    ASSERT_FALSE(events.wait_for([](const json &c) { return c["type"] == "variable" && c["value"] == "Hi"; })
                     .is_null());
    for (const json &change : events.all_changes()) {
        EXPECT_NE(change["type"], "frame") << change;
        EXPECT_EQ(change.dump().find("tv"), std::string::npos) << change;
    }
}

// Without a LAN address nothing listens beyond 127.0.0.1.
TEST(PirkHostWebLocal, NothingListensOnOtherAddresses)
{
    pirk_host::Host host{nullptr};
    pirk_host::WebFrontEnd web{host, nullptr};
    ASSERT_TRUE(web.listen(0));
    EXPECT_EQ(web.join_url(), "");
    httplib::Client other("127.0.0.2", web.port());
    other.set_connection_timeout(2, 0);
    EXPECT_FALSE(other.Get("/"));
    httplib::Client own("127.0.0.1", web.port());
    auto lan = own.Get("/api/lan");
    ASSERT_TRUE(lan);
    EXPECT_EQ(json::parse(lan->body)["url"], nullptr);
    EXPECT_EQ(own.Get("/api/lan/qr.svg")->status, 404);
}

TEST(PirkHostWebLocal, TheJoinAddressIsDrawnAsAQrCode)
{
    pirk_host::Host host{nullptr};
    pirk_host::WebFrontEnd web{host, nullptr};
    ASSERT_TRUE(web.listen(0, "127.0.0.2"));
    httplib::Client own("127.0.0.1", web.port());
    auto svg = own.Get("/api/lan/qr.svg");
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->status, 200);
    EXPECT_EQ(svg->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(svg->body.compare(0, 4, "<svg"), 0);
    EXPECT_NE(svg->body.find("h1v1h-1z"), std::string::npos);
    EXPECT_NE(web.join_url().find("http://127.0.0.2:" + std::to_string(web.port()) + "/join?code="),
              std::string::npos);
}

TEST(PirkHostWebLocal, OnlyAnIpv4AddressIsALanAddress)
{
    struct Case {
        const char *text;
        bool valid;
    };
    const Case cases[] = {
        {"10.77.0.1", true}, {"192.168.1.20", true}, {"0.0.0.0", false}, {"10.77.0", false},
        {"10.77.0.1.5", false}, {"10.77.0.256", false}, {"10.077.0.1", false}, {"host.lan", false},
        {"", false}, {"10.77.0.", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pirk_host::WebFrontEnd::is_ipv4(c.text), c.valid) << c.text;
}

}  // namespace
