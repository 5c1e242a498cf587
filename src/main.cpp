// The exported C interface: the one global session and thin wrappers that
// check their handle, call one operation of the library and pass its result
// back. The adapters turn the game's plain function pointers into the
// library's function objects.
//
// Nothing here takes a lock. The game promises that olv_pirk_init and
// olv_pirk_release overlap with nothing else, which is all that guards
// pirk_session; everything else reaches the session through a client record
// whose id and session stay fixed while it is registered.

#include "olv_pirk.h"

#include <memory>
#include <utility>

#include "fatal.h"
#include "pirk_client.h"
#include "pirk_error.h"
#include "pirk_session.h"

// The one session, null while none exists. Exported under its plain name
// like the functions; its type is C++, so it stays out of the public header.
// The braces make this a definition with C linkage: the single-line form
// "extern "C" T x = v;" draws GCC's "initialized and declared extern".
//
// On ELF systems an exported symbol of default visibility can be interposed:
// a game that defines a global of the same name would take its place, and
// the library would then use the game's variable. Protected visibility keeps
// the name exported while the library's own references bind to this
// definition. (A program that reads the pointer must then reach it through
// its GOT, as position-independent code or clang's executables do; the
// linker refuses a copy relocation against it rather than let the program
// read a stale copy.) Windows DLLs have no interposition.
#if defined(__ELF__) && defined(__GNUC__)
#define OLV_PIRK_SESSION_API __attribute__((visibility("protected")))
#else
#define OLV_PIRK_SESSION_API OLV_PIRK_API
#endif
extern "C" {
OLV_PIRK_SESSION_API pirk::PirkSession *pirk_session = nullptr;
}

namespace {

// A handle is the record's own address; the game never owns it.
olv_pirk_client *to_handle(pirk::PirkClient *client)
{
    return reinterpret_cast<olv_pirk_client *>(client);
}

pirk::PirkClient *to_client(olv_pirk_client *client)
{
    return reinterpret_cast<pirk::PirkClient *>(client);
}

const pirk::PirkClient::Device *to_device(olv_pirk_device *device)
{
    return reinterpret_cast<const pirk::PirkClient::Device *>(device);
}

// The session's reference is held for the whole call, so the record lives at
// least until the game's function returns.
pirk::PirkSession::ClientCallback client_adapter(olv_pirk_client_fn callback)
{
    return [callback](std::shared_ptr<pirk::PirkClient> client) { callback(to_handle(client.get())); };
}

}  // namespace

