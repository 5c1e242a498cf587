// The handling of every frame the host sends. It runs on the link's reader
// thread under the link's callback mutex, or in a queued session on the
// thread that calls dispatch() (which admits one caller at a time), so frames
// are handled one at a time and in order; it is also the only writer of the
// registry while the link runs. The locks each callback runs under:
// src/LOCKING.md.

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "frame.h"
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

// The key goes in as a view, so that each comparison of the map's lookup is
// one memcmp of known lengths instead of a strlen and a compare.
const nlohmann::json &member(const nlohmann::json &json, std::string_view key)
{
    if (!json.is_object())
        return null_value;
    auto it = json.find(key);
    return it == json.end() ? null_value : *it;
}

// What a missing or mistyped text member reads as.
const std::string empty_text;

// The text of a value found already, or the empty string when it is not a
// string. Valid as long as the value is.
const std::string &text_of(const nlohmann::json &value)
{
    return value.is_string() ? value.get_ref<const std::string &>() : empty_text;
}

// Helper::parse_string without the copy.
const std::string &text_member(const nlohmann::json &json, std::string_view key)
{
    return text_of(member(json, key));
}

// a < b for a key (never empty) and a member name, with the first bytes
// compared before any call: the keys of an object mostly differ there.
bool key_before(std::string_view a, const std::string &b)
{
    const unsigned char first_a = static_cast<unsigned char>(a[0]);
    const unsigned char first_b = static_cast<unsigned char>(b.c_str()[0]);
    if (first_a != first_b)
        return first_a < first_b;
    return a < b;
}

// Several members of one object found in a single walk over its members,
// which the JSON library keeps sorted: `keys` must be in ascending byte order.
// A member that is missing, or all of them when `json` is not an object, is
// null_value. Cheaper than a lookup per key for the small objects of a list.
template <std::size_t N>
void find_members(const nlohmann::json &json, const std::string_view (&keys)[N], const nlohmann::json *(&out)[N])
{
    for (const nlohmann::json *&value : out)
        value = &null_value;
    if (!json.is_object())
        return;
    std::size_t next = 0;
    for (auto it = json.begin(); it != json.end() && next < N; ++it) {
        const std::string &key = it.key();
        while (next < N && key_before(keys[next], key))
            ++next;
        if (next < N && keys[next] == key)
            out[next++] = &*it;
    }
}

