#include "host.h"

#include "connection.h"
#include "protocol.h"

namespace pirk_host {

Host::Host(Sink sink) : sink(std::move(sink)) {}

void Host::set_listener(Listener listener)
{
    std::lock_guard<std::mutex> lock(mutex);
    listener_ = std::move(listener);
}

void Host::notify_locked()
{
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
    std::lock_guard<std::mutex> lock(sink_mutex);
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
    std::lock_guard<std::mutex> lock(mutex);
    return current != nullptr;
}

void Host::stop()
{
    std::shared_ptr<Connection> last;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        last = std::move(current);
        if (last) {
            last->closed_by_host = true;
            finish_locked(*last);
        }
        changed.notify_all();
    }
    if (listener)
        listener->close();
    if (acceptor.joinable())
        acceptor.join();
    if (last) {
        // What the host sent last (a scenario's final client list) still
        // reaches the game, within the writer's deadline.
        end_connection(*last);
    }
    join_retired();
}

void Host::answer_locked(const GameMessage &message)
{
    if (reply_mode == ReplyMode::none) {
        answered_locked(false, std::string(), message);
        return;
    }
    bool delivered = reply_mode == ReplyMode::delivered;
    std::string code = reply_code;
    if (reply_mode == ReplyMode::automatic) {
        const Client *client = message.names_client ? model.find(message.client_id) : nullptr;
        delivered = client && client->connected;
        code = !client ? "UNKNOWN_CLIENT_ID" : client->connected ? "" : "NOT_CONNECTED";
    }
    print(delivered ? "-> messageAck: delivered" : "-> messageAck: not delivered, " + code);
    answered_locked(delivered, code, message);
    if (!send_locked(message_ack(delivered, code), message.client_id))
        print("the connection broke while sending the messageAck");
}

bool Host::send_locked(const nlohmann::json &message, const std::string &client)
{
    if (!current)
        return false;
    std::string text = serialise(message);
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
    current->outbox.push_back(std::move(text));
    current->outbox_changed.notify_all();
    return true;
}

void Host::send_client_list_locked()
{
    if (!current) {
        print("(no game connected: the client list goes out when it connects)");
        return;
    }
    // Printed before the write, so that the log shows the list ahead of
    // whatever the game makes of it.
    print("-> clientList with " + plural(model.clients().size(), "client"));
    if (!send_locked(model.client_list()))
        print("the connection broke while sending the client list");
}

}  // namespace pirk_host
