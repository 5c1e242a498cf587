#include "web.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <qrencode.h>

#include "web_assets.h"

namespace pirk_host {

namespace {

using nlohmann::json;

// How often an event stream with nothing to tell writes a comment. A write
// is how the server learns that the page went away (a reload, a closed tab):
// the first write after that fails or the one after it, and the stream's
// thread is free again within two intervals.
constexpr std::chrono::seconds heartbeat_interval(1);
// A client that sends its request slower than this per read, or reads an
// answer slower, is cut off, so that it cannot hold a worker thread.
constexpr time_t io_timeout_seconds = 3;
// Threads that serve connections, each one at a time: the event streams
// (at most max_streams), the page's own requests and a few slow clients,
// which the timeouts above end within seconds.
constexpr std::size_t worker_threads = 64;
// A command line is short; anything bigger is not from the page.
constexpr std::size_t max_request_body = 64 * 1024;
// Changes sent in one event at most; a stream further behind sends the
// next ones at once after it.
constexpr std::size_t changes_per_event = 2000;

const char phone_cookie[] = "pirk-phone";

std::string lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string random_token()
{
    std::random_device device;
    std::string token;
    char part[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        token += part;
    }
    return token;
}

// Compares without stopping at the first difference, so that the time taken
// tells nothing of how much of a guess was right.
bool same_secret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// `reason` names the fault for a page that acts on it ("token": a stale or
// missing token, which a page of an earlier run fetches anew).
void refuse(httplib::Response &response, int status, const std::string &why,
            const char *reason = nullptr)
{
    response.status = status;
    json body = {{"error", why}};
    if (reason)
        body["reason"] = reason;
    response.set_content(body.dump(), "application/json");
}

std::string dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string cookie_value(const httplib::Request &request, const std::string &name)
{
    std::string cookies = request.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::size_t start = cookies.find_first_not_of(' ', at);
        if (start < end && cookies.compare(start, name.size() + 1, name + "=") == 0)
            return cookies.substr(start + name.size() + 1, end - start - name.size() - 1);
        at = end + 1;
    }
    return {};
}

// The text as a QR code in SVG, dark modules on white with the quiet zone
// around; empty if it cannot be encoded.
std::string qr_svg(const std::string &text)
{
    QRcode *code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code)
        return {};
    const int width = code->width;
    const int margin = 4;
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            if (code->data[y * width + x] & 1)
                path += "M" + std::to_string(x + margin) + " " + std::to_string(y + margin) +
                        "h1v1h-1z";
        }
    }
    QRcode_free(code);
    const std::string size = std::to_string(width + 2 * margin);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
           "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

// What a phone may see of a snapshot: its own client and what the game set
// for every client, none of the log.
json phone_snapshot(json snapshot, const std::string &client)
{
    json own = json::array();
    for (json &entry : snapshot["clients"]) {
        if (entry["id"] == client)
            own.push_back(std::move(entry));
    }
    snapshot["clients"] = own;
    snapshot["frames"] = json::array();
    snapshot.erase("reply");
    snapshot["phone"] = client;
    return snapshot;
}

bool phone_sees(const json &change, const std::string &client)
{
    const std::string type = change["type"].get<std::string>();
    if (type == "game")
        return true;
    if (type == "client")
        return change["client"]["id"] == client;
    if (type == "clientRemoved")
        return change["id"] == client;
    if (type == "layout" || type == "variable" || type == "message" || type == "delivery")
        return change["client"].is_null() || change["client"] == client;
    return false;
}

}  // namespace

// One listening address: the page's own on 127.0.0.1, or the LAN's.
struct WebFrontEnd::Side {
    bool is_lan = false;
    std::string address;
    std::vector<std::string> hosts;  // the Host values it answers to, lower case
    httplib::Server server;
    std::thread serving;
    int streams = 0;  // guarded by WebFrontEnd::mutex
};

WebFrontEnd::WebFrontEnd(Host &host, Sink sink)
    : host(host), sink(std::move(sink)), secret(random_token()), run(random_token().substr(0, 12))
{
}

WebFrontEnd::~WebFrontEnd()
{
    stop();
}