// Helper::parse_bool of a member found already: false unless it is the JSON
// value true.
bool flag_of(const nlohmann::json &value)
{
    return value.is_boolean() && value.get<bool>();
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
    const char *begin = static_cast<const char *>(data);
    // Handling a list twice in a row changes nothing the second time: every
    // record it names already has its state and devices, and the records it
    // does not name are gone. Only lists change the registry, so the list
    // last handled is still the registry's state, whatever frames came
    // between.
    if (size == last_list.size() && size > 0 && std::memcmp(begin, last_list.data(), size) == 0)
        return;
    // Nothing may escape to the link's reader thread: a frame whose handling
    // fails is dropped, and the next one is handled as usual.
    try {
        const nlohmann::json message = nlohmann::json::parse(begin, begin + size, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            return;
        auto type_member = message.find("type");
        if (type_member == message.end() || !type_member->is_string())
            return;
        const std::string &type = type_member->get_ref<const std::string &>();
        const nlohmann::json &body = member(message, "data");

        if (type == "clientList") {
            // Forgotten first: a list whose handling fails part of the way
            // is handled in full when it comes again.
            last_list.clear();
            handle_client_list(body);
            // Room for the largest frame from the first list on, so that a
            // list that only grows by a state's text allocates nothing.
            last_list.reserve(max_frame_payload);
            last_list.assign(begin, size);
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
    // One walk over the body's members; the id is looked up in place, so a
    // message costs no copy of it.
    static constexpr std::string_view message_keys[] = {"clientId", "data", "type"};
    const nlohmann::json *fields[3];
    find_members(body, message_keys, fields);
    const std::string &id = text_of(*fields[0]);
    // Held while the client's message callback runs, so the record cannot be
    // dropped from the registry under it.
    MutexLock lock(clients_mutex);
    auto it = clients.find(id);
    if (it == clients.end())
        return;
    const PirkClient::MessageType kind = parse_message_type(text_of(*fields[2]));
    const nlohmann::json &payload = *fields[1];
    if (!payload.is_string())
        return;
    it->second->dispatch_message(kind, payload.get_ref<const std::string &>().c_str());
}

void PirkSession::handle_client_list(const nlohmann::json &data)
{
    if (!data.is_object() && !data.is_null())
        return;

    // Mark and sweep: every record the list names takes the list's number,
    // and those left with an older number are the ones it dropped. Nothing is
    // copied, so an unchanged list allocates nothing beyond its parse.
    const std::uint64_t generation = ++list_generation;
    std::size_t named = 0;
    for (const nlohmann::json &entry : member(data, "client")) {
        // An entry that cannot describe a client names none: the clients
        // before and after it keep their effect.
        if (!entry.is_object() && !entry.is_null())
            continue;
        if (apply_client_entry(entry))
            ++named;
    }

    if (named == registry_of_writer().size())
        return;
    MutexLock lock(clients_mutex);
    for (auto it = clients.begin(); it != clients.end();) {
        if (it->second->listed_in == generation) {
            ++it;
            continue;
        }
        std::shared_ptr<PirkClient> gone = std::move(it->second);
        it = clients.erase(it);
        client_count.store(clients.size());
        // Read without callbacks_mutex: the two locks are never held together.
        // The copy keeps the running function object alive should the
        // callback replace itself.
        if (ClientCallback callback = client_removed)
            callback(gone);
        // Drops the session's last reference; a record nobody else holds is
        // destroyed here, still under clients_mutex.
        gone.reset();
    }
}

bool PirkSession::apply_client_entry(const nlohmann::json &entry)
{
    static constexpr std::string_view entry_keys[] = {"clientId", "controller", "state"};
    const nlohmann::json *fields[3];
    find_members(entry, entry_keys, fields);
    // Read in place: a known client costs a hash lookup and no copy of its id.
    const std::string &id = text_of(*fields[0]);
    // The game names a client by its id as a C string, which ends at the
    // first NUL: such an id would read as another client's and its requests
    // would reach that one. It names no client the game can address, and it
    // is not one of the registry's, so the list's sweep is unaffected.
    if (id.find('\0') != std::string::npos)
        return false;
    // A known record is used through the registry's own reference: only this
    // thread removes records, and not before the list's last entry.
    PirkClient *client = nullptr;
    std::shared_ptr<PirkClient> created;

    const Registry &registry = registry_of_writer();
    auto it = registry.find(id);
    if (it != registry.end()) {
        // An id that an earlier entry of this same list named (or created) is
        // skipped, so the game is only ever handed the record that the
        // registry holds, announced once and removed once.
        if (it->second->listed_in == list_generation)
            return false;
        client = it->second.get();
    } else {
        const PirkClient::Type type = parse_client_type(text_member(entry, "type").c_str());
        created = std::make_shared<PirkClient>(type, id.c_str(), text_member(entry, "friendlyName").c_str());
        created->set_session(this);
        client = created.get();
        MutexLock lock(clients_mutex);
        clients.emplace(id, created);
        client_count.store(clients.size());
    }
    client->listed_in = list_generation;

    static constexpr std::string_view state_keys[] = {"connected", "interactive", "visibility"};
    const nlohmann::json *state[3];
    find_members(*fields[2], state_keys, state);
    client->set_connected(flag_of(*state[0]));
    client->set_interactive(flag_of(*state[1]));
    client->set_visibility(parse_client_visibility(text_of(*state[2]).c_str()));

    const bool devices_changed = rewrite_devices(*client, *fields[1]);

    if (!created) {
        // Nothing to report, so no lock to take either.
        if (!devices_changed)
            return true;
        MutexLock lock(callbacks_mutex);
        client->notify_devices_changed();
        return true;
    }
    MutexLock lock(callbacks_mutex);
    if (client_added)
        client_added(created);
    return true;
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
    static constexpr std::string_view controller_keys[] = {"controllerType", "deviceIndex", "friendlyName"};
    for (const nlohmann::json &controller : controllers) {
        const nlohmann::json *fields[3];
        find_members(controller, controller_keys, fields);
        const PirkClient::DeviceType type = parse_device_type(text_of(*fields[0]).c_str());
        const std::uint32_t index = Helper::uint32_of(*fields[1]);
        // Compared in place; only a name that changed is copied.
        const std::string &name = text_of(*fields[2]);
        if (i < devices.size()) {
            PirkClient::Device &device = devices[i];
            const bool renamed = device.name != name;
            const bool differs = device.type != type || device.index != index || renamed;
            device.type = type;
            device.index = index;
            // The name is stored only when it changed, so that a caller's
            // pointer to the text of an unchanged device stays valid.
            if (renamed)
                device.name = name;
            changed = changed || differs;
        } else {
            devices.push_back(PirkClient::Device{type, index, name});
            changed = true;
        }
        ++i;
    }
    return changed;
}

}  // namespace pirk
