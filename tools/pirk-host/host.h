#ifndef PIRK_HOST_HOST_H
#define PIRK_HOST_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients.h"
#include "commands.h"
#include "protocol.h"
#include "socket_win.h"
#include "thread_annotations.h"

namespace pirk_host {

// The development host service: listens on 127.0.0.1, takes the game's
// connection (and the next one after a drop), prints what the game sends,
// answers its application messages and runs the commands that simulate the
// clients. Every change to the clients sends the whole client list.
//
// Threads: the one that calls execute(), an acceptor, and a reader and a
// writer per connection. No thread writes to the game while it holds the
// host's lock, so a game that floods, stops reading or answers from its
// callbacks stalls neither the commands nor the reader.
class Host {
public:
    // Receives every line the host prints, from any of its threads, one call
    // at a time.
    using Sink = std::function<void(const std::string &line)>;

    explicit Host(Sink sink);
    ~Host();

    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Starts listening on 127.0.0.1; port 0 picks a free one. False when the
    // port cannot be taken.
    bool listen(unsigned short port);
    int port() const;
    // Closes the connection and the listener and joins every thread.
    void stop();

    // Runs one command. Empty on success; otherwise why it failed, and then
    // nothing was sent. A wait that runs out of time fails too.
    std::string execute(const Command &command);

    bool game_connected() const;

    // Called after every change that snapshot() would show: a frame either
    // way, a connection that comes or goes, a command that ran. It runs on
    // any of the host's threads with the host's lock held, so it must only
    // take a lock of its own and return; it must not call the host.
    using Listener = std::function<void()>;
    void set_listener(Listener listener);

    // Everything a front end shows, as JSON: the game's connection, the reply
    // mode, the clients with what the game set for each (layout, variables,
    // the messages it sent them), the session-wide layout and variables, and
    // the frames of both ways whose sequence number is above `after_frame`
    // (oldest first; "lastFrame" is the newest number).
    nlohmann::json snapshot(std::uint64_t after_frame) const;

    // How many frames of each way the log keeps, and messages per client.
    static constexpr std::size_t frame_log_size = 500;
    static constexpr std::size_t messages_per_client = 50;

private:
    struct Connection;

    void accept_loop();
    void read_loop(const std::shared_ptr<Connection> &connection);
    // Writes the connection's outbox to the game, without the host's lock.
    void write_loop(const std::shared_ptr<Connection> &connection);
    // Tells the writer to end once its outbox is written; the caller holds
    // `mutex`.
    void finish_locked(Connection &connection) PIRK_REQUIRES(mutex);
    // Joins the writer, closes the socket and joins the reader.
    void end_connection(Connection &connection);
    // Joins the readers of connections that have ended.
    void join_retired() PIRK_EXCLUDES(mutex);
    // Queues one message for the current connection's writer and logs it as
    // a frame concerning `client` (empty: all); the caller holds `mutex`.
    // False only when no game is connected.
    bool send_locked(const nlohmann::json &message, const std::string &client = std::string())
        PIRK_REQUIRES(mutex);
    // Runs the command with `lock` (on `mutex`) held throughout. A command
    // that drops the connection leaves it in `dropped` for the caller to end
    // once the lock is given back.
    std::string execute_locked(pirk::MutexLock &lock, const Command &command,
                               std::shared_ptr<Connection> &dropped) PIRK_REQUIRES(mutex);
    void log_frame_locked(bool from_game, const std::string &client, const std::string &summary,
                          const std::string &text) PIRK_REQUIRES(mutex);
    // Keeps what the game set or sent, for the front end's view.
    void remember_locked(const GameMessage &message) PIRK_REQUIRES(mutex);
    void notify_locked() PIRK_REQUIRES(mutex);
    void send_client_list_locked() PIRK_REQUIRES(mutex);
    void answer_locked(const GameMessage &message) PIRK_REQUIRES(mutex);
    // Waits on `changed` until `done` (called with the lock held) or the
    // host stops, at most `timeout_ms`.
    std::string wait_locked(pirk::MutexLock &lock, std::uint64_t timeout_ms,
                            const std::function<bool()> &done) PIRK_REQUIRES(mutex);
    void print(const std::string &line) PIRK_EXCLUDES(sink_mutex);

    Sink sink;
    // Guards every field below and each connection's outbox; never held
    // while writing to the game.
    mutable pirk::Mutex mutex;
    // Serialises the calls of sink; taken after `mutex`, never before.
    pirk::Mutex sink_mutex PIRK_ACQUIRED_AFTER(mutex);

    pirk::ConditionVariable changed;
    ClientModel model PIRK_GUARDED_BY(mutex);
    std::shared_ptr<Connection> current PIRK_GUARDED_BY(mutex);  // the game's live connection, or null
    // Ended, readers not yet joined.
    std::vector<std::shared_ptr<Connection>> retired PIRK_GUARDED_BY(mutex);
    ReplyMode reply_mode PIRK_GUARDED_BY(mutex) = ReplyMode::automatic;
    std::string reply_code PIRK_GUARDED_BY(mutex);
    std::uint64_t received PIRK_GUARDED_BY(mutex) = 0;  // frames from the game, every connection counted
    std::uint64_t consumed PIRK_GUARDED_BY(mutex) = 0;  // frames already counted by "wait messages"
    int connections PIRK_GUARDED_BY(mutex) = 0;
    bool stopping PIRK_GUARDED_BY(mutex) = false;
    Listener listener_ PIRK_GUARDED_BY(mutex);

    // What the game set: for the whole session, and for each listed client.
    struct ClientView {
        bool has_layout = false;
        std::string layout;
        std::map<std::string, std::string> variables;
        std::deque<nlohmann::json> messages;
    };
    bool has_web_root PIRK_GUARDED_BY(mutex) = false;
    std::string web_root PIRK_GUARDED_BY(mutex);
    ClientView session_view PIRK_GUARDED_BY(mutex);
    std::map<std::string, ClientView> client_views PIRK_GUARDED_BY(mutex);
    struct Frame {
        std::uint64_t number;
        bool from_game;
        std::string client;
        std::string summary;
        std::string text;
    };
    std::deque<Frame> frames PIRK_GUARDED_BY(mutex);
    std::uint64_t frame_count PIRK_GUARDED_BY(mutex) = 0;

    // Set by listen() and reset by nothing but listen() itself, before the
    // acceptor starts; read without the lock.
    std::unique_ptr<pirk::Socket> listener;
    std::thread acceptor;
};

}  // namespace pirk_host

#endif