bool WebFrontEnd::allowed_from_page(CommandKind kind)
{
    switch (kind) {
    case CommandKind::wait_time:
    case CommandKind::wait_connect:
    case CommandKind::wait_disconnect:
    case CommandKind::wait_messages:
    case CommandKind::wait_frames:
    case CommandKind::expect_connect:
    case CommandKind::expect_variable:
    case CommandKind::expect_layout:
    case CommandKind::expect_message:
    case CommandKind::expect_nothing:
    case CommandKind::quit:
    case CommandKind::help:
        return false;
    default:
        return true;
    }
}

bool WebFrontEnd::is_ipv4(const std::string &text)
{
    int parts = 0;
    std::size_t at = 0;
    bool zero = true;
    while (at <= text.size()) {
        std::size_t end = text.find('.', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255)
            return false;
        zero = zero && std::stoi(part) == 0;
        ++parts;
        at = end + 1;
    }
    return parts == 4 && !zero;
}

std::string WebFrontEnd::default_lan_address()
{
#if defined(__linux__)
    // The interface of the default route, as the kernel lists its routes.
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::string interface;
    std::getline(routes, line);  // the heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        if (fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask &&
            destination == "00000000" && mask == "00000000") {
            interface = name;
            break;
        }
    }
    if (interface.empty())
        return {};
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return {};
    std::string found;
    for (ifaddrs *entry = all; entry && found.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || interface != entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            found = text;
    }
    freeifaddrs(all);
    return found;
#else
    return {};
#endif
}

std::string WebFrontEnd::join_url() const
{
    if (lan.empty() || bound_port < 0)
        return {};
    pirk::MutexLock lock(mutex);
    return "http://" + lan + (bound_port == 80 ? "" : ":" + std::to_string(bound_port)) +
           "/join?code=" + join_code;
}

bool WebFrontEnd::host_allowed(const Side &side, const httplib::Request &request) const
{
    if (!request.has_header("Host"))
        return false;
    std::string value = lower(request.get_header_value("Host"));
    for (const std::string &name : side.hosts) {
        if (value == name)
            return true;
    }
    return false;
}

bool WebFrontEnd::origin_allowed(const Side &side, const httplib::Request &request) const
{
    if (!request.has_header("Origin"))
        return false;
    std::string value = lower(request.get_header_value("Origin"));
    for (const std::string &name : side.hosts) {
        if (value == "http://" + name)
            return true;
    }
    return false;
}

bool WebFrontEnd::phone_of(const httplib::Request &request, Phone &phone) const
{
    std::string token = cookie_value(request, phone_cookie);
    pirk::MutexLock lock(mutex);
    for (const auto &known : phones) {
        if (same_secret(token, known.first)) {
            phone = known.second;
            return true;
        }
    }
    return false;
}

void WebFrontEnd::changed()
{
    {
        pirk::MutexLock lock(mutex);
        ++version;
    }
    wake.notify_all();
}

