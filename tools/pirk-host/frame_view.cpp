// What the front end sees: the log of frames both ways, what the game set for
// the session and for each client, and the changes of all that in order, so
// that a page once shown a snapshot is sent only what changed.

#include "host.h"

#include <chrono>

#include "connection.h"

namespace pirk_host {

namespace {

using nlohmann::json;

// Wall-clock time, not a steady clock, because these values are shown as moments in time as well
// as subtracted from one another.
std::uint64_t now_us()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Builds the one JSON form of a frame, used both for the live "frame" change and for the snapshot,
// so a page reads either the same way. A time of 1500250 us goes out as 1500.25.
json frame_json(std::uint64_t number, bool from_game, const std::string &client,
                const std::string &summary, const std::string &text, std::uint64_t time_us)
{
    // Milliseconds since 1970 with the microseconds as a fraction: the page
    // shows the host's own time of every frame.
    return {{"number", number},     {"fromGame", from_game}, {"client", client},
            {"summary", summary},   {"text", text},
            {"time", static_cast<double>(time_us) / 1000.0}};
}

// Holds only what the model says of a client. publish_view_locked compares this whole object with
// the one last shown, so a field added here also becomes one whose change is sent. Layout,
// variables and messages stay out because they travel as changes of their own.
json client_json(const Client &client)
{
    json entry = {{"id", client.id},
                  {"type", client.type},
                  {"name", client.name},
                  {"connected", client.connected},
                  {"interactive", client.interactive},
                  {"visibility", client.visibility},
                  {"controllers", json::array()}};
    for (const Controller &c : client.controllers)
        entry["controllers"].push_back({{"type", c.type}, {"name", c.name}, {"index", c.index}});
    return entry;
}

// JSON null stands for the whole session, so it can't be mistaken for a client whose id is an
// empty string.
json client_field(const GameMessage &message)
{
    return message.names_client ? json(message.client_id) : json();
}

}  // namespace

// Numbers the change and appends it, dropping the oldest ones beyond change_log_size. The numbers
// must run without gaps, since changes_since computes a change's position in the queue from its
// number alone. Call with the mutex held, in the order the page should apply the changes.
void Host::record_change_locked(json change)
{
    change["seq"] = ++change_count;
    view_changes.push_back(std::move(change));
    while (view_changes.size() > change_log_size)
        view_changes.pop_front();
}

// Logs the frame and records it as a change, with one time for both. read_loop calls this before
// remember_locked under the same lock, which is why frame_count is then the number of the frame
// being remembered.
void Host::log_frame_locked(bool from_game, const std::string &client, const std::string &summary,
                            const std::string &text)
{
    const std::uint64_t time = now_us();
    frames.push_back(Frame{++frame_count, from_game, client, summary, text, time});
    while (frames.size() > frame_log_size)
        frames.pop_front();
    record_change_locked(
        {{"type", "frame"}, {"frame", frame_json(frame_count, from_game, client, summary, text, time)}});
}

// Stores a variable if both limits allow it: the number of names in this view, and the bytes of
// names and values over all views together. A refused update leaves the old value in place.
// Replacing a value is never refused for the number of names, only for bytes.
void Host::keep_variable_locked(ClientView &view, const std::string &whose,
                                const std::string &name, std::string value)
{
    auto found = view.variables.find(name);
    // Only the difference counts against the shared limit: "abc" going from a 5-byte to a 10-byte
    // value replaces 8 bytes with 13, so the total grows by 5.
    const std::size_t old_bytes = found == view.variables.end() ? 0 : name.size() + found->second.size();
    const std::size_t new_bytes = name.size() + value.size();
    const bool too_many = found == view.variables.end() && view.variables.size() >= variables_per_client;
    // The old size is part of variable_bytes, so subtracting it first can't wrap below zero.
    const bool too_big = variable_bytes - old_bytes + new_bytes > variable_bytes_limit;
    if (too_many || too_big) {
        // Said once per client, or the game that fills it would flood the log.
        if (!view.told_full)
            print("variable " + quoted(name) + " for " + whose + " is not kept, nor any more like it: " +
                  (too_many ? "a client keeps at most " + std::to_string(variables_per_client) +
                                  " variables"
                            : "the variables kept take at most " +
                                  std::to_string(variable_bytes_limit / 1024) + " KiB in all"));
        view.told_full = true;
        return;
    }
    variable_bytes = variable_bytes - old_bytes + new_bytes;
    if (found == view.variables.end())
        view.variables.emplace(name, std::move(value));
    else
        found->second = std::move(value);
}

// Drops a client's view and gives its bytes back to the shared total. Erasing the view without
// that would leave less and less room for the other clients' variables.
void Host::forget_view_locked(const std::string &client_id)
{
    auto view = client_views.find(client_id);
    if (view == client_views.end())
        return;
    for (const auto &variable : view->second.variables)
        variable_bytes -= variable.first.size() + variable.second.size();
    client_views.erase(view);
}

// Keeps what a frame from the game sets, for the session or for one client, and records the
// change. A frame of another type leaves the view as it is. The frame must already be logged,
// because a message is stored under the current frame_count.
void Host::remember_locked(const GameMessage &message)
{
    const json &data = message.data;
    if (message.type == "connect") {
        // A "connect" without a string webRoot clears the earlier one, so an old root never
        // outlives a new announcement.
        has_web_root = data.is_object() && data.contains("webRoot") && data["webRoot"].is_string();
        web_root = has_web_root ? data["webRoot"].get<std::string>() : std::string();
        // No change is recorded here; the next publish_view_locked compares the game's state and
        // sends it if it differs.
        view_stale = true;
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
        // Creates the view at the client's first variable or message, so a listed client may have
        // none yet; snapshot and delivery_locked allow for that.
        view = &client_views[message.client_id];
    }
    // A string is taken as it is, any other JSON value as its dump, and a missing key as empty: 5
    // becomes "5". Invalid UTF-8 is replaced in a dump, which would otherwise throw.
    auto text = [&](const char *key) {
        return data.is_object() && data.contains(key) && data[key].is_string()
                   ? data[key].get<std::string>()
                   : data.is_object() && data.contains(key)
                         ? data[key].dump(-1, ' ', false, json::error_handler_t::replace)
                         : std::string();
    };
    if (message.type == "variable") {
        std::string name = text("name");
        // The layout is kept apart from the variables and counts towards neither of their limits.
        if (name == "controllerLayout") {
            view->has_layout = true;
            view->layout = text("value");
            record_change_locked(
                {{"type", "layout"}, {"client", client_field(message)}, {"layout", view->layout}});
        } else {
            std::string value = text("value");
            keep_variable_locked(*view, message.names_client ? message.client_id : "all", name,
                                 value);
            // Told to the front ends only when it was kept.
            auto kept = view->variables.find(name);
            // Comparing the value matters as well as finding the name: when an update is refused
            // the name may still be there with its old value.
            if (kept != view->variables.end() && kept->second == value)
                record_change_locked({{"type", "variable"},
                                      {"client", client_field(message)},
                                      {"name", name},
                                      {"value", std::move(value)}});
        }
        return;
    }
    // Not shown as received until the host has answered it.
    json entry = {{"kind", text("type")},
                  {"text", text("data")},
                  {"frame", frame_count},
                  {"delivery", "pending"}};
    if (data.is_object() && data.contains("messageId"))
        entry["messageId"] = data["messageId"];
    // The entry is copied here because the same object goes into the change below. delivery_locked
    // later finds the kept copy by its frame number.
    view->messages.push_back(entry);
    while (view->messages.size() > messages_per_client)
        view->messages.pop_front();
    record_change_locked({{"type", "message"}, {"client", client_field(message)}, {"message", entry}});
}

// Marks a kept message with its outcome and tells the pages. The view may be missing or the
// message already trimmed from it; the change is recorded all the same, as the page has its own
// copy.
void Host::delivery_locked(const GameMessage &message, std::uint64_t frame, const std::string &outcome)
{
    ClientView *view = nullptr;
    if (!message.names_client) {
        view = &session_view;
    } else {
        auto found = client_views.find(message.client_id);
        if (found != client_views.end())
            view = &found->second;
    }
    // Stays null when there was no answer, or when the last two frames are not this message and
    // its answer.
    json after = nullptr;
    // The answer, when there is one, is the newest frame; the message is
    // the one before it.
    if (outcome != "unanswered" && frames.size() >= 2) {
        // An answer logged at 2500000 us to a message logged at 2498500 us gives 1.5 ms.
        const Frame &ack = frames.back();
        const Frame &asked = frames[frames.size() - 2];
        if (asked.number == frame)
            after = static_cast<double>(ack.time_us - asked.time_us) / 1000.0;
    }
    if (view) {
        // Searched from the newest end, where a message that was just answered is found soonest.
        for (auto entry = view->messages.rbegin(); entry != view->messages.rend(); ++entry) {
            if ((*entry)["frame"] == frame) {
                (*entry)["delivery"] = outcome;
                (*entry)["ackAfterMs"] = after;
                break;
            }
        }
    }
    record_change_locked({{"type", "delivery"},
                          {"client", client_field(message)},
                          {"frame", frame},
                          {"delivery", outcome},
                          {"ackAfterMs", after}});
}

// Connection 0 means no game is connected; accept_loop numbers connections from 1.
json Host::game_json_locked() const
{
    return {{"connected", current != nullptr},
            {"connection", current ? current->number : 0},
            {"connections", connections},
            {"webRoot", has_web_root ? json(web_root) : json()}};
}

json Host::reply_json_locked() const
{
    const char *mode = reply_mode == ReplyMode::automatic   ? "auto"
                       : reply_mode == ReplyMode::delivered ? "delivered"
                       : reply_mode == ReplyMode::none      ? "none"
                                                            : "code";
    return {{"mode", mode}, {"code", reply_code}};
}

// Compares the present state with what was last shown and records only the differences, then keeps
// the present state as shown. Whoever alters the model or the reply mode must set view_stale, or
// the early return hides the change until something else triggers a comparison.
void Host::publish_view_locked()
{
    const int connection = current ? current->number : 0;
    // The connection total is compared too: a game that came and left between two calls leaves the
    // current number at 0 both times, but raises the total.
    if (!view_stale && connection == shown_connection && connections == shown_connections)
        return;
    view_stale = false;
    shown_connection = connection;
    shown_connections = connections;
    json game = game_json_locked();
    if (game != shown_game) {
        shown_game = game;
        record_change_locked({{"type", "game"}, {"game", game}});
    }
    json reply = reply_json_locked();
    if (reply != shown_reply) {
        shown_reply = reply;
        record_change_locked({{"type", "reply"}, {"reply", reply}});
    }
    std::vector<std::string> order;
    std::map<std::string, json> now;
    for (const Client &client : model.clients()) {
        order.push_back(client.id);
        json entry = client_json(client);
        auto shown = shown_clients.find(client.id);
        if (shown == shown_clients.end()) {
            // A client that arrives has nothing set yet, even under an id
            // that another client had before.
            json arrived = entry;
            arrived["layout"] = nullptr;
            arrived["variables"] = json::object();
            arrived["messages"] = json::array();
            record_change_locked({{"type", "client"}, {"client", arrived}, {"arrived", true}});
        } else if (shown->second != entry) {
            record_change_locked({{"type", "client"}, {"client", entry}, {"arrived", false}});
        }
        // Moved only now, after the comparison and the copy for an arrival have used it.
        now.emplace(client.id, std::move(entry));
    }
    for (const auto &shown : shown_clients) {
        if (now.find(shown.first) == now.end())
            record_change_locked({{"type", "clientRemoved"}, {"id", shown.first}});
    }
    shown_clients.swap(now);
    // Recorded after arrivals and removals, so every id in the list is one the page already knows.
    // Two clients that merely swap places produce this change alone.
    if (order != shown_order) {
        shown_order = order;
        record_change_locked({{"type", "order"}, {"ids", order}});
    }
}

// Everything a page needs to start, with the number of the last change it includes. The page
// continues by asking changes_since for what follows "seq".
json Host::snapshot()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Pending differences must be recorded before "seq" is read. Otherwise they would be numbered
    // after the snapshot that already shows them, and a late arrival would reset that client's
    // variables to none.
    publish_view_locked();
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
    result["game"] = game_json_locked();
    result["reply"] = reply_json_locked();
    json session = json::object();
    view_json(session_view, session);
    result["session"] = session;
    json clients = json::array();
    for (const Client &client : model.clients()) {
        json entry = client_json(client);
        auto view = client_views.find(client.id);
        // A client without a view gets an empty one, so its entry has the same keys as the others.
        view_json(view == client_views.end() ? ClientView() : view->second, entry);
        clients.push_back(entry);
    }
    result["clients"] = clients;
    json log = json::array();
    for (const Frame &frame : frames)
        log.push_back(frame_json(frame.number, frame.from_game, frame.client, frame.summary,
                                 frame.text, frame.time_us));
    result["frames"] = log;
    result["lastFrame"] = frame_count;
    result["seq"] = change_count;
    return result;
}

// Appends the changes numbered above `after`, oldest first, until `out` holds `limit` entries.
// False means the kept changes can't continue from that number, so only a new snapshot can. A
// caller that is up to date gets true and nothing added.
bool Host::changes_since(std::uint64_t after, std::size_t limit, std::vector<json> &out) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (after > change_count)
        return false;
    // With 10 changes made and the last 4 kept, the oldest is 7. After 6 starts at index 0, after
    // 8 at index 2, and after 5 fails because change 6 is gone. With nothing kept this is
    // change_count + 1, which still accepts a caller that is up to date.
    const std::uint64_t oldest = change_count - view_changes.size() + 1;
    if (after + 1 < oldest)
        return false;
    std::size_t at = static_cast<std::size_t>(after + 1 - oldest);
    for (; at < view_changes.size() && out.size() < limit; ++at)
        out.push_back(view_changes[at]);
    return true;
}

}  // namespace pirk_host
