#include "host.h"

#include <chrono>
#include <sstream>

#include "protocol.h"

namespace pirk_host {

// Frames to the game are written by a writer thread of their own, never by
// a thread that holds Host::mutex: a game that answers every message from
// its callback while it streams messages of its own stops reading while it
// writes, and a host whose reader blocked in a write to it with the lock held
// would stop reading too, and neither side would move again.
struct Host::Connection {
    Connection(long long handle, int number) : socket(handle), number(number) {}

    pirk::Socket socket;
    const int number;
    // Both set before the connection is published in `current`, joined by
    // whoever takes it out of `current` or `retired` (the writer first).
    std::thread reader;
    std::thread writer;
    bool closed_by_host = false;  // guarded by Host::mutex
    // Frames waiting for the writer, in the order they were sent; guarded by
    // Host::mutex. Once `finishing` is set the writer writes what is left and
    // ends; after a failed write it drops the rest.
    std::deque<std::string> outbox;
    bool finishing = false;  // guarded by Host::mutex
    std::condition_variable outbox_changed;
};

namespace {

// How long the writer waits for the game to take one frame before it gives
// the connection up; the game is on the same machine, so only a game that
// stopped reading makes it wait at all.
constexpr std::chrono::seconds write_deadline{5};

}  // namespace

namespace {

std::string plural(std::size_t count, const char *word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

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

void Host::log_frame_locked(bool from_game, const std::string &client, const std::string &summary,
                            const std::string &text)
{
    frames.push_back(Frame{++frame_count, from_game, client, summary, text});
    while (frames.size() > frame_log_size)
        frames.pop_front();
}

void Host::remember_locked(const GameMessage &message)
{
    const nlohmann::json &data = message.data;
    if (message.type == "connect") {
        has_web_root = data.is_object() && data.contains("webRoot") && data["webRoot"].is_string();
        web_root = has_web_root ? data["webRoot"].get<std::string>() : std::string();
        return;
    }
    if (message.type != "variable" && message.type != "message")
        return;
    ClientView *view = &session_view;
    if (message.names_client) {
        // Only clients in the list are shown, so that a game naming made-up
        // ids cannot grow the view without bound.
        if (!model.find(message.client_id))
            return;
        view = &client_views[message.client_id];
    }
    auto text = [&](const char *key) {
        return data.is_object() && data.contains(key) && data[key].is_string()
                   ? data[key].get<std::string>()
                   : data.is_object() && data.contains(key)
                         ? data[key].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                         : std::string();
    };
    if (message.type == "variable") {
        std::string name = text("name");
        if (name == "controllerLayout") {
            view->has_layout = true;
            view->layout = text("value");
        } else {
            view->variables[name] = text("value");
        }
        return;
    }
    nlohmann::json entry = {{"kind", text("type")}, {"text", text("data")}};
    if (data.is_object() && data.contains("messageId"))
        entry["messageId"] = data["messageId"];
    view->messages.push_back(entry);
    while (view->messages.size() > messages_per_client)
        view->messages.pop_front();
}

nlohmann::json Host::snapshot(std::uint64_t after_frame) const
{
    using nlohmann::json;
    std::lock_guard<std::mutex> lock(mutex);
    auto view_json = [](const ClientView &view, json &into) {
        into["layout"] = view.has_layout ? json(view.layout) : json();
        into["variables"] = json::object();
        for (const auto &variable : view.variables)
            into["variables"][variable.first] = variable.second;
        into["messages"] = json::array();
        for (const json &message : view.messages)
            into["messages"].push_back(message);
    };
    json result;
    result["game"] = {{"connected", current != nullptr},
                      {"connection", current ? current->number : 0},
                      {"connections", connections},
                      {"webRoot", has_web_root ? json(web_root) : json()}};
    const char *mode = reply_mode == ReplyMode::automatic   ? "auto"
                       : reply_mode == ReplyMode::delivered ? "delivered"
                       : reply_mode == ReplyMode::none      ? "none"
                                                            : "code";
    result["reply"] = {{"mode", mode}, {"code", reply_code}};
    json session = json::object();
    view_json(session_view, session);
    result["session"] = session;
    json clients = json::array();
    for (const Client &client : model.clients()) {
        json entry = {{"id", client.id},
                      {"type", client.type},
                      {"name", client.name},
                      {"connected", client.connected},
                      {"interactive", client.interactive},
                      {"visibility", client.visibility},
                      {"controllers", json::array()}};
        for (const Controller &c : client.controllers)
            entry["controllers"].push_back({{"type", c.type}, {"name", c.name}, {"index", c.index}});
        auto view = client_views.find(client.id);
        view_json(view == client_views.end() ? ClientView() : view->second, entry);
        clients.push_back(entry);
    }
    result["clients"] = clients;
    json log = json::array();
    for (const Frame &frame : frames) {
        if (frame.number <= after_frame)
            continue;
        log.push_back({{"number", frame.number},
                       {"fromGame", frame.from_game},
                       {"client", frame.client},
                       {"summary", frame.summary},
                       {"text", frame.text}});
    }
    result["frames"] = log;
    result["lastFrame"] = frame_count;
    return result;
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

void Host::finish_locked(Connection &connection)
{
    connection.finishing = true;
    connection.outbox_changed.notify_all();
}

void Host::end_connection(Connection &connection)
{
    if (connection.writer.joinable())
        connection.writer.join();
    connection.socket.close();
    if (connection.reader.joinable())
        connection.reader.join();
}

void Host::write_loop(const std::shared_ptr<Connection> &connection)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        connection->outbox_changed.wait(
            lock, [&] { return connection->finishing || !connection->outbox.empty(); });
        if (connection->outbox.empty())
            return;
        std::string text = std::move(connection->outbox.front());
        connection->outbox.pop_front();
        lock.unlock();
        const int size = static_cast<int>(text.size());
        const bool written = connection->socket.write(text.data(), size, write_deadline) == size;
        lock.lock();
        if (!written) {
            if (!connection->closed_by_host)
                print("the connection broke while sending to the game (connection " +
                      std::to_string(connection->number) + ")");
            connection->outbox.clear();
            // The reader finds the connection gone and ends it.
            lock.unlock();
            connection->socket.close();
            return;
        }
    }
}

void Host::join_retired()
{
    std::vector<std::shared_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended.swap(retired);
    }
    for (auto &connection : ended)
        end_connection(*connection);
}

void Host::accept_loop()
{
    for (;;) {
        long long handle = listener->accept();
        if (handle == -1) {
            // The listener was closed by stop(), or accepting failed for a
            // moment (too many open files): try again shortly unless stopping.
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; }))
                return;
            continue;
        }
        join_retired();
        std::shared_ptr<Connection> previous;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                pirk::Socket refused(handle);
                return;
            }
            previous = std::move(current);
            if (previous) {
                previous->closed_by_host = true;
                previous->outbox.clear();
                finish_locked(*previous);
            }
        }
        if (previous) {
            print("a new connection replaces connection " + std::to_string(previous->number));
            previous->socket.close();
            end_connection(*previous);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // stop() may have run while the previous reader was being joined.
        if (stopping) {
            pirk::Socket refused(handle);
            return;
        }
        auto connection = std::make_shared<Connection>(handle, ++connections);
        connection->reader = std::thread([this, connection] { read_loop(connection); });
        connection->writer = std::thread([this, connection] { write_loop(connection); });
        current = connection;
        print("game connected (connection " + std::to_string(connection->number) + ")");
        send_client_list_locked();
        notify_locked();
    }
}

