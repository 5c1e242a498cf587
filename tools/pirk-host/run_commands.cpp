// The host's commands: changing the clients, sending as them, the reply
// mode, dropping the game and the waits.

#include "host.h"

#include <chrono>
#include <sstream>

#include "connection.h"
#include "protocol.h"

namespace pirk_host {

namespace {

// Words the reply mode for the console; `code` is used only by the modes that fall to the default,
// which refuse with an error code.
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

// Sleeps on `changed` until `done` holds, the time runs out, the host stops or, with
// check_refusals set, a fault is noted. The mutex is given up during the sleep, so other threads
// can bring about what is waited for. An empty result means that `done` was met; otherwise it is
// the text of the error.
std::string Host::wait_locked(pirk::MutexLock &lock, std::uint64_t timeout_ms,
                              const std::function<bool()> &done)
{
    const bool reached =
        changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&]() PIRK_REQUIRES(mutex) {
            return stopping || (check_refusals && !fault.empty()) || done();
        });
    // Stopping and a fault end the wait as well, so they are looked at before `reached`, which is
    // true for them too.
    if (stopping)
        return "the host is stopping";
    // execute() puts the fault in place of whatever this wait was for.
    if (check_refusals && !fault.empty())
        return fault;
    return reached ? std::string() : "timed out after " + std::to_string(timeout_ms) + " ms";
}

// Runs one command from start to end: execute_locked() does the work under the mutex, and this
// frame around it closes a dropped connection, lets a fault override the result and tells the
// listeners. An empty result means success.
std::string Host::execute(const Command &command)
{
    pirk::MutexLock lock(mutex);
    // Keeps the connection alive after execute_locked() has taken it out of `current`, until it
    // has been closed here.
    std::shared_ptr<Connection> dropped;
    std::string result = execute_locked(lock, command, dropped);
    if (dropped) {
        // Ended without the lock, which its reader and writer take.
        lock.unlock();
        dropped->socket.close();
        end_connection(*dropped);
        print("dropped connection " + std::to_string(dropped->number));
        lock.lock();
    }
    // The fault wins over the command's own result, even over success. It is cleared as it is
    // handed over, so that a later take_fault() does not report it a second time.
    if (check_refusals && !fault.empty()) {
        result = std::move(fault);
        fault.clear();
    }
    // Any command may have changed the clients or the reply mode.
    view_stale = true;
    // Reached after a failed command too, since one can fail after it has changed something, as
    // when the client list could not be sent.
    notify_locked();
    return result;
}

// Changes to the clients are run first, as one group; the switch below handles the other kinds.
// The observer hears of a command only after the checks that can reject it, so a recording holds
// no rejected commands. A connection to be closed is passed back through `dropped`, because that
// must happen without the lock.
std::string Host::execute_locked(pirk::MutexLock &lock, const Command &command,
                                 std::shared_ptr<Connection> &dropped)
{
    if (ClientModel::changes_clients(command.kind)) {
        std::string id;
        std::string error = model.apply(command, &id);
        if (!error.empty())
            return error;
        // Recorded with the id that apply() gave back, so that a replay names the same client.
        // This comes before the list is sent: the change to the model stands even if the sending
        // fails.
        if (observer) {
            Command ran = command;
            ran.client = id;
            observer->command_ran(ran);
        }
        // Not read for a removed client, which is no longer in the model; that branch prints the
        // id alone.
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
        // Checked before the connection, so that a faulty command is reported as such even when no
        // game is there.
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
        error = send_locked(&lock, message,
                            command.kind == CommandKind::send_message ? command.client
                                                                      : std::string(),
                            line);
        // Only what was sent without an error is recorded.
        if (error.empty() && observer)
            observer->command_ran(command);
        return error;
    }
    case CommandKind::reply:
        // Holds for the messages that come from now on, until another reply command replaces it.
        reply_mode = command.reply;
        reply_code = command.error_code;
        print("the game's messages now get " + reply_text(reply_mode, reply_code));
        if (observer)
            observer->command_ran(command);
        return {};
    case CommandKind::drop: {
        // The move leaves `current` null, which is what "wait disconnect" looks for and what makes
        // a second drop report that no game is connected.
        std::shared_ptr<Connection> connection = std::move(current);
        if (!connection)
            return "no game connected";
        // Abrupt on purpose, as a crash or a pulled cable would end it: what
        // is queued is discarded and what the game sent but the host has not
        // read is lost.
        connection->closed_by_host = true;
        discard_queue_locked(*connection);
        finish_locked(*connection);
        if (observer)
            observer->command_ran(command);
        dropped = std::move(connection);
        return {};
    }
    case CommandKind::wait_time: {
        // The condition is never met, so running out of time is the normal end and its text is
        // thrown away. Only the stop of the host is an error here; a fault that cuts the pause
        // short is reported by execute().
        std::string error = wait_locked(lock, command.count, [] { return false; });
        return error == "the host is stopping" ? error : std::string();
    }
    case CommandKind::wait_connect: {
        // The game is there once its "connect" has come: the library sends
        // nothing else before it, and the accepted socket alone says nothing
        // of what the game will send.
        std::string error = wait_locked(lock, command.timeout_ms,
                                        [this]() PIRK_REQUIRES(mutex) { return current && current->announced; });
        // A fault is passed on as it stands, without the words about what was being waited for.
        if (check_refusals && !fault.empty())
            return error;
        if (!error.empty())
            return error + " waiting for the game's \"connect\"" +
                   (current ? " (it is connected but has not sent one)" : " (no game connected)");
        print("the game is there (connection " + std::to_string(current->number) +
              "), web root " + pirk_host::quoted(current->web_root));
        return {};
    }
    case CommandKind::wait_disconnect: {
        // Already met when no game is connected.
        std::string error = wait_locked(lock, command.timeout_ms, [this]() PIRK_REQUIRES(mutex) { return current == nullptr; });
        return error.empty() ? error : error + " waiting for the game to disconnect";
    }
    case CommandKind::wait_messages:
    case CommandKind::wait_frames: {
        const bool messages = command.kind == CommandKind::wait_messages;
        // References, because the condition must see the counters move while the wait sleeps. With
        // 5 arrived and 3 consumed, a wait for 2 is met at once and leaves 5 consumed; a wait for
        // 3 needs one more.
        std::uint64_t &got = messages ? messages_received : received;
        std::uint64_t &counted = messages ? messages_consumed : consumed;
        const std::uint64_t wanted = command.count;
        std::string error =
            wait_locked(lock, command.timeout_ms, [&]() PIRK_REQUIRES(mutex) { return got - counted >= wanted; });
        if (check_refusals && !fault.empty())
            return error;
        if (!error.empty())
            return error + " waiting for " +
                   plural(wanted, messages ? "application message" : "frame") +
                   " from the game (" + std::to_string(got - counted) + " arrived" +
                   (messages ? "; other frames do not count)" : ")");
        // Only a wait that was met consumes anything. After a timeout, what did arrive still
        // counts for the next wait.
        counted += wanted;
        return {};
    }
    case CommandKind::expect_connect:
    case CommandKind::expect_variable:
    case CommandKind::expect_layout:
    case CommandKind::expect_message:
    case CommandKind::expect_nothing:
        return check_locked(lock, command);
    // Nothing to do for the host; whoever reads the commands ends at it, as run_scenario() does.
    case CommandKind::quit:
        return {};
    default:
        break;  // the changes to the clients, run above
    }
    return {};
}

}  // namespace pirk_host
