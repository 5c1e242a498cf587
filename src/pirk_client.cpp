#include "pirk_client.h"

#include <atomic>
#include <utility>

#include "envelope_writer.h"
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
    EnvelopeWriter::quoted(id, written_id);
}

Addressee PirkClient::addressee() const
{
    return written_id.empty() ? Addressee(id.c_str()) : Addressee(id.c_str(), &written_id);
}

const PirkClient::Device *PirkClient::get_device(std::uint32_t index) const
{
    return index < devices.size() ? &devices[index] : nullptr;
}

// Each request is counted from before it reads the session pointer until it
// has left the session, so that release, which detaches the record first,
// can wait for the requests that still reached the session (see
// PirkSession::RequestScope).
int PirkClient::set_active_layout(const char *layout)
{
    PirkSession::RequestScope scope;
    PirkSession *owner = session.load();
    if (!owner)
        return ERROR_INVALID_HANDLE;
    return owner->set_active_layout(layout, addressee());
}

int PirkClient::set_variable(const char *variable, const char *value)
{
    PirkSession::RequestScope scope;
    PirkSession *owner = session.load();
    if (!owner)
        return ERROR_INVALID_HANDLE;
    return owner->set_variable(variable, value, addressee());
}

int PirkClient::send_message(MessageType message_type, const char *data)
{
    PirkSession::RequestScope scope;
    PirkSession *owner = session.load();
    if (!owner)
        return ERROR_INVALID_HANDLE;
    return owner->send_message(message_type, data, addressee());
}

// The checks never reach the session itself: the pointer only tells
// whether the record is still attached, as it does for the requests.
int PirkClient::check_active_layout(const char *layout) const
{
    if (!session.load())
        return ERROR_INVALID_HANDLE;
    return PirkSession::check_active_layout(layout, addressee());
}

int PirkClient::check_variable(const char *variable, const char *value) const
{
    if (!session.load())
        return ERROR_INVALID_HANDLE;
    return PirkSession::check_variable(variable, value, addressee());
}

int PirkClient::check_message(MessageType message_type, const char *data) const
{
    if (!session.load())
        return ERROR_INVALID_HANDLE;
    return PirkSession::check_message(message_type, data, addressee());
}

template <typename Callback>
Callback PirkClient::copy(const Callback &callback) const
{
    std::lock_guard<std::mutex> lock(callback_mutex);
    return callback;
}

// The previous callback is moved out under the lock and destroyed after it,
// so whatever the game's function object holds is never freed under the lock.
void PirkClient::on_state_changed(StateCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        std::swap(state_changed, callback);
    }
}

void PirkClient::on_devices_changed(DevicesCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        std::swap(devices_changed, callback);
    }
}

void PirkClient::on_message_received(MessageCallback callback)
{
    {
        std::lock_guard<std::mutex> lock(callback_mutex);
        std::swap(message_received, callback);
    }
}

namespace {

// Only the thread that handles frames writes the state, so a value is read
// first and written only when it changed: an unchanged list costs three
// plain loads per client, not three atomic exchanges. True when it changed.
template <typename T>
bool store_changed(std::atomic<T> &state, T value)
{
    if (state.load(std::memory_order_relaxed) == value)
        return false;
    state.store(value, std::memory_order_release);
    return true;
}

}  // namespace

void PirkClient::set_connected(bool value)
{
    if (store_changed(connected, value))
        notify_state(CONNECTED_CHANGED);
}

void PirkClient::set_interactive(bool value)
{
    if (store_changed(interactive, value))
        notify_state(INTERACTIVE_CHANGED);
}

void PirkClient::set_visibility(Visibility value)
{
    if (store_changed(visibility, value))
        notify_state(VISIBILITY_CHANGED);
}

// Each calls a copy with the lock released: the game's function may set any
// callback of this client, this one included, from inside itself.
void PirkClient::notify_state(State property)
{
    if (StateCallback callback = copy(state_changed))
        callback(property);
}

void PirkClient::notify_devices_changed()
{
    if (DevicesCallback callback = copy(devices_changed))
        callback();
}

void PirkClient::dispatch_message(MessageType message_type, const char *data)
{
    if (MessageCallback callback = copy(message_received))
        callback(message_type, data);
}

}  // namespace pirk