bool WebFrontEnd::listen(unsigned short port, const std::string &lan_address)
{
    if (local_side)
        return false;
    local_side.reset(new Side());
    local_side->address = "127.0.0.1";
    if (!lan_address.empty()) {
        lan_side.reset(new Side());
        lan_side->is_lan = true;
        lan_side->address = lan_address;
        lan = lan_address;
        pirk::MutexLock lock(mutex);
        join_code = random_token();
    }
    bool bound = start(*local_side, port) &&
                 (!lan_side || start(*lan_side, static_cast<unsigned short>(bound_port)));
    if (!bound) {
        local_side.reset();
        lan_side.reset();
        lan.clear();
        bound_port = -1;
        return false;
    }
    const std::string port_text = std::to_string(bound_port);
    for (Side *side : {local_side.get(), lan_side.get()}) {
        if (!side)
            continue;
        // A browser leaves the port out of Host and Origin when it is 80.
        std::vector<std::string> names = side->is_lan ? std::vector<std::string>{lower(side->address)}
                                                      : std::vector<std::string>{"127.0.0.1", "localhost"};
        for (const std::string &name : names) {
            side->hosts.push_back(name + ":" + port_text);
            if (bound_port == 80)
                side->hosts.push_back(name);
        }
        route(*side);
    }
    host.set_listener([this] { changed(); });
    for (Side *side : {local_side.get(), lan_side.get()}) {
        if (!side)
            continue;
        side->serving = std::thread([side] { side->server.listen_after_bind(); });
        // stop() can end the server only once it runs; it starts at once, so
        // this waits a moment at most.
        for (int i = 0; i < 5000 && !side->server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (sink) {
        sink("web page on http://127.0.0.1:" + port_text + "/");
        if (lan_side)
            sink("phones on the LAN join by " + join_url() +
                 " (each code works once; the page shows the next as a QR code)");
    }
    return true;
}

bool WebFrontEnd::start(Side &side, unsigned short port)
{
    httplib::Server &server = side.server;
    server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(io_timeout_seconds, 0);
    server.set_write_timeout(io_timeout_seconds, 0);
    server.set_payload_max_length(max_request_body);
    if (port == 0) {
        bound_port = server.bind_to_any_port(side.address);
        if (bound_port <= 0)
            bound_port = -1;
    } else {
        bound_port = server.bind_to_port(side.address, port) ? port : -1;
    }
    return bound_port > 0;
}

void WebFrontEnd::route(Side &side)
{
    httplib::Server &server = side.server;
    const std::string port_text = std::to_string(bound_port);
    const bool is_lan = side.is_lan;
    // Every answer: never cached, never framed by another page, never read
    // as another type than it says.
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"}});
    server.set_pre_routing_handler([this, &side, port_text](const httplib::Request &request,
                                                            httplib::Response &response) {
        if (!host_allowed(side, request)) {
            refuse(response, 403,
                   side.is_lan ? "this server is reached only as http://" + side.address + ":" +
                                     port_text + "/"
                               : "this page is served only as http://127.0.0.1:" + port_text +
                                     "/ or http://localhost:" + port_text + "/");
            return httplib::Server::HandlerResponse::Handled;
        }
        // On the LAN, nothing without a phone's token but the join itself.
        Phone phone;
        if (side.is_lan && request.path != "/join" && !phone_of(request, phone)) {
            refuse(response, 403,
                   "this phone has no valid token: scan the code that pirk-host's page shows",
                   "token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (std::size_t i = 0; i < web_asset_count; ++i) {
        const WebAsset &asset = web_assets[i];
        std::string path = asset.path;
        std::string type = asset.type;
        std::string content(reinterpret_cast<const char *>(asset.data), asset.size);
        const bool is_page = path == "/index.html" || path == "/phone.html";
        // The page of each side: the simulator's, or a phone's.
        if ((path == "/index.html" && is_lan) || (path == "/phone.html" && !is_lan))
            continue;
        if (is_page) {
            // The page carries the token and the id of this run.
            for (const auto &mark : {std::make_pair(std::string("@TOKEN@"), is_lan ? std::string() : secret),
                                     std::make_pair(std::string("@RUN@"), run)}) {
                std::size_t at = content.find(mark.first);
                if (at != std::string::npos)
                    content.replace(at, mark.first.size(), mark.second);
            }
        }
        auto handler = [content, type, is_page](const httplib::Request &,
                                                httplib::Response &response) {
            if (is_page)
                response.set_header("Content-Security-Policy",
                                    "default-src 'self'; frame-ancestors 'none'; "
                                    "form-action 'none'; base-uri 'none'");
            response.set_content(content, type.c_str());
        };
        server.Get(path, handler);
        if (is_page)
            server.Get("/", handler);
        if (path == "/phone.html")
            server.Get("/phone", handler);
    }
    server.Get("/api/state", [this, is_lan](const httplib::Request &request,
                                            httplib::Response &response) {
        json state = host.snapshot();
        state["run"] = run;
        Phone phone;
        if (is_lan && phone_of(request, phone))
            state = phone_snapshot(std::move(state), phone.client);
        response.set_content(dump(state), "application/json");
    });
    server.Get("/events", [this, &side](const httplib::Request &request,
                                        httplib::Response &response) {
        Phone phone;
        if (side.is_lan && !phone_of(request, phone))
            return refuse(response, 403, "no phone token", "token");
        serve_events(side, phone.client, response);
    });
    server.Post("/api/command", [this, &side](const httplib::Request &request,
                                              httplib::Response &response) {
        run_command(side, request, response);
    });
    if (is_lan) {
        server.Get("/join", [this](const httplib::Request &request, httplib::Response &response) {
            join(request, response);
        });
    } else {
        server.Get("/api/recording", [this](const httplib::Request &request,
                                            httplib::Response &response) {
            send_recording(request, response);
        });
        server.Get("/api/session", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content(json{{"run", run}, {"token", secret}}.dump(), "application/json");
        });
        server.Get("/api/lan", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content(
                json{{"url", lan.empty() ? json() : json(join_url())}}.dump(), "application/json");
        });
        server.Get("/api/lan/qr.svg", [this](const httplib::Request &, httplib::Response &response) {
            std::string url = join_url();
            std::string svg = url.empty() ? std::string() : qr_svg(url);
            if (svg.empty())
                return refuse(response, 404, "pirk-host listens on no LAN address (--lan)");
            response.set_content(svg, "image/svg+xml");
        });
    }
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.body.empty())
            refuse(response, response.status,
                   response.status == 404 ? "no such page" : "the request was refused");
    });
}