void Host::read_loop(const std::shared_ptr<Connection> &connection)
{
    std::vector<char> buffer(pirk::max_frame_payload);
    for (;;) {
        int n = connection->socket.read(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!connection->closed_by_host) {
                print(n == 0 ? "game disconnected (connection " +
                                   std::to_string(connection->number) + ")"
                             : "connection " + std::to_string(connection->number) +
                                   " broke or sent a frame of an invalid length; closed");
            }
            if (current == connection) {
                current.reset();
                retired.push_back(connection);
            }
            connection->outbox.clear();
            finish_locked(*connection);
            connection->socket.close();
            notify_locked();
            return;
        }
        GameMessage message = read_game_message(buffer.data(), static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex);
        print("<- " + message.description);
        ++received;
        log_frame_locked(true, message.names_client ? message.client_id : std::string(),
                         message.description,
                         std::string(buffer.data(), static_cast<std::size_t>(n)));
        remember_locked(message);
        if (message.is_application_message && current == connection)
            answer_locked(message);
        notify_locked();
    }
}

void Host::answer_locked(const GameMessage &message)
{
    if (reply_mode == ReplyMode::none)
        return;
    bool delivered = reply_mode == ReplyMode::delivered;
    std::string code = reply_code;
    if (reply_mode == ReplyMode::automatic) {
        const Client *client = message.names_client ? model.find(message.client_id) : nullptr;
        delivered = client && client->connected;
        code = !client ? "UNKNOWN_CLIENT_ID" : client->connected ? "" : "NOT_CONNECTED";
    }
    print(delivered ? "-> messageAck: delivered" : "-> messageAck: not delivered, " + code);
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
    notify_locked();
    return result;
}

std::string Host::execute_locked(std::unique_lock<std::mutex> &lock, const Command &command)
{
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
    case CommandKind::add_client:
    case CommandKind::remove_client:
    case CommandKind::set_connected:
    case CommandKind::set_interactive:
    case CommandKind::set_visibility:
    case CommandKind::add_controller:
    case CommandKind::remove_controller:
    case CommandKind::rename_controller: {
        std::string id;
        std::string error = model.apply(command, &id);
        if (!error.empty())
            return error;
        const Client *client = model.find(id);
        if (command.kind == CommandKind::remove_client)
            client_views.erase(id);
        else if (command.kind == CommandKind::add_client)
            client_views.erase(id);  // a new client of an old id starts afresh
        if (command.kind == CommandKind::add_client)
            print("client arrives: " + describe_client(*client));
        else if (command.kind == CommandKind::remove_client)
            print("client leaves: " + id);
        else
            print("client changes: " + describe_client(*client));
        send_client_list_locked();
        return {};
    }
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
        print(line);
        if (!send_locked(message, command.kind == CommandKind::send_message ? command.client
                                                                            : std::string()))
            return "the connection broke while sending";
        return {};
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
        connection->closed_by_host = true;
        connection->outbox.clear();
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
    }
    return {};
}

}  // namespace pirk_host
