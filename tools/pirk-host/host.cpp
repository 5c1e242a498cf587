#include "host.h"

#include <algorithm>

#include "connection.h"
#include "protocol.h"

namespace pirk_host {

Host::Host(Sink sink) : sink(std::move(sink)) {}

void Host::set_listener(Listener listener)
{
    pirk::MutexLock lock(mutex);
    listener_ = std::move(listener);
}

void Host::notify_locked()
{
    publish_view_locked();
    changed.notify_all();
    if (listener_)
        listener_();
}

Host::~Host()
{
    stop();
}

void Host::print(const std::string &line)
{
    pirk::MutexLock lock(sink_mutex);
    if (sink)
        sink(line);
}

bool Host::listen(unsigned short port)
{
    if (listener)
        return false;
    listener.reset(new pirk::Socket());
    if (listener->listen("127.0.0.1", port) != 0) {
        listener.reset();
        return false;
    }
    // Said before the first connection can be accepted, so that it comes
    // before "game connected" in the output.
    print("listening on 127.0.0.1:" + std::to_string(listener->local_port()));
    acceptor = std::thread([this] { accept_loop(); });
    return true;
}

int Host::port() const
{
    return listener ? listener->local_port() : -1;
}

bool Host::game_connected() const
{
    pirk::MutexLock lock(mutex);
    return current != nullptr;
}

std::size_t Host::largest_queue() const
{
    pirk::MutexLock lock(mutex);
    return largest_queue_;
}

void Host::interrupt()
{
    pirk::MutexLock lock(mutex);
    stopping = true;
    changed.notify_all();
}

std::size_t Host::stop()
{
    std::shared_ptr<Connection> last;
    {
        pirk::MutexLock lock(mutex);
        stopping = true;
        last = std::move(current);
        if (last) {
            last->closed_by_host = true;
            // What the host sent last (a scenario's final client list, a
            // burst of sends) still reaches the game, all of it within the
            // write deadline.
            last->has_flush_deadline = true;
            last->flush_deadline = std::chrono::steady_clock::now() + write_deadline;
            finish_locked(*last);
        }
        changed.notify_all();
    }
    if (listener)
        listener->close();
    if (acceptor.joinable())
        acceptor.join();
    std::size_t lost = 0;
    if (last) {
        end_connection(*last);
        pirk::MutexLock lock(mutex);
        lost = last->lost;
    }
    join_retired();
    return lost;
}

void Host::answer_locked(const GameMessage &message)
{
    // The message's own frame, logged just before.
    const std::uint64_t asked = frame_count;
    if (reply_mode == ReplyMode::none) {
        answered_locked(false, std::string(), message);
        delivery_locked(message, asked, "unanswered");
        return;
    }
    bool delivered = reply_mode == ReplyMode::delivered;
    std::string code = reply_code;
    if (reply_mode == ReplyMode::automatic) {
        const Client *client = message.names_client ? model.find(message.client_id) : nullptr;
        delivered = client && client->connected;
        code = !client ? "UNKNOWN_CLIENT_ID" : client->connected ? "" : "NOT_CONNECTED";
    }
    // Never waits for room: the game may be blocked sending the very
    // messages that the host reads here.
    answered_locked(delivered, code, message);
    std::string error =
        send_locked(nullptr, message_ack(delivered, code), message.client_id,
                    delivered ? "-> messageAck: delivered" : "-> messageAck: not delivered, " + code);
    if (!error.empty()) {
        print("the messageAck was not sent: " + error);
        delivery_locked(message, asked, "unanswered");
        return;
    }
    delivery_locked(message, asked, delivered ? std::string("delivered") : code);
}

std::string Host::wait_for_room_locked(pirk::MutexLock &lock, std::size_t size)
{
    std::shared_ptr<Connection> connection = current;
    const bool has_room = changed.wait_for(lock, write_deadline, [&]() PIRK_REQUIRES(mutex) {
        return stopping || current != connection ||
               connection->outbox_bytes + size <= queue_limit;
    });
    if (stopping)
        return "the host is stopping: nothing sent";
    if (current != connection)
        return "the connection to the game ended while the frame waited for room: nothing sent";
    if (!has_room)
        return "the game took too little for " + std::to_string(write_deadline.count()) +
               " s: " + std::to_string(queue_limit / 1024) +
               " KiB of frames still wait for it; nothing sent";
    return {};
}

std::string Host::send_locked(pirk::MutexLock *room, const nlohmann::json &message,
                              const std::string &client, const std::string &line)
{
    if (!current)
        return "no game connected: nothing sent";
    std::string text = serialise(message);
    if (room) {
        std::string error = wait_for_room_locked(*room, text.size());
        if (!error.empty())
            return error;
    }
    // Printed before the write, so that the log shows it ahead of whatever
    // the game makes of it.
    if (!line.empty())
        print(line);
    std::string summary = message["type"].get<std::string>();
    if (summary == "clientList")
        summary += " with " + plural(message["data"]["client"].size(), "client");
    else if (summary == "message")
        summary += " from " + client + " (" + message["data"]["type"].get<std::string>() +
                   "): " + quoted(message["data"]["data"].get<std::string>());
    else if (message["data"].contains("errorCode"))
        summary += ": " + message["data"]["errorCode"].get<std::string>();
    else
        summary += ": delivered";
    log_frame_locked(false, client, summary, text);
    // Handed to the connection's writer; a write that fails later is printed
    // by it and ends the connection.
    current->outbox_bytes += text.size();
    largest_queue_ = std::max(largest_queue_, current->outbox_bytes);
    current->outbox.push_back(std::move(text));
    current->outbox_changed.notify_all();
    return {};
}

std::string Host::send_client_list_locked(pirk::MutexLock *room)
{
    if (!current) {
        print("(no game connected: the client list goes out when it connects)");
        return {};
    }
    // The list is made once there is room for it, so that of two commands
    // that waited, the later list is the one the game gets last.
    if (room) {
        std::string error = wait_for_room_locked(*room, serialise(model.client_list()).size());
        if (!error.empty())
            return error;
    }
    return send_locked(nullptr, model.client_list(), std::string(),
                       "-> clientList with " + plural(model.clients().size(), "client"));
}

}  // namespace pirk_host
