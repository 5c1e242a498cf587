#ifndef PIRK_HOST_HOST_H
#define PIRK_HOST_HOST_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients.h"
#include "commands.h"
#include "protocol.h"
#include "socket_win.h"

namespace pirk_host {

// The development host service: listens on 127.0.0.1, takes the game's
// connection (and the next one after a drop), prints what the game sends,
// answers its application messages and runs the commands that simulate the
// clients. Every change to the clients sends the whole client list.
//
// Threads: the one that calls execute(), an acceptor, and one reader per
// connection. The reader never waits for the others, so a game that floods or
// misbehaves cannot stall the commands beyond one frame's write.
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

private:
    struct Connection;

    void accept_loop();
    void read_loop(const std::shared_ptr<Connection> &connection);
    // Joins the readers of connections that have ended.
    void join_retired();
    // Writes one message on the current connection; the caller holds `mutex`.
    bool send_locked(const nlohmann::json &message);
    void send_client_list_locked();
    void answer_locked(const GameMessage &message);
    std::string wait_locked(std::unique_lock<std::mutex> &lock, std::uint64_t timeout_ms,
                            const std::function<bool()> &done);
    void print(const std::string &line);

    Sink sink;
    std::mutex sink_mutex;  // serialises the calls of sink; taken after `mutex`, never before

    mutable std::mutex mutex;  // guards every field below and every write on a connection
    std::condition_variable changed;
    ClientModel model;
    std::shared_ptr<Connection> current;             // the game's live connection, or null
    std::vector<std::shared_ptr<Connection>> retired;  // ended, readers not yet joined
    ReplyMode reply_mode = ReplyMode::automatic;
    std::string reply_code;
    std::uint64_t received = 0;  // frames from the game, every connection counted
    std::uint64_t consumed = 0;  // frames already counted by "wait messages"
    int connections = 0;
    bool stopping = false;

    std::unique_ptr<pirk::Socket> listener;
    std::thread acceptor;
};

}  // namespace pirk_host

#endif
