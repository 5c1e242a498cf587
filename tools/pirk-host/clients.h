#ifndef PIRK_HOST_CLIENTS_H
#define PIRK_HOST_CLIENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"

namespace pirk_host {

struct Controller {
    std::string type;  // a wire name: KEYBOARD, MOUSE, GAMEPAD, UNKNOWN_CONTROLLER_TYPE
    std::string name;
    std::uint32_t index = 0;
};

struct Client {
    std::string id;
    std::string type;  // a wire name: MOBILE, TV, WEB, UNKNOWN_CLIENT_TYPE
    std::string name;
    // A client that arrives is connected, takes input and shows the game.
    bool connected = true;
    bool interactive = true;
    std::string visibility = "VISIBLE";
    std::vector<Controller> controllers;
};

// The simulated clients, in the order they arrived, as the host would list
// them. A scenario is checked against a copy of the model before it runs, so
// that a command that cannot apply is found before anything is sent.
class ClientModel {
public:
    // Whether the command changes the clients, and so sends a new list.
    static bool changes_clients(CommandKind kind);

    // Empty when `command` can run against the clients as they are now;
    // otherwise what is wrong. Commands that do not name a client always can.
    std::string check(const Command &command) const;
    // Applies a command that changes the clients. Returns check()'s verdict;
    // on an error nothing changes. For add_client, `added_id` gets the id.
    std::string apply(const Command &command, std::string *added_id = nullptr);

    const std::vector<Client> &clients() const { return list; }
    const Client *find(const std::string &id) const;

    // {"type":"clientList","data":{"client":[...]}} with every client.
    nlohmann::json client_list() const;

private:
    // Makes the change that check() allowed; returns the id of the client.
    std::string apply_unchecked(const Command &command);
    Client *find_mutable(const std::string &id);
    std::string next_id() const;

    std::vector<Client> list;
    unsigned next_number = 1;
};

// Runs a parsed scenario against an empty model, as the host will run it.
// On the first command that cannot apply, or one that follows quit, it
// returns false with `fault` naming the line and what is wrong.
bool check_scenario(const std::vector<ScenarioLine> &lines, ScenarioFault &fault);

// "at most 16384 bytes": what one frame carries, for the messages that refuse
// something too long.
std::string frame_limit_text();

// One readable line about a client: id, name, type, state and controllers.
std::string describe_client(const Client &client);

}  // namespace pirk_host

#endif
