#include "pirk_client.h"

#include <utility>

#include "pirk_session.h"

namespace pirk {

PirkClient::PirkClient() : PirkClient(UNKNOWN_CLIENT_TYPE, "", "") {}

PirkClient::PirkClient(Type type, const char *id, const char *name)
    : type(type),
      id(id),
      name(name),
      connected(false),
      interactive(false),
      visibility(VISIBLE),
      session(nullptr)
{
}

const PirkClient::Device *PirkClient::get_device(std::uint32_t index) const
{
    return index < devices.size() ? &devices[index] : nullptr;
}

int PirkClient::set_active_layout(const char *layout)
{
    if (!session)
        return ERROR_INVALID_HANDLE;
    return session->set_active_layout(layout, id.c_str());
}

int PirkClient::set_variable(const char *variable, const char *value)
{
    if (!session)
        return ERROR_INVALID_HANDLE;
    return session->set_variable(variable, value, id.c_str());
}

int PirkClient::send_message(MessageType message_type, const char *data)
{
    if (!session)
        return ERROR_INVALID_HANDLE;
    return session->send_message(message_type, data, id.c_str());
}

void PirkClient::on_state_changed(StateCallback callback)
{
    state_changed = std::move(callback);
}

void PirkClient::on_devices_changed(DevicesCallback callback)
{
    devices_changed = std::move(callback);
}

void PirkClient::on_message_received(MessageCallback callback)
{
    message_received = std::move(callback);
}

void PirkClient::set_connected(bool value)
{
    bool old = connected;
    connected = value;
    if (old != value)
        notify_state(CONNECTED_CHANGED);
}

void PirkClient::set_interactive(bool value)
{
    bool old = interactive;
    interactive = value;
    if (old != value)
        notify_state(INTERACTIVE_CHANGED);
}

void PirkClient::set_visibility(Visibility value)
{
    Visibility old = visibility;
    visibility = value;
    if (old != value)
        notify_state(VISIBILITY_CHANGED);
}

// The game may replace a callback from inside that very callback; calling a
// copy keeps the running function object alive until it returns.
void PirkClient::notify_state(State property)
{
    if (StateCallback callback = state_changed)
        callback(property);
}

void PirkClient::dispatch_message(MessageType message_type, const char *data)
{
    if (MessageCallback callback = message_received)
        callback(message_type, data);
}

}  // namespace pirk
