#ifndef PIRK_HOST_WEB_H
#define PIRK_HOST_WEB_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "host.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pirk_host {

// The web front end: a page on 127.0.0.1 that shows the host's clients, what
// the game set for each and every frame, and turns clicks into commands of the
// console's language, run by the same Host::execute().
//
// Routes: GET / (the page), GET /app.js and /style.css, GET /api/state (the
// host's snapshot), GET /events (server-sent events, one "update" with the
// snapshot and the new frames after every change), POST /api/command (a JSON
// body {"command": "<one command line>"}), GET /api/recording (the session
// as a scenario, with the page's token).
//
// Only requests whose Host is this server's own address and port are served,
// which keeps pages of other sites out even through a rebound DNS name. A
// command must also come from the page itself: its Origin must be this
// server's, and it must carry the token that the page got when it loaded.
class WebFrontEnd {
public:
    using Sink = Host::Sink;

    WebFrontEnd(Host &host, Sink sink);
    ~WebFrontEnd();

    WebFrontEnd(const WebFrontEnd &) = delete;
    WebFrontEnd &operator=(const WebFrontEnd &) = delete;

    // Starts serving on 127.0.0.1; port 0 picks a free one. False when the
    // port cannot be taken.
    bool listen(unsigned short port);
    int port() const { return bound_port; }
    // Ends the event streams, stops the server and joins its threads.
    void stop();

    // Where GET /api/recording takes the session as a scenario from: it sets
    // the text and says whether it is complete. Without one the route
    // answers 404.
    using RecordingSource = std::function<bool(std::string &text)>;
    void set_recording(RecordingSource source) { recording = std::move(source); }

    // The secret the page carries in its commands.
    const std::string &token() const { return secret; }

    // Whether a command line may be run from the page: the waits and quit
    // belong to the console and scenarios.
    static bool allowed_from_page(CommandKind kind);

private:
    bool host_allowed(const httplib::Request &request) const;
    bool origin_allowed(const httplib::Request &request) const;
    void serve_events(const httplib::Request &request, httplib::Response &response);
    void run_command(const httplib::Request &request, httplib::Response &response);
    void send_recording(const httplib::Request &request, httplib::Response &response);
    void changed();

    Host &host;
    Sink sink;
    std::string secret;
    int bound_port = -1;
    RecordingSource recording;  // set before listen()

    std::mutex mutex;  // guards the two fields below; taken after Host's lock, never before
    std::condition_variable wake;
    std::uint64_t version = 0;  // counts the host's changes
    bool stopping = false;

    std::unique_ptr<httplib::Server> server;
    std::thread serving;
};

}  // namespace pirk_host

#endif
