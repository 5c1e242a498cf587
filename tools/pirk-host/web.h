#ifndef PIRK_HOST_WEB_H
#define PIRK_HOST_WEB_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "commands.h"
#include "host.h"
#include "thread_annotations.h"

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
// Routes: GET / (the page), GET /app.js, /style.css and /favicon.svg,
// GET /api/state (the host's snapshot), GET /api/session (this run's id and
// token, for a page that outlived an earlier run), GET /events (server-sent
// events: one "snapshot", then "changes" with what changed, a comment every
// second while nothing does), POST /api/command (a JSON body
// {"command": "<one command line>"}), GET /api/recording (the session as a
// scenario, with the page's token), and with a LAN address GET /api/lan and
// /api/lan/qr.svg (the address a phone joins by).
//
// Only requests whose Host is this server's own address and port are served,
// which keeps pages of other sites out even through a rebound DNS name. A
// command must also come from the page itself: its Origin must be this
// server's, and it must carry the token of this run.
//
// With a LAN address, a second server listens there for real phones: a phone
// joins by GET /join?code=<one-time code> (the code the page shows as a QR
// code, a new one after every join), becomes a new MOBILE client and gets a
// token of its own in a cookie. Every other request there needs that token,
// sees only its own client and may only send messages as it.
class WebFrontEnd {
public:
    using Sink = Host::Sink;

    WebFrontEnd(Host &host, Sink sink);
    ~WebFrontEnd();

    WebFrontEnd(const WebFrontEnd &) = delete;
    WebFrontEnd &operator=(const WebFrontEnd &) = delete;

    // Starts serving on 127.0.0.1 and, when `lan_address` is an IPv4 address,
    // on that address too, at the same port; port 0 picks a free one. False
    // when a port cannot be taken (then nothing listens).
    bool listen(unsigned short port, const std::string &lan_address = std::string());
    int port() const { return bound_port; }
    // Ends the event streams, stops the servers and joins their threads.
    void stop();

    // Where GET /api/recording takes the session as a scenario from: it sets
    // the text and says whether it is complete. Without one the route
    // answers 404.
    using RecordingSource = std::function<bool(std::string &text)>;
    void set_recording(RecordingSource source) { recording = std::move(source); }

    // The secret the page carries in its commands, and this run's id.
    const std::string &token() const { return secret; }
    const std::string &run_id() const { return run; }
    // The address a phone opens to join, with the current one-time code;
    // empty without a LAN address.
    std::string join_url() const;

    // Whether `text` is an IPv4 address in dotted form, other than 0.0.0.0.
    static bool is_ipv4(const std::string &text);
    // The IPv4 address of the interface with the default route, or empty.
    static std::string default_lan_address();

    // Whether a command line may be run from the page: the waits and quit
    // belong to the console and scenarios.
    static bool allowed_from_page(CommandKind kind);

    // At most this many event streams are served at once; one more is
    // refused with 503.
    static constexpr int max_streams = 32;

private:
    struct Phone {
        std::string client;  // the client it became
    };
    struct Side;

    bool start(Side &side, unsigned short port);
    void route(Side &side);
    bool host_allowed(const Side &side, const httplib::Request &request) const;
    bool origin_allowed(const Side &side, const httplib::Request &request) const;
    // The phone whose token a LAN request carries, or null.
    bool phone_of(const httplib::Request &request, Phone &phone) const;
    void serve_events(Side &side, const std::string &client, httplib::Response &response);
    void run_command(const Side &side, const httplib::Request &request, httplib::Response &response);
    void join(const httplib::Request &request, httplib::Response &response);
    void send_recording(const httplib::Request &request, httplib::Response &response);
    void changed();

    Host &host;
    Sink sink;
    const std::string secret;
    const std::string run;
    int bound_port = -1;
    std::string lan;  // the LAN address, or empty
    RecordingSource recording;  // set before listen()

    // Guards the fields below; taken after Host's lock (changed() runs under
    // it), never before.
    mutable pirk::Mutex mutex;
    pirk::ConditionVariable wake;
    std::uint64_t version PIRK_GUARDED_BY(mutex) = 0;  // counts the host's changes
    bool stopping PIRK_GUARDED_BY(mutex) = false;
    std::string join_code PIRK_GUARDED_BY(mutex);  // the one-time code of the next phone
    std::map<std::string, Phone> phones PIRK_GUARDED_BY(mutex);  // by token
    int phones_joined PIRK_GUARDED_BY(mutex) = 0;

    std::unique_ptr<Side> local_side;
    std::unique_ptr<Side> lan_side;
};

}  // namespace pirk_host

#endif
