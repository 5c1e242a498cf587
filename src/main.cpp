// The exported C interface: the one global session and thin wrappers that
// check their handle, call one operation of the library and pass its result
// back. The adapters turn the game's plain function pointers into the
// library's function objects.
//
// Nothing here takes a lock (src/LOCKING.md). The game promises that
// olv_pirk_init and olv_pirk_release overlap with nothing else, which is all
// that guards pirk_session; the requests reach the session through live_session or a
// client record, and count themselves so that release can wait for any that
// a misbehaving game still has under way.

#include "olv_pirk.h"

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The session as the requests and queries of any thread see it: set by init
// once the session has started, cleared by release before the session is
// freed. Atomic, unlike pirk_session, so that a request racing release (which
// the game must not make) reads either the session or null; release then
// waits for the requests counted before it cleared the pointer.
std::atomic<pirk::PirkSession *> live_session{nullptr};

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

// Steps shared by both inits, which have checked that no session exists.
int start_session(const char *web_root, olv_pirk_client_fn on_client_added,
                  olv_pirk_client_fn on_client_removed, olv_pirk_error_fn on_error,
                  olv_pirk_connection_fn on_connection_changed, pirk::PirkSession::Dispatch mode,
                  std::chrono::milliseconds connect_retry = pirk::PirkCommunication::default_retry_delay)
{
    // The records that the last release kept for stale handles go now.
    pirk::PirkSession::drop_retired_clients();
    // Stored before anything else, so the session is reachable as soon as it
    // exists.
    pirk_session = new pirk::PirkSession(mode, connect_retry);
    // Not connected yet: the result is always ERROR_NOT_CONNECTED, and the
    // root goes out with the "connect" of every connection.
    pirk_session->set_gameplay_root(web_root);
    // Every callback is in place before start(), so none misses an event;
    // the session refuses (asserts) a callback registered after it.
    if (on_client_added)
        pirk_session->on_client_added(client_adapter(on_client_added));
    if (on_client_removed)
        pirk_session->on_client_removed(client_adapter(on_client_removed));
    if (on_error)
        pirk_session->on_error([on_error](pirk::Error error) { on_error(static_cast<int>(error)); });
    if (on_connection_changed)
        pirk_session->on_connection_changed(
            [on_connection_changed](bool up) { on_connection_changed(up ? 1 : 0); });
    // Published before start(), so that requests made from the first
    // callbacks already find it.
    live_session.store(pirk_session);
    if (pirk_session->start() != pirk::ERROR_NONE) {
        // Not reached today: the link's start never refuses (a thread that
        // cannot be started throws). Should it refuse, no thread runs, so the
        // session can go at once and the library is left as if init had
        // never been called.
        live_session.store(nullptr);
        delete pirk_session;
        pirk_session = nullptr;
        return pirk::ERROR_START_FAILED;
    }
    return pirk::ERROR_NONE;
}

}  // namespace

extern "C" {

OLV_PIRK_API uint32_t olv_pirk_get_version(void)
{
    // The header's value as this library was compiled: the game's own copy
    // of the macro is what it compares against.
    return OLV_PIRK_VERSION;
}

OLV_PIRK_API void olv_pirk_init(const char *web_root, olv_pirk_client_fn on_client_added,
                                olv_pirk_client_fn on_client_removed, olv_pirk_error_fn on_error)
{
    PIRK_ASSERT(!pirk_session);
    start_session(web_root, on_client_added, on_client_removed, on_error, nullptr,
                  pirk::PirkSession::Dispatch::THREADS);
}

OLV_PIRK_API int olv_pirk_init_ex(const olv_pirk_options *options)
{
    // Only the members this build knows are read; a larger size comes from
    // a newer header whose further members this library cannot honour, so
    // it is accepted as long as what it knows is there. A smaller one comes
    // from an older header: the members it lacks are not read (the game's
    // struct ends before them) and count as 0. The first header with this
    // function ended with `dispatch`.
    constexpr std::size_t oldest_size = offsetof(olv_pirk_options, dispatch) + sizeof(int);
    if (!options || options->size < oldest_size)
        return pirk::ERROR_REQUEST_INVALID;
    if (options->dispatch != OLV_PIRK_DISPATCH_THREADS && options->dispatch != OLV_PIRK_DISPATCH_QUEUED)
        return pirk::ERROR_REQUEST_INVALID;
    const bool has_retry =
        options->size >= offsetof(olv_pirk_options, connect_retry_ms) + sizeof(uint32_t);
    const uint32_t retry_ms = has_retry ? options->connect_retry_ms : 0;
    if (retry_ms > OLV_PIRK_MAX_CONNECT_RETRY_MS)
        return pirk::ERROR_REQUEST_INVALID;
    if (pirk_session)
        return pirk::ERROR_START_FAILED;
    return start_session(options->web_root, options->on_client_added, options->on_client_removed,
                         options->on_error, options->on_connection_changed,
                         options->dispatch == OLV_PIRK_DISPATCH_QUEUED ? pirk::PirkSession::Dispatch::QUEUED
                                                                        : pirk::PirkSession::Dispatch::THREADS,
                         retry_ms == 0 ? pirk::PirkCommunication::default_retry_delay
                                       : std::chrono::milliseconds(retry_ms));
}

OLV_PIRK_API void olv_pirk_release(void)
{
    if (!pirk_session)
        return;
    // After stop() no library thread runs, so the client-removed calls come
    // on this thread and nothing comes after them; requests made inside them
    // still find the session, stopped.
    pirk_session->stop();
    pirk_session->retire_clients();
    // The records are detached and the pointer is cleared: requests of other
    // threads (which the game must not make now) can no longer reach the
    // session, and those that already did are waited for.
    live_session.store(nullptr);
    pirk::PirkSession::wait_for_requests();
    delete pirk_session;
    pirk_session = nullptr;
}

OLV_PIRK_API int olv_pirk_dispatch(void)
{
    // The game's own thread pumps, and init and release do not overlap with
    // it, so the session cannot go away under this call.
    pirk::PirkSession *session = live_session.load(std::memory_order_acquire);
    return session ? session->dispatch() : 0;
}

OLV_PIRK_API bool olv_pirk_is_connected(void)
{
    pirk::PirkSession::RequestScope scope;
    pirk::PirkSession *session = live_session.load();
    return session && session->is_connected();
}

OLV_PIRK_API int olv_pirk_set_active_layout(const char *layout)
{
    pirk::PirkSession::RequestScope scope;
    pirk::PirkSession *session = live_session.load();
    if (!session)
        return pirk::ERROR_INVALID_HANDLE;
    return session->set_active_layout(layout, nullptr);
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

OLV_PIRK_API int olv_pirk_client_check_active_layout(olv_pirk_client *client, const char *layout)
{
    return client ? to_client(client)->check_active_layout(layout) : pirk::ERROR_INVALID_HANDLE;
}

OLV_PIRK_API int olv_pirk_client_check_variable(olv_pirk_client *client, const char *name,
                                                const char *value)
{
    return client ? to_client(client)->check_variable(name, value) : pirk::ERROR_INVALID_HANDLE;
}

OLV_PIRK_API int olv_pirk_client_check_message(olv_pirk_client *client, int type, const char *data)
{
    return client ? to_client(client)->check_message(static_cast<pirk::PirkClient::MessageType>(type), data)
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
