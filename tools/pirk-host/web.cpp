#include "web.h"

#include <chrono>
#include <cstdio>
#include <random>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web_assets.h"

namespace pirk_host {

namespace {

using nlohmann::json;

// How long an idle event stream waits before it sends a comment, so that a
// page and any proxy see the stream alive.
constexpr std::chrono::seconds keep_alive_interval(15);
// A command line is short; anything bigger is not from the page.
constexpr std::size_t max_request_body = 64 * 1024;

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
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void refuse(httplib::Response &response, int status, const std::string &why)
{
    response.status = status;
    response.set_content(json{{"error", why}}.dump(), "application/json");
}

std::string dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

WebFrontEnd::WebFrontEnd(Host &host, Sink sink)
    : host(host), sink(std::move(sink)), secret(random_token())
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

bool WebFrontEnd::host_allowed(const httplib::Request &request) const
{
    if (!request.has_header("Host"))
        return false;
    std::string value = lower(request.get_header_value("Host"));
    std::string port_text = ":" + std::to_string(bound_port);
    return value == "127.0.0.1" + port_text || value == "localhost" + port_text;
}

bool WebFrontEnd::origin_allowed(const httplib::Request &request) const
{
    if (!request.has_header("Origin"))
        return false;
    std::string value = lower(request.get_header_value("Origin"));
    std::string port_text = ":" + std::to_string(bound_port);
    return value == "http://127.0.0.1" + port_text || value == "http://localhost" + port_text;
}

void WebFrontEnd::changed()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++version;
    }
    wake.notify_all();
}

bool WebFrontEnd::listen(unsigned short port)
{
    if (server)
        return false;
    server.reset(new httplib::Server());
    server->set_keep_alive_timeout(2);
    server->set_payload_max_length(max_request_body);
    // Every answer: never cached, never framed by another page, never read
    // as another type than it says.
    server->set_default_headers({{"Cache-Control", "no-store"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"X-Frame-Options", "DENY"},
                                 {"Referrer-Policy", "no-referrer"}});
    server->set_pre_routing_handler([this](const httplib::Request &request,
                                           httplib::Response &response) {
        if (host_allowed(request))
            return httplib::Server::HandlerResponse::Unhandled;
        refuse(response, 403,
               "this page is served only as http://127.0.0.1:" + std::to_string(bound_port) +
                   "/ or http://localhost:" + std::to_string(bound_port) + "/");
        return httplib::Server::HandlerResponse::Handled;
    });

    for (std::size_t i = 0; i < web_asset_count; ++i) {
        const WebAsset &asset = web_assets[i];
        std::string path = asset.path;
        std::string type = asset.type;
        std::string content(reinterpret_cast<const char *>(asset.data), asset.size);
        bool is_page = path == "/index.html";
        if (is_page) {
            // The page carries the token of this run in a meta element.
            const std::string mark = "@TOKEN@";
            std::size_t at = content.find(mark);
            if (at != std::string::npos)
                content.replace(at, mark.size(), secret);
        }
        auto handler = [content, type, is_page](const httplib::Request &,
                                                httplib::Response &response) {
            if (is_page)
                response.set_header("Content-Security-Policy",
                                    "default-src 'self'; frame-ancestors 'none'; "
                                    "form-action 'none'; base-uri 'none'");
            response.set_content(content, type.c_str());
        };
        server->Get(path, handler);
        if (is_page)
            server->Get("/", handler);
    }
    server->Get("/api/state", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content(dump(host.snapshot(0)), "application/json");
    });
    server->Get("/events", [this](const httplib::Request &request, httplib::Response &response) {
        serve_events(request, response);
    });
    server->Get("/api/recording", [this](const httplib::Request &request,
                                         httplib::Response &response) {
        send_recording(request, response);
    });
    server->Post("/api/command",
                 [this](const httplib::Request &request, httplib::Response &response) {
                     run_command(request, response);
                 });
    server->set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.body.empty())
            refuse(response, response.status,
                   response.status == 404 ? "no such page" : "the request was refused");
    });

    if (port == 0) {
        bound_port = server->bind_to_any_port("127.0.0.1");
        if (bound_port <= 0)
            bound_port = -1;
    } else {
        bound_port = server->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (bound_port < 0) {
        server.reset();
        return false;
    }
    host.set_listener([this] { changed(); });
    serving = std::thread([this] { server->listen_after_bind(); });
    // stop() can end the server only once it runs; it starts at once, so
    // this waits a moment at most.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sink)
        sink("web page on http://127.0.0.1:" + std::to_string(bound_port) + "/");
    return true;
}

void WebFrontEnd::stop()
{
    if (!server)
        return;
    host.set_listener(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    server->stop();
    if (serving.joinable())
        serving.join();
    server.reset();
}

void WebFrontEnd::serve_events(const httplib::Request &, httplib::Response &response)
{
    // What this stream has sent: the host's change count and its last frame.
    struct Position {
        bool started = false;
        std::uint64_t version = 0;
        std::uint64_t last_frame = 0;
    };
    auto position = std::make_shared<Position>();
    response.set_chunked_content_provider(
        "text/event-stream", [this, position](std::size_t, httplib::DataSink &out) {
            std::uint64_t seen;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (position->started)
                    wake.wait_for(lock, keep_alive_interval,
                                  [&] { return stopping || version != position->version; });
                if (stopping)
                    return false;
                seen = version;
            }
            if (position->started && seen == position->version) {
                static const char comment[] = ": still here\n\n";
                return out.write(comment, sizeof comment - 1);
            }
            position->started = true;
            position->version = seen;
            json update = host.snapshot(position->last_frame);
            position->last_frame = update["lastFrame"].get<std::uint64_t>();
            std::string text = "event: update\ndata: " + dump(update) + "\n\n";
            return out.write(text.data(), text.size());
        });
}

void WebFrontEnd::run_command(const httplib::Request &request, httplib::Response &response)
{
    if (!origin_allowed(request))
        return refuse(response, 403, "commands are taken only from the simulator's own page");
    if (!same_secret(request.get_header_value("X-Pirk-Token"), secret))
        return refuse(response, 403, "a missing or wrong X-Pirk-Token header");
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
    ParseResult parsed = parse_command(line);
    if (!parsed.error.empty())
        return refuse(response, 400, parsed.error);
    if (!parsed.command)
        return refuse(response, 400, "no command in the line");
    if (!allowed_from_page(parsed.command->kind))
        return refuse(response, 400,
                      "waits, checks, help and quit belong to the console and scenarios");
    if (sink)
        sink("page: " + line);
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