void WebFrontEnd::stop()
{
    if (!local_side)
        return;
    host.set_listener(nullptr);
    {
        pirk::MutexLock lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (Side *side : {local_side.get(), lan_side.get()}) {
        if (!side)
            continue;
        side->server.stop();
        if (side->serving.joinable())
            side->serving.join();
    }
    lan_side.reset();
    local_side.reset();
}

void WebFrontEnd::serve_events(Side &side, const std::string &client,
                               httplib::Response &response)
{
    {
        pirk::MutexLock lock(mutex);
        if (side.streams >= max_streams) {
            return refuse(response, 503,
                          "pirk-host serves at most " + std::to_string(max_streams) +
                              " event streams at once: close other tabs of its page");
        }
        ++side.streams;
    }
    // What this stream has sent: the host's change count it last looked at,
    // and the number of the last change it sent. Its end, whenever the
    // response lets go of it, frees its place.
    struct Position {
        Position(WebFrontEnd &web, Side &side) : web(web), side(side) {}
        ~Position()
        {
            pirk::MutexLock lock(web.mutex);
            --side.streams;
        }
        WebFrontEnd &web;
        Side &side;
        bool started = false;
        std::uint64_t version = 0;
        std::uint64_t seq = 0;
    };
    auto position = std::make_shared<Position>(*this, side);
    const bool phone = side.is_lan;
    response.set_chunked_content_provider(
        "text/event-stream", [this, position, phone, client](std::size_t, httplib::DataSink &out) {
            std::uint64_t seen;
            {
                pirk::MutexLock lock(mutex);
                if (position->started)
                    wake.wait_for(lock, heartbeat_interval,
                                  [&]() PIRK_REQUIRES(mutex) { return stopping || version != position->version; });
                if (stopping)
                    return false;
                seen = version;
            }
            auto send = [&](const char *event, const json &data) {
                std::string text = std::string("event: ") + event + "\ndata: " + dump(data) + "\n\n";
                return out.write(text.data(), text.size());
            };
            auto send_snapshot = [&] {
                json state = host.snapshot();
                state["run"] = run;
                if (phone)
                    state = phone_snapshot(std::move(state), client);
                position->seq = state["seq"].get<std::uint64_t>();
                return send("snapshot", state);
            };
            if (!position->started) {
                position->started = true;
                position->version = seen;
                return send_snapshot();
            }
            if (seen == position->version) {
                static const char comment[] = ":\n\n";
                return out.write(comment, sizeof comment - 1);
            }
            std::vector<json> changes;
            if (!host.changes_since(position->seq, changes_per_event, changes)) {
                // Too far behind to catch up change by change.
                position->version = seen;
                return send_snapshot();
            }
            if (changes.size() < changes_per_event)
                position->version = seen;
            if (changes.empty())
                return true;
            position->seq = changes.back()["seq"].get<std::uint64_t>();
            json batch = json::array();
            for (json &change : changes) {
                if (!phone || phone_sees(change, client))
                    batch.push_back(std::move(change));
            }
            return batch.empty() ? true : send("changes", batch);
        });
}

void WebFrontEnd::join(const httplib::Request &request, httplib::Response &response)
{
    std::string id;
    std::string token;
    {
        pirk::MutexLock lock(mutex);
        if (!same_secret(request.get_param_value("code"), join_code))
            return refuse(response, 403,
                          "this join code is not valid (each is used once): scan the code that "
                          "pirk-host's page shows now",
                          "token");
        join_code = random_token();
        token = random_token();
        ++phones_joined;
    }
    // The phone becomes a client of its own, under an id of the host's
    // choosing that no other client has.
    std::string error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int number;
        {
            pirk::MutexLock lock(mutex);
            number = phones_joined + attempt;
        }
        id = "phone-" + std::to_string(number);
        ParseResult parsed =
            parse_command("add MOBILE \"LAN phone " + std::to_string(number) + "\" \"" + id + "\"");
        error = host.execute(*parsed.command);
        if (error.empty())
            break;
    }
    if (!error.empty())
        return refuse(response, 409, error);
    {
        pirk::MutexLock lock(mutex);
        phones[token] = Phone{id};
    }
    if (sink) {
        sink("a phone joined from " + request.remote_addr + " as " + id);
        sink("the next phone joins by " + join_url());
    }
    // The token goes in a cookie that only this server's own pages send.
    response.status = 303;
    response.set_header("Location", "/phone");
    response.set_header("Set-Cookie", std::string(phone_cookie) + "=" + token +
                                          "; Path=/; HttpOnly; SameSite=Strict");
    response.set_content("joined as " + id, "text/plain");
}

