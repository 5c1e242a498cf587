#ifndef PIRK_HOST_HOST_H
#define PIRK_HOST_HOST_H

#include <chrono>
#include <cstddef>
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
#include "game_frames.h"
#include "protocol.h"
#include "socket_win.h"
#include "thread_annotations.h"

namespace pirk_host {

// The development host service: listens on 127.0.0.1, takes the game's
// connection (and the next one after a drop), prints what the game sends,
// answers its application messages and runs the commands that simulate the
// clients. Every change to the clients sends the whole client list.
//
// It serves one game at a time: a newer connection replaces the current one,
// though not sooner than takeover_interval after the current one came.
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
    // Writes what is still queued for the game (within the write deadline),
    // reads what the game had sent until it closes (or a short bound
    // passes), closes the connection and the listener and joins every
    // thread. Returns how many queued frames the game never took; they are
    // printed too.
    std::size_t stop();
    // Makes every command that waits (for time, the game, room in the queue)
    // give up at once, as at stop, and the next ones too; stop() still
    // follows. Safe from any thread.
    void interrupt();

    // Runs one command. Empty on success; otherwise why it failed, and then
    // nothing was sent. A wait that runs out of time fails too.
    std::string execute(const Command &command);

    bool game_connected() const;

    // Tells `observer` (or no one, for null) of every command that changes
    // what the game sees and of every frame the game sends, from now on. The
    // observer must outlive the host or be unset first.
    void set_observer(SessionObserver *observer);

    // In a scenario, a message of the game that the host refuses while it
    // answers as a real host would (reply auto) is a fault: the client it was
    // for never gets it. The first such fault ends every wait at once and is
    // returned by take_fault().
    void set_check_refusals(bool on);
    // The fault since the previous call ("expected ..., got ..."), or empty.
    std::string take_fault();

    // Before the next scenario of a run: closes the game's connection (the
    // library reconnects by itself) and forgets the clients, the reply mode,
    // what the game set and sent and every count of the waits and checks, as
    // if the host had just started.
    void start_over();

    // How many frames of each kind the checks keep while no expect of that
    // kind looks at them, and how many bytes of text in all; past either the
    // oldest go, and a check that fails says how many.
    static constexpr std::size_t unchecked_frames_limit = 20000;
    static constexpr std::size_t unchecked_bytes_limit = 16u << 20;

    // Called after every change that snapshot() would show: a frame either
    // way, a connection that comes or goes, a command that ran. It runs on
    // any of the host's threads with the host's lock held, so it must only
    // take a lock of its own and return; it must not call the host.
    using Listener = std::function<void()>;
    void set_listener(Listener listener);

    // Everything a front end shows, as JSON: the game's connection, the reply
    // mode, the clients with what the game set for each (layout, variables,
    // the messages it sent them, each with what became of it), the
    // session-wide layout and variables, the frames of both ways kept in the
    // log (oldest first; "lastFrame" is the newest number), and "seq", the
    // number of the last change that it includes.
    nlohmann::json snapshot();

    // The changes of that view after change number `after`, oldest first and
    // at most `limit` of them, each an object with its "seq" and "type":
    //   "client" {client}: a client arrived (its "view" empty then) or changed
    //   "clientRemoved" {id}, "order" {ids}: the list's order when it changed
    //   "game" {game}, "reply" {reply}: as in the snapshot
    //   "layout" {client, layout}, "variable" {client, name, value}: what the
    //       game set, "client" null for every client
    //   "message" {client, message}: a message of the game to a client
    //   "delivery" {client, frame, delivery, ackAfterMs}: how the host
    //       answered the message of that frame
    //   "frame" {frame}: a frame either way
    // False when the changes after `after` are no longer kept: the caller
    // starts again from a snapshot.
    bool changes_since(std::uint64_t after, std::size_t limit, std::vector<nlohmann::json> &out) const;