extern "C" {

OLV_PIRK_API void olv_pirk_init(const char *web_root, olv_pirk_client_fn on_client_added,
                                olv_pirk_client_fn on_client_removed, olv_pirk_error_fn on_error)
{
    PIRK_ASSERT(!pirk_session);
    // Stored before anything else, so the session is reachable as soon as it
    // exists.
    pirk_session = new pirk::PirkSession();
    // Not connected yet: the result is always ERROR_NOT_CONNECTED, and the
    // root goes out with the "connect" of every connection.
    pirk_session->set_gameplay_root(web_root);
    // Every callback is in place before start(), so none misses an event.
    if (on_client_added)
        pirk_session->on_client_added(client_adapter(on_client_added));
    if (on_client_removed)
        pirk_session->on_client_removed(client_adapter(on_client_removed));
    if (on_error)
        pirk_session->on_error([on_error](pirk::Error error) { on_error(static_cast<int>(error)); });
    if (pirk_session->start() != pirk::ERROR_NONE) {
        // The link did not start: no thread runs, so the session can go at
        // once and the library is left as if init had never been called.
        delete pirk_session;
        pirk_session = nullptr;
    }
}

OLV_PIRK_API void olv_pirk_release(void)
{
    if (!pirk_session)
        return;
    // After stop() no library thread runs, so the client-removed calls of the
    // destructor come on this thread and nothing comes after them.
    pirk_session->stop();
    delete pirk_session;
    pirk_session = nullptr;
}

OLV_PIRK_API int olv_pirk_set_active_layout(const char *layout)
{
    if (!pirk_session)
        return pirk::ERROR_INVALID_HANDLE;
    return pirk_session->set_active_layout(layout, nullptr);
}

OLV_PIRK_API int olv_pirk_client_get_type(olv_pirk_client *client)
{
    return client ? static_cast<int>(to_client(client)->get_type()) : -1;
}

OLV_PIRK_API const char *olv_pirk_client_get_id(olv_pirk_client *client)
{
    return client ? to_client(client)->get_id().c_str() : nullptr;
}

OLV_PIRK_API const char *olv_pirk_client_get_name(olv_pirk_client *client)
{
    return client ? to_client(client)->get_name().c_str() : nullptr;
}

OLV_PIRK_API uint32_t olv_pirk_client_get_device_count(olv_pirk_client *client)
{
    // The host numbers devices with 32-bit values and the index parameter is
    // 32-bit, so a longer list could not be walked anyway.
    return client ? static_cast<uint32_t>(to_client(client)->get_device_count()) : 0;
}

OLV_PIRK_API olv_pirk_device *olv_pirk_client_get_device(olv_pirk_client *client, uint32_t index)
{
    if (!client)
        return nullptr;
    // The handle is the entry's address; the game only reads through it.
    const pirk::PirkClient::Device *device = to_client(client)->get_device(index);
    return reinterpret_cast<olv_pirk_device *>(const_cast<pirk::PirkClient::Device *>(device));
}

OLV_PIRK_API bool olv_pirk_client_is_connected(olv_pirk_client *client)
{
    return client ? to_client(client)->is_connected() : false;
}

OLV_PIRK_API bool olv_pirk_client_is_interactive(olv_pirk_client *client)
{
    return client ? to_client(client)->is_interactive() : false;
}

OLV_PIRK_API int olv_pirk_client_get_visibility(olv_pirk_client *client)
{
    return client ? static_cast<int>(to_client(client)->get_visibility())
                  : static_cast<int>(pirk::PirkClient::NOT_VISIBLE);
}

OLV_PIRK_API int olv_pirk_client_device_get_type(olv_pirk_device *device)
{
    return device ? static_cast<int>(to_device(device)->type)
                  : static_cast<int>(pirk::PirkClient::UNKNOWN_CONTROLLER_TYPE);
}

OLV_PIRK_API uint32_t olv_pirk_client_device_get_index(olv_pirk_device *device)
{
    return device ? to_device(device)->index : 0;
}

OLV_PIRK_API const char *olv_pirk_client_device_get_name(olv_pirk_device *device)
{
    return device ? to_device(device)->name.c_str() : nullptr;
}

OLV_PIRK_API int olv_pirk_client_set_active_layout(olv_pirk_client *client, const char *layout)
{
    return client ? to_client(client)->set_active_layout(layout) : pirk::ERROR_INVALID_HANDLE;
}

OLV_PIRK_API int olv_pirk_client_set_variable(olv_pirk_client *client, const char *name,
                                              const char *value)
{
    return client ? to_client(client)->set_variable(name, value) : pirk::ERROR_INVALID_HANDLE;
}

OLV_PIRK_API int olv_pirk_client_send_message(olv_pirk_client *client, int type, const char *data)
{
    // Any other type goes on unchanged; the session refuses it.
    return client ? to_client(client)->send_message(static_cast<pirk::PirkClient::MessageType>(type), data)
                  : pirk::ERROR_INVALID_HANDLE;
}

// Each adapter captures the handle given here, so the game receives the same
// value as in its client-added callback. A null function stores an empty
// callback, which removes the previous one.

OLV_PIRK_API void olv_pirk_client_set_on_state_changed(olv_pirk_client *client,
                                                       olv_pirk_state_fn callback)
{
    if (!client)
        return;
    pirk::PirkClient::StateCallback adapter;
    if (callback)
        adapter = [client, callback](pirk::PirkClient::State state) { callback(client, static_cast<int>(state)); };
    to_client(client)->on_state_changed(std::move(adapter));
}

OLV_PIRK_API void olv_pirk_client_set_on_devices_changed(olv_pirk_client *client,
                                                         olv_pirk_client_fn callback)
{
    if (!client)
        return;
    pirk::PirkClient::DevicesCallback adapter;
    if (callback)
        adapter = [client, callback] { callback(client); };
    to_client(client)->on_devices_changed(std::move(adapter));
}

OLV_PIRK_API void olv_pirk_client_set_on_message_received(olv_pirk_client *client,
                                                          olv_pirk_message_fn callback)
{
    if (!client)
        return;
    pirk::PirkClient::MessageCallback adapter;
    if (callback)
        adapter = [client, callback](pirk::PirkClient::MessageType type, const char *data) {
            callback(client, static_cast<int>(type), data);
        };
    to_client(client)->on_message_received(std::move(adapter));
}

}  // extern "C"
