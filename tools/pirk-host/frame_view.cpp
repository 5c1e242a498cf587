// What the front end sees: the log of frames both ways and what the game
// set for the session and for each client.

#include "host.h"

#include "connection.h"

namespace pirk_host {

void Host::log_frame_locked(bool from_game, const std::string &client, const std::string &summary,
                            const std::string &text)
{
    frames.push_back(Frame{++frame_count, from_game, client, summary, text});
    while (frames.size() > frame_log_size)
        frames.pop_front();
}

void Host::keep_variable_locked(ClientView &view, const std::string &whose,
                                const std::string &name, std::string value)
{
    auto found = view.variables.find(name);
    const std::size_t old_bytes = found == view.variables.end() ? 0 : name.size() + found->second.size();
    const std::size_t new_bytes = name.size() + value.size();
    const bool too_many = found == view.variables.end() && view.variables.size() >= variables_per_client;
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

void Host::forget_view_locked(const std::string &client_id)
{
    auto view = client_views.find(client_id);
    if (view == client_views.end())
        return;
    for (const auto &variable : view->second.variables)
        variable_bytes -= variable.first.size() + variable.second.size();
    client_views.erase(view);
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
            keep_variable_locked(*view, message.names_client ? message.client_id : "all", name,
                                 text("value"));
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

}  // namespace pirk_host