void WebFrontEnd::run_command(const Side &side, const httplib::Request &request,
                              httplib::Response &response)
{
    if (!origin_allowed(side, request))
        return refuse(response, 403, "commands are taken only from the simulator's own page");
    Phone phone;
    if (side.is_lan) {
        if (!phone_of(request, phone))
            return refuse(response, 403, "no phone token", "token");
    } else if (!same_secret(request.get_header_value("X-Pirk-Token"), secret)) {
        return refuse(response, 403, "a missing or wrong X-Pirk-Token header", "token");
    }
    std::string type = lower(request.get_header_value("Content-Type"));
    if (type.compare(0, 16, "application/json") != 0)
        return refuse(response, 415, "the body must be JSON (application/json)");
    if (!json_depth_within(request.body))
        return refuse(response, 400, "the body is " + json_too_deep_text());
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("command") ||
        !body["command"].is_string())
        return refuse(response, 400, "the body must be {\"command\": \"<a command line>\"}");
    std::string line = body["command"].get<std::string>();
    if (line.find_first_of("\r\n") != std::string::npos)
        return refuse(response, 400, "one command line, without line breaks");
    if (line.find('\0') != std::string::npos)
        return refuse(response, 400, "a NUL character in the command: no name, id or text may hold one");
    ParseResult parsed = parse_command(line);
    if (!parsed.error.empty())
        return refuse(response, 400, parsed.error);
    if (!parsed.command)
        return refuse(response, 400, "no command in the line");
    if (!allowed_from_page(parsed.command->kind))
        return refuse(response, 400, 
                      "waits, checks, help and quit belong to the console and scenarios");
    if (side.is_lan && (parsed.command->kind != CommandKind::send_message ||
                        parsed.command->client != phone.client))
        return refuse(response, 403, "a phone only sends messages as its own client");
    if (sink)
        sink((side.is_lan ? phone.client + ": " : std::string("page: ")) + line);
    std::string error = host.execute(*parsed.command);
    if (!error.empty())
        return refuse(response, 409, error);
    response.set_content("{\"ok\":true}", "application/json");
}

// The recording holds what the game sent, so it is the page's alone, like a
// command: a download link cannot carry the token, so the page fetches it.
void WebFrontEnd::send_recording(const httplib::Request &request, httplib::Response &response)
{
    if (!same_secret(request.get_header_value("X-Pirk-Token"), secret))
        return refuse(response, 403, "a missing or wrong X-Pirk-Token header");
    if (!recording)
        return refuse(response, 404, "this pirk-host records nothing");
    std::string text;
    if (!recording(text))
        return refuse(response, 409,
                      "the recording grew too long to keep in memory; start pirk-host with "
                      "--record <file> to keep all of it");
    response.set_header("Content-Disposition", "attachment; filename=\"session.pirk\"");
    response.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace pirk_host