    // How many frames of each way the log keeps, messages per client and
    // changes for the front ends that lag behind.
    static constexpr std::size_t frame_log_size = 500;
    static constexpr std::size_t messages_per_client = 50;
    static constexpr std::size_t change_log_size = 20000;
    // The variables kept for the front end: names per client (and for the
    // session), and the bytes of every name and value together. A variable
    // past either is printed but not kept.
    static constexpr std::size_t variables_per_client = 1000;
    static constexpr std::size_t variable_bytes_limit = 1 << 20;

    // The bytes of frames that may wait for the game at once. A command that
    // would queue more waits for room, for at most the write deadline. The
    // host's answers to the game's own messages never wait (the game may be
    // blocked sending them), so they alone may pass it, for as long as the
    // game keeps sending without reading.
    static constexpr std::size_t queue_limit = 1 << 20;
    // The most bytes that ever waited for the game at once.
    std::size_t largest_queue() const;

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
    // Queues one message for the current connection's writer, prints `line`
    // (unless empty) and logs it as a frame concerning `client` (empty: all);
    // the caller holds `mutex`. With `room`, the caller's lock, it first
    // waits while the queue is full; without, it never waits. Empty on
    // success, otherwise why nothing was sent.
    std::string send_locked(pirk::MutexLock *room, const nlohmann::json &message,
                            const std::string &client, const std::string &line)
        PIRK_REQUIRES(mutex);
    // Waits with the caller's lock until `size` more bytes fit in the current
    // connection's queue: empty then, otherwise why not.
    std::string wait_for_room_locked(pirk::MutexLock &lock, std::size_t size) PIRK_REQUIRES(mutex);
    // Forgets the frames still queued for `connection`, counting and
    // printing them as lost; the caller holds `mutex`.
    void discard_queue_locked(Connection &connection) PIRK_REQUIRES(mutex);
    // Runs the command with `lock` (on `mutex`) held throughout. A command
    // that drops the connection leaves it in `dropped`, for the caller to end
    // once the lock is given back.
    std::string execute_locked(pirk::MutexLock &lock, const Command &command,
                               std::shared_ptr<Connection> &dropped) PIRK_REQUIRES(mutex);
    void log_frame_locked(bool from_game, const std::string &client, const std::string &summary,
                          const std::string &text) PIRK_REQUIRES(mutex);
    // Keeps what the game set or sent, for the front end's view.
    void remember_locked(const GameMessage &message) PIRK_REQUIRES(mutex);
    // Keeps what became of the application message in frame `frame`:
    // "delivered", the error code it was refused with, or "unanswered".
    void delivery_locked(const GameMessage &message, std::uint64_t frame, const std::string &outcome)
        PIRK_REQUIRES(mutex);
    void record_change_locked(nlohmann::json change) PIRK_REQUIRES(mutex);
    // Records the clients, the game's connection and the reply mode where they
    // differ from what the front ends were last told.
    void publish_view_locked() PIRK_REQUIRES(mutex);
    nlohmann::json game_json_locked() const PIRK_REQUIRES(mutex);
    nlohmann::json reply_json_locked() const PIRK_REQUIRES(mutex);
    void notify_locked() PIRK_REQUIRES(mutex);
    std::string send_client_list_locked(pirk::MutexLock *room) PIRK_REQUIRES(mutex);
    void answer_locked(const GameMessage &message) PIRK_REQUIRES(mutex);
    std::string wait_locked(pirk::MutexLock &lock, std::uint64_t timeout_ms,
                            const std::function<bool()> &done) PIRK_REQUIRES(mutex);
    // The expect commands.
    std::string check_locked(pirk::MutexLock &lock, const Command &command) PIRK_REQUIRES(mutex);
    // Keeps a frame from the game for the waits, the checks and the observer.
    void take_frame_locked(Connection &connection, const GameMessage &message) PIRK_REQUIRES(mutex);
    // Keeps how the host answered the game's last message.
    void answered_locked(bool delivered, const std::string &code, const GameMessage &message)
        PIRK_REQUIRES(mutex);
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
    std::vector<std::shared_ptr<Connection>> retired PIRK_GUARDED_BY(mutex);  // ended, readers not yet joined
    ReplyMode reply_mode PIRK_GUARDED_BY(mutex) = ReplyMode::automatic;
    std::string reply_code PIRK_GUARDED_BY(mutex);
    std::uint64_t received PIRK_GUARDED_BY(mutex) = 0;  // frames from the game, every connection counted
    std::uint64_t consumed PIRK_GUARDED_BY(mutex) = 0;  // frames already counted by "wait frames"
    std::uint64_t messages_received PIRK_GUARDED_BY(mutex) = 0;  // the game's "message" frames
    std::uint64_t messages_consumed PIRK_GUARDED_BY(mutex) = 0;  // those already counted by "wait messages"
    // The frames of each checked kind that no expect has passed yet, oldest
    // first, and how many of each went unseen past the limits.
    struct Unchecked {
        std::deque<GameFrame> frames;
        std::size_t bytes = 0;
        std::uint64_t dropped = 0;
    };
    Unchecked unchecked[checked_kinds];
    // The last few frames of any kind, for a failed "expect nothing".
    std::deque<GameFrame> recent PIRK_GUARDED_BY(mutex);
    SessionObserver *observer PIRK_GUARDED_BY(mutex) = nullptr;
    bool check_refusals PIRK_GUARDED_BY(mutex) = false;
    std::string fault PIRK_GUARDED_BY(mutex);
    int connections PIRK_GUARDED_BY(mutex) = 0;
    bool stopping PIRK_GUARDED_BY(mutex) = false;
    std::size_t largest_queue_ PIRK_GUARDED_BY(mutex) = 0;
    std::chrono::steady_clock::time_point last_accept PIRK_GUARDED_BY(mutex);  // of the current connection
    std::chrono::steady_clock::time_point last_takeover_line PIRK_GUARDED_BY(mutex);
    std::size_t takeovers_unsaid PIRK_GUARDED_BY(mutex) = 0;  // since the last line that explained one
    Listener listener_ PIRK_GUARDED_BY(mutex);

