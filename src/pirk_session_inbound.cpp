// The handling of every frame the host sends. It runs on the link's reader
// thread under the link's callback mutex, or in a queued session on the
// thread that calls dispatch() (which admits one caller at a time), so frames
// are handled one at a time and in order; it is also the only writer of the
// registry while the link runs. The locks each callback runs under:
// src/LOCKING.md.

#include <exception>
#include <string>

#include "helper.h"
#include "pirk_session.h"

namespace pirk {

namespace {

// Error-code names of the host's "failed" and "messageAck" messages; a
// position is added to the base code of its message.
const char *failed_errors[] = {"NO_ERROR", "REQUEST_INVALID"};
constexpr unsigned int failed_error_count = 2;
const char *ack_errors[] = {"NO_ERROR", "UNKNOWN_CLIENT_ID", "NOT_CONNECTED", "SEND_ERROR", "TIMEOUT"};
constexpr unsigned int ack_error_count = 5;

// What a missing member reads as. Never written, so every thread may share it.
const nlohmann::json null_value;

const nlohmann::json &member(const nlohmann::json &json, const char *key)
{
    if (!json.is_object())
        return null_value;
    auto it = json.find(key);
    return it == json.end() ? null_value : *it;
}

// The entries of a "client" or "controller" member are what iterating the
// JSON value gives: the elements of an array, the member values of an object
// in key order, nothing for null and the value itself for any other single
// value. size() counts them the same way.

}  // namespace

void PirkSession::on_data_received(const void *data, unsigned int size)
{
    if (!data)
        return;
    // Nothing may escape to the link's reader thread: a frame whose handling
    // fails is dropped, and the next one is handled as usual.
    try {
        const char *begin = static_cast<const char *>(data);
        const nlohmann::json message = nlohmann::json::parse(begin, begin + size, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            return;
        auto type_member = message.find("type");
        if (type_member == message.end() || !type_member->is_string())
            return;
        const std::string &type = type_member->get_ref<const std::string &>();
        const nlohmann::json &body = member(message, "data");

        if (type == "clientList") {
            handle_client_list(body);
        } else if (type == "message") {
            handle_message(body);
        } else if (type == "messageAck") {
            if (!Helper::parse_bool(body, "delivered"))
                dispatch_error_code(ERROR_NOT_DELIVERED, ack_errors, ack_error_count, body);
        } else if (type == "failed") {
            dispatch_error_code(ERROR_REQUEST_FAILED, failed_errors, failed_error_count, body);
        }
    } catch (const std::exception &) {
    }
}

void PirkSession::handle_message(const nlohmann::json &body)
{
    const std::string id = Helper::parse_string(body, "clientId");
    // Held while the client's message callback runs, so the record cannot be
    // dropped from the registry under it.
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = clients.find(id);
    if (it == clients.end())
        return;
    const PirkClient::MessageType kind = parse_message_type(Helper::parse_string(body, "type"));
    const nlohmann::json &payload = member(body, "data");
    if (!payload.is_string())
        return;
    it->second->dispatch_message(kind, payload.get_ref<const std::string &>().c_str());
}

void PirkSession::handle_client_list(const nlohmann::json &data)
{
    if (!data.is_object() && !data.is_null())
        return;

    // local_clients holds the clients that this list has not named yet: a
    // named client's entry keeps its key and loses its record. Its entries
    // are only ever reset, never erased, so that copying the registry into it
    // reuses their nodes from list to list instead of allocating one per
    // client.
    {
        std::lock_guard<std::mutex> lock(clients_mutex);
        local_clients = clients;
    }

    struct Release {
        Registry &clients;
        ~Release()
        {
            for (auto &entry : clients)
                entry.second.reset();
        }
    } release{local_clients};

    for (const nlohmann::json &entry : member(data, "client")) {
        // An entry that cannot describe a client names none: the clients
        // before and after it keep their effect.
        if (!entry.is_object() && !entry.is_null())
            continue;
        apply_client_entry(entry);
    }

    std::lock_guard<std::mutex> lock(clients_mutex);
    for (auto &gone : local_clients) {
        if (!gone.second)
            continue;
        clients.erase(gone.first);
        client_count.store(clients.size());
        // Read without callbacks_mutex: the two locks are never held together.
        // The copy keeps the running function object alive should the
        // callback replace itself.
        if (ClientCallback callback = client_removed)
            callback(gone.second);
        // Drops the session's last reference; a record nobody else holds is
        // destroyed here, still under clients_mutex.
        gone.second.reset();
    }
}

void PirkSession::apply_client_entry(const nlohmann::json &entry)
{
    const std::string id = Helper::parse_string(entry, "clientId");
    // The game names a client by its id as a C string, which ends at the
    // first NUL: such an id would read as another client's and its requests
    // would reach that one. It names no client the game can address.
    if (id.find('\0') != std::string::npos)
        return;
    std::shared_ptr<PirkClient> client;
    bool known = false;

    auto it = local_clients.find(id);
    if (it != local_clients.end() && it->second) {
        client = std::move(it->second);
        known = true;
    } else {
        const PirkClient::Type type = parse_client_type(Helper::parse_string(entry, "type").c_str());
        const std::string name = Helper::parse_string(entry, "friendlyName");
        client = std::make_shared<PirkClient>(type, id.c_str(), name.c_str());
        client->set_session(this);
        std::lock_guard<std::mutex> lock(clients_mutex);
        // The registry holds the id but local_clients no longer does: an
        // earlier entry of this same list named it (or created it). The repeat is skipped, so
        // the game is only ever handed the record that the registry holds,
        // announced once and removed once.
        if (!clients.emplace(id, client).second)
            return;
        client_count.store(clients.size());
    }

    const nlohmann::json &state = member(entry, "state");
    client->set_connected(Helper::parse_bool(state, "connected"));
    client->set_interactive(Helper::parse_bool(state, "interactive"));
    client->set_visibility(parse_client_visibility(Helper::parse_string(state, "visibility").c_str()));

    const bool devices_changed = rewrite_devices(*client, member(entry, "controller"));

    std::lock_guard<std::mutex> lock(callbacks_mutex);
    if (known) {
        if (devices_changed)
            client->notify_devices_changed();
    } else if (client_added) {
        client_added(client);
    }
}

bool PirkSession::rewrite_devices(PirkClient &client, const nlohmann::json &controllers)
{
    std::vector<PirkClient::Device> &devices = client.devices;
    // A shorter list is built again from scratch; otherwise devices are
    // compared and updated position by position, and the rest appended.
    bool changed = controllers.size() < devices.size();
    if (changed)
        devices.clear();

    std::size_t i = 0;
    for (const nlohmann::json &controller : controllers) {
        const PirkClient::DeviceType type =
            parse_device_type(Helper::parse_string(controller, "controllerType").c_str());
        std::string name = Helper::parse_string(controller, "friendlyName");
        const std::uint32_t index = Helper::parse_uint32(controller, "deviceIndex");
        if (i < devices.size()) {
            PirkClient::Device &device = devices[i];
            const bool differs = device.type != type || device.index != index || device.name != name;
            device.type = type;
            device.index = index;
            // The name is stored only when it changed, so that a caller's
            // pointer to the text of an unchanged device stays valid.
            if (device.name != name)
                device.name = std::move(name);
            changed = changed || differs;
        } else {
            devices.push_back(PirkClient::Device{type, index, std::move(name)});
            changed = true;
        }
        ++i;
    }
    return changed;
}

}  // namespace pirk
