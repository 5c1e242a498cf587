// The host's commands: changing the clients, sending as them, the reply
// mode, dropping the game and the waits.

#include "host.h"

#include <chrono>
#include <sstream>

#include "connection.h"
#include "protocol.h"

namespace pirk_host {

namespace {

std::string reply_text(ReplyMode mode, const std::string &code)
{
    switch (mode) {
    case ReplyMode::automatic:
        return "a messageAck as a real host gives it (delivered, UNKNOWN_CLIENT_ID or "
               "NOT_CONNECTED)";
    case ReplyMode::delivered: return "a messageAck with delivered true";
    case ReplyMode::none: return "no answer at all";
    default: return "a messageAck with delivered false and the error code " + code;
    }
}

}  // namespace

std::string Host::wait_locked(std::unique_lock<std::mutex> &lock, std::uint64_t timeout_ms,
                              const std::function<bool()> &done)
{
    bool reached = changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return stopping || done(); });
    if (stopping)
        return "the host is stopping";
    return reached ? std::string() : "timed out after " + std::to_string(timeout_ms) + " ms";
}

std::string Host::execute(const Command &command)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::string result = execute_locked(lock, command);
    if (!lock.owns_lock())
        lock.lock();
    // Any command may have changed the clients or the reply mode.
    view_stale = true;
    notify_locked();
    return result;
}

std::string Host::execute_locked(std::unique_lock<std::mutex> &lock, const Command &command)
{
    if (ClientModel::changes_clients(command.kind)) {
        std::string id;
        std::string error = model.apply(command, &id);
        if (!error.empty())
            return error;
        const Client *client = model.find(id);
        // What the game set for a client goes with it; a new client of an old
        // id starts afresh.
        if (command.kind == CommandKind::remove_client || command.kind == CommandKind::add_client)
            forget_view_locked(id);
        if (command.kind == CommandKind::add_client)
            print("client arrives: " + describe_client(*client));
        else if (command.kind == CommandKind::remove_client)
            print("client leaves: " + id);
        else
            print("client changes: " + describe_client(*client));
        std::string sent = send_client_list_locked(&lock);
        return sent.empty() ? sent : "the client list was not sent: " + sent;
    }
    switch (command.kind) {
    case CommandKind::help: {
        std::istringstream lines(command_summary());
        std::string line;
        while (std::getline(lines, line))
            print(line);
        return {};
    }
    case CommandKind::list:
        if (model.clients().empty())
            print("no clients");
        for (const Client &client : model.clients())
            print(describe_client(client));
        print(current ? "game connected (connection " + std::to_string(current->number) + ")"
                      : "no game connected");
        return {};
    case CommandKind::send_message:
    case CommandKind::send_ack:
    case CommandKind::send_failed: {
        std::string error = model.check(command);
        if (!error.empty())
            return error;
        if (!current)
            return "no game connected: nothing sent";
        nlohmann::json message;
        std::string line;
        if (command.kind == CommandKind::send_message) {
            message = message_from_client(command.client, command.type, command.text);
            line = "-> message from " + command.client + " (" + command.type +
                   "): " + quoted(command.text);
        } else if (command.kind == CommandKind::send_ack) {
            message = message_ack(command.value, command.error_code);
            line = command.value ? "-> messageAck: delivered"
                                 : "-> messageAck: not delivered, " + command.error_code;
        } else {
            message = failed(command.error_code);
            line = "-> failed: " + command.error_code;
        }
        return send_locked(&lock, message,
                           command.kind == CommandKind::send_message ? command.client
                                                                     : std::string(),
                           line);
    }
    case CommandKind::reply:
        reply_mode = command.reply;
        reply_code = command.error_code;
        print("the game's messages now get " + reply_text(reply_mode, reply_code));
        return {};
    case CommandKind::drop: {
        std::shared_ptr<Connection> connection = std::move(current);
        if (!connection)
            return "no game connected";
        // Abrupt on purpose, as a crash or a pulled cable would end it: what
        // is queued is discarded and what the game sent but the host has not
        // read is lost.
        connection->closed_by_host = true;
        discard_queue_locked(*connection);
        finish_locked(*connection);
        lock.unlock();
        connection->socket.close();
        end_connection(*connection);
        print("dropped connection " + std::to_string(connection->number));
        return {};
    }
    case CommandKind::wait_time: {
        std::string error = wait_locked(lock, command.count, [] { return false; });
        return error == "the host is stopping" ? error : std::string();
    }
    case CommandKind::wait_connect: {
        std::string error = wait_locked(lock, command.timeout_ms, [this] { return current != nullptr; });
        return error.empty() ? error : error + " waiting for the game to connect";
    }
    case CommandKind::wait_disconnect: {
        std::string error = wait_locked(lock, command.timeout_ms, [this] { return current == nullptr; });
        return error.empty() ? error : error + " waiting for the game to disconnect";
    }
    case CommandKind::wait_messages: {
        std::uint64_t wanted = command.count;
        std::string error =
            wait_locked(lock, command.timeout_ms, [&] { return received - consumed >= wanted; });
        if (!error.empty())
            return error + " waiting for " + plural(wanted, "message") + " from the game (" +
                   std::to_string(received - consumed) + " arrived)";
        consumed += wanted;
        return {};
    }
    case CommandKind::quit:
        return {};
    default:
        break;  // the changes to the clients, run above
    }
    return {};
}

}  // namespace pirk_host