    // What the game set: for the whole session, and for each listed client.
    struct ClientView {
        bool has_layout = false;
        std::string layout;
        std::map<std::string, std::string> variables;
        std::deque<nlohmann::json> messages;
        bool told_full = false;  // the line about the variables' bound was printed
    };
    std::size_t variable_bytes PIRK_GUARDED_BY(mutex) = 0;  // names and values kept, in every view
    // Keeps a variable the game set for `view` ("all" or the client's id in
    // `whose`) within the bounds above.
    void keep_variable_locked(ClientView &view, const std::string &whose, const std::string &name,
                              std::string value) PIRK_REQUIRES(mutex);
    void forget_view_locked(const std::string &client_id) PIRK_REQUIRES(mutex);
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
        std::uint64_t time_us;  // when the host sent or read it, in microseconds of the system clock
    };
    std::deque<Frame> frames PIRK_GUARDED_BY(mutex);
    std::uint64_t frame_count PIRK_GUARDED_BY(mutex) = 0;
    // The front ends' changes: the newest change_log_size of them.
    std::deque<nlohmann::json> view_changes PIRK_GUARDED_BY(mutex);
    std::uint64_t change_count PIRK_GUARDED_BY(mutex) = 0;
    // What the changes told last of the clients (without their views), the
    // game and the reply mode.
    std::map<std::string, nlohmann::json> shown_clients PIRK_GUARDED_BY(mutex);
    std::vector<std::string> shown_order PIRK_GUARDED_BY(mutex);
    nlohmann::json shown_game PIRK_GUARDED_BY(mutex);
    nlohmann::json shown_reply PIRK_GUARDED_BY(mutex);
    // Set when the clients, the reply mode or the web root may have changed;
    // a frame alone changes none of them, and costs no comparison.
    bool view_stale PIRK_GUARDED_BY(mutex) = true;
    int shown_connection PIRK_GUARDED_BY(mutex) = 0;
    int shown_connections PIRK_GUARDED_BY(mutex) = 0;

    std::unique_ptr<pirk::Socket> listener;
    std::thread acceptor;
};

}  // namespace pirk_host

#endif
