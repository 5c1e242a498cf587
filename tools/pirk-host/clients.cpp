#include "clients.h"

#include <algorithm>

#include "frame.h"

#include "protocol.h"

namespace pirk_host {

bool ClientModel::changes_clients(CommandKind kind)
{
    switch (kind) {
    case CommandKind::add_client:
    case CommandKind::remove_client:
    case CommandKind::set_connected:
    case CommandKind::set_interactive:
    case CommandKind::set_visibility:
    case CommandKind::add_controller:
    case CommandKind::remove_controller:
    case CommandKind::rename_controller:
        return true;
    default:
        return false;
    }
}

const Client *ClientModel::find(const std::string &id) const
{
    for (const Client &client : list) {
        if (client.id == id)
            return &client;
    }
    return nullptr;
}

Client *ClientModel::find_mutable(const std::string &id)
{
    return const_cast<Client *>(static_cast<const ClientModel *>(this)->find(id));
}

std::string ClientModel::next_id() const
{
    for (unsigned number = next_number;; ++number) {
        std::string id = "client-" + std::to_string(number);
        if (!find(id))
            return id;
    }
}

std::string ClientModel::check(const Command &command) const
{
    if (command.kind == CommandKind::add_client) {
        if (!command.client.empty() && find(command.client))
            return "a client with the id '" + command.client + "' is already there";
    } else if (command.kind == CommandKind::send_message) {
        if (!find(command.client))
            return "no client with the id '" + command.client + "'";
        if (!fits_in_frame(message_from_client(command.client, command.type, command.text)))
            return "the message is longer than a frame can carry (" + frame_limit_text() + ")";
        return {};
    } else if (!changes_clients(command.kind)) {
        return {};
    }

    if (command.kind != CommandKind::add_client && !find(command.client))
        return "no client with the id '" + command.client + "'";
    const Client *client = find(command.client);
    auto has_index = [&](std::uint32_t index) {
        return std::any_of(client->controllers.begin(), client->controllers.end(),
                           [&](const Controller &c) { return c.index == index; });
    };
    switch (command.kind) {
    case CommandKind::add_controller:
        if (has_index(command.index))
            return "client '" + command.client + "' already has a controller with index " +
                   std::to_string(command.index);
        break;
    case CommandKind::remove_controller:
    case CommandKind::rename_controller:
        if (!has_index(command.index))
            return "client '" + command.client + "' has no controller with index " +
                   std::to_string(command.index);
        break;
    default:
        break;
    }

    // The whole list must still fit in one frame once the change is made.
    ClientModel changed = *this;
    changed.apply_unchecked(command);
    if (!fits_in_frame(changed.client_list()))
        return "the client list would be longer than a frame can carry (" + frame_limit_text() +
               ")";
    return {};
}

std::string ClientModel::apply(const Command &command, std::string *added_id)
{
    std::string error = check(command);
    if (!error.empty())
        return error;
    std::string id = apply_unchecked(command);
    if (added_id)
        *added_id = id;
    return {};
}

std::string ClientModel::apply_unchecked(const Command &command)
{
    if (command.kind == CommandKind::add_client) {
        Client client;
        client.id = command.client.empty() ? next_id() : command.client;
        client.type = command.type;
        client.name = command.name;
        if (command.client.empty())
            ++next_number;
        list.push_back(client);
        return client.id;
    }
    if (command.kind == CommandKind::remove_client) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const Client &c) { return c.id == command.client; }),
                   list.end());
        return command.client;
    }
    Client *client = find_mutable(command.client);
    if (!client)
        return command.client;
    auto controller = std::find_if(client->controllers.begin(), client->controllers.end(),
                                   [&](const Controller &c) { return c.index == command.index; });
    switch (command.kind) {
    case CommandKind::set_connected: client->connected = command.value; break;
    case CommandKind::set_interactive: client->interactive = command.value; break;
    case CommandKind::set_visibility: client->visibility = command.visibility; break;
    case CommandKind::add_controller:
        client->controllers.push_back(Controller{command.type, command.name, command.index});
        break;
    case CommandKind::remove_controller:
        if (controller != client->controllers.end())
            client->controllers.erase(controller);
        break;
    case CommandKind::rename_controller:
        if (controller != client->controllers.end())
            controller->name = command.name;
        break;
    default:
        break;
    }
    return command.client;
}

nlohmann::json ClientModel::client_list() const
{
    nlohmann::json entries = nlohmann::json::array();
    for (const Client &client : list) {
        nlohmann::json controllers = nlohmann::json::array();
        for (const Controller &c : client.controllers)
            controllers.push_back(
                {{"controllerType", c.type}, {"friendlyName", c.name}, {"deviceIndex", c.index}});
        entries.push_back({{"clientId", client.id},
                           {"type", client.type},
                           {"friendlyName", client.name},
                           {"state",
                            {{"connected", client.connected},
                             {"interactive", client.interactive},
                             {"visibility", client.visibility}}},
                           {"controller", controllers}});
    }
    return {{"type", "clientList"}, {"data", {{"client", entries}}}};
}

bool check_scenario(const std::vector<ScenarioLine> &lines, ScenarioFault &fault)
{
    ClientModel model;
    const ScenarioLine *quit = nullptr;
    for (const ScenarioLine &line : lines) {
        // The run stops at quit, so whatever follows it would silently never
        // happen: almost always a quit left in by mistake.
        if (quit) {
            fault = ScenarioFault{line.line, "this command never runs: the scenario quits on line " +
                                                 std::to_string(quit->line)};
            return false;
        }
        if (line.command.kind == CommandKind::quit) {
            quit = &line;
            continue;
        }
        std::string error = ClientModel::changes_clients(line.command.kind)
                                ? model.apply(line.command)
                                : model.check(line.command);
        if (!error.empty()) {
            fault = ScenarioFault{line.line, error};
            return false;
        }
    }
    return true;
}

std::string frame_limit_text()
{
    return "at most " + std::to_string(pirk::max_frame_payload) + " bytes";
}

std::string describe_client(const Client &client)
{
    std::string text = client.id + " " + quoted(client.name) + " " + client.type + ", " +
                       (client.connected ? "connected" : "not connected") + ", " +
                       (client.interactive ? "interactive" : "not interactive") + ", " +
                       client.visibility;
    if (client.controllers.empty())
        return text + ", no controllers";
    text += ", controllers:";
    for (const Controller &c : client.controllers)
        text += " " + std::to_string(c.index) + "=" + c.type + " " + quoted(c.name);
    return text;
}

}  // namespace pirk_host
