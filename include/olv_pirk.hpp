/*
 * libolv_pirk for C++17: a header-only layer over the C interface of
 * olv_pirk.h, which it only calls. It adds no export and needs nothing but
 * the library itself.
 *
 * What it adds to the C interface:
 *
 * - olv_pirk::Session owns the library's one session: its constructor starts
 *   it (olv_pirk_init_ex), its destructor releases it. Movable, not
 *   copyable. Queued dispatch is the default: every callback then runs
 *   inside Session::dispatch() on the game's thread.
 * - Callbacks are std::function, for the session and for each client. They
 *   must not throw: an exception cannot cross the C library, and one that
 *   leaves a callback ends the process (std::terminate).
 * - olv_pirk::Client is a value (a shared reference) that may be copied and
 *   kept anywhere, also past the client's removal. From the moment the
 *   client-removed callback has returned for it, or the session is
 *   released, every call on it answers as for a null handle (requests and
 *   checks give Error::invalid_handle, queries their empty values) instead
 *   of touching a freed handle: each call holds the client's own
 *   reader-writer lock for as long as it uses the C handle, and the removal
 *   takes that lock exclusively to mark the client gone, so a call under way
 *   on another thread finishes first. id(), name() and type() are kept in
 *   the value and stay readable for good.
 * - Texts go in as std::string_view (a const char * or a std::string as
 *   well) and are copied to a NUL-terminated buffer when they need it; a
 *   text holding a NUL byte cannot be sent and gives Error::request_invalid.
 *   Texts come out as std::string, whose lifetime is the caller's.
 * - Results are the enum class olv_pirk::Error, with to_string().
 *
 * The C callbacks carry no user pointer, so the callbacks of this layer live
 * in one place per program: one Session at a time, which is all the library
 * offers anyway. A second Session while one runs gives Error::start_failed
 * and changes nothing. The rules of the C interface hold unchanged: what a
 * callback may call, which thread runs it, and that a client's devices are
 * read where callbacks run (inside them, or in queued mode anywhere on the
 * thread that calls dispatch()).
 */
#ifndef OLV_PIRK_HPP
#define OLV_PIRK_HPP

#include "olv_pirk.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace olv_pirk {

/* The result codes of olv_pirk.h, with the same values. */
enum class Error : int {
    none = OLV_PIRK_ERROR_NONE,
    invalid_handle = OLV_PIRK_ERROR_INVALID_HANDLE,
    request_failed = OLV_PIRK_ERROR_REQUEST_FAILED,
    request_invalid = OLV_PIRK_ERROR_REQUEST_INVALID,
    send_failed = OLV_PIRK_ERROR_SEND_FAILED,
    not_connected = OLV_PIRK_ERROR_NOT_CONNECTED,
    start_failed = OLV_PIRK_ERROR_START_FAILED,
    not_delivered = OLV_PIRK_ERROR_NOT_DELIVERED,
    unknown_client_id = OLV_PIRK_ERROR_UNKNOWN_CLIENT_ID,
    client_not_connected = OLV_PIRK_ERROR_CLIENT_NOT_CONNECTED,
    client_send_error = OLV_PIRK_ERROR_CLIENT_SEND_ERROR,
    timeout = OLV_PIRK_ERROR_TIMEOUT
};

/* The name of the C constant without its prefix ("SEND_FAILED"), or
 * "UNKNOWN" for a value that is no code. */
inline const char *to_string(Error error) noexcept
{
    switch (error) {
    case Error::none: return "NONE";
    case Error::invalid_handle: return "INVALID_HANDLE";
    case Error::request_failed: return "REQUEST_FAILED";
    case Error::request_invalid: return "REQUEST_INVALID";
    case Error::send_failed: return "SEND_FAILED";
    case Error::not_connected: return "NOT_CONNECTED";
    case Error::start_failed: return "START_FAILED";
    case Error::not_delivered: return "NOT_DELIVERED";
    case Error::unknown_client_id: return "UNKNOWN_CLIENT_ID";
    case Error::client_not_connected: return "CLIENT_NOT_CONNECTED";
    case Error::client_send_error: return "CLIENT_SEND_ERROR";
    case Error::timeout: return "TIMEOUT";
    }
    return "UNKNOWN";
}

enum class ClientType : int {
    unknown = OLV_PIRK_UNKNOWN_CLIENT_TYPE,
    mobile = OLV_PIRK_MOBILE,
    tv = OLV_PIRK_TV,
    web = OLV_PIRK_WEB
};

enum class Visibility : int {
    visible = OLV_PIRK_VISIBLE,
    out_of_focus = OLV_PIRK_OUT_OF_FOCUS,
    not_visible = OLV_PIRK_NOT_VISIBLE
};

enum class DeviceType : int {
    unknown = OLV_PIRK_UNKNOWN_CONTROLLER_TYPE,
    keyboard = OLV_PIRK_KEYBOARD,
    mouse = OLV_PIRK_MOUSE,
    gamepad = OLV_PIRK_GAMEPAD
};

/* The property a state-changed callback reports. */
enum class StateChange : int {
    connected = OLV_PIRK_CONNECTED_CHANGED,
    interactive = OLV_PIRK_INTERACTIVE_CHANGED,
    visibility = OLV_PIRK_VISIBILITY_CHANGED
};

/* Both kinds travel as text; see the header's "Concepts". */
enum class MessageType : int { string = OLV_PIRK_STRING, bytes = OLV_PIRK_BYTES };

enum class Dispatch : int { threads = OLV_PIRK_DISPATCH_THREADS, queued = OLV_PIRK_DISPATCH_QUEUED };

/* The header's version and the loaded library's (see olv_pirk_get_version). */
constexpr std::uint32_t header_version = OLV_PIRK_VERSION;
inline std::uint32_t library_version() noexcept
{
    return olv_pirk_get_version();
}

/* One input device, copied out of the library. `index` is the host's own
 * number for the device (olv_pirk_client_device_get_index), not its position
 * in Client::devices(). */
struct Device {
    DeviceType type = DeviceType::unknown;
    std::uint32_t index = 0;
    std::string name;
};

class Client;

namespace detail {

/* A text argument: a view, and whether a NUL follows it already. */
class Text {
public:
    Text(const char *text) noexcept : data(text), size(text ? std::strlen(text) : 0), terminated(true) {}
    Text(const std::string &text) noexcept : data(text.c_str()), size(text.size()), terminated(true) {}
    Text(std::string_view text) noexcept : data(text.data()), size(text.size()), terminated(false) {}

    /* Calls `use` with the text NUL-terminated, copied when it has to be:
     * null for a null const char *, and gives request_invalid without
     * calling it for a text that holds a NUL byte (the C side would cut it
     * there and send something else). */
    template <typename Use>
    int with_c_str(Use &&use) const
    {
        if (!data)
            return terminated ? use(static_cast<const char *>(nullptr)) : use("");
        if (size != 0 && std::memchr(data, 0, size) != nullptr)
            return OLV_PIRK_ERROR_REQUEST_INVALID;
        if (terminated)
            return use(data);
        char small[256];
        if (size < sizeof small) {
            std::memcpy(small, data, size);
            small[size] = '\0';
            return use(static_cast<const char *>(small));
        }
        const std::string copy(data, size);
        return use(copy.c_str());
    }

private:
    const char *data;
    std::size_t size;
    bool terminated;
};

class Registry;

/* What a Client value shares: the handle while it is valid, the client's
 * fixed identity, and its callbacks. */
struct ClientState {
    ClientState(olv_pirk_client *client)
        : handle(client),
          id(client && olv_pirk_client_get_id(client) ? olv_pirk_client_get_id(client) : ""),
          name(client && olv_pirk_client_get_name(client) ? olv_pirk_client_get_name(client) : ""),
          type(static_cast<ClientType>(olv_pirk_client_get_type(client)))
    {
        /* Set up here, before any other thread can see it. Built with
         * mingw-w64's POSIX threads, a shared_mutex makes its system lock on
         * first use, and threads that use it first at the same moment may
         * each make one of their own: a removal that took one could then
         * mark the client gone and let its handle be freed while a request
         * under another still used it. */
        std::unique_lock<std::shared_mutex> first(lock);
    }

    /* Shared by every call that uses `handle`, exclusive while the removal
     * marks it gone: `alive` is written only under the exclusive lock. */
    mutable std::shared_mutex lock;
    bool alive = true;
    olv_pirk_client *const handle;
    const std::string id;
    const std::string name;
    const ClientType type;

    std::mutex callbacks_mutex;  // held only to copy or replace a callback
    std::function<void(const Client &, StateChange)> state_changed;
    std::function<void(const Client &)> devices_changed;
    std::function<void(const Client &, MessageType, std::string_view)> message_received;
};

}  // namespace detail

/*
 * One remote client. Copies share one client; an empty Client (default
 * constructed) and one whose client is gone answer as a null handle. Every
 * member may be called from any thread; the devices are read where
 * callbacks run (see the opening comment).
 */
class Client {
public:
    Client() noexcept = default;

    /* True until the client-removed callback for it has returned, or the
     * session is released. A removal on another thread may end it at any
     * moment after the call: the results of the other calls tell. */
    bool valid() const
    {
        if (!state)
            return false;
        std::shared_lock<std::shared_mutex> hold(state->lock);
        return state->alive;
    }
    explicit operator bool() const { return valid(); }

    /* The host's id and the friendly name; they never change and stay
     * readable after the client has gone ("" for an empty Client). */
    const std::string &id() const noexcept { return state ? state->id : empty_text(); }
    const std::string &name() const noexcept { return state ? state->name : empty_text(); }
    /* ClientType::unknown for an empty Client, -1 in the C interface. */
    ClientType type() const noexcept { return state ? state->type : ClientType::unknown; }

    bool connected() const
    {
        return use([](olv_pirk_client *c) { return olv_pirk_client_is_connected(c); }, false);
    }
    bool interactive() const
    {
        return use([](olv_pirk_client *c) { return olv_pirk_client_is_interactive(c); }, false);
    }
    Visibility visibility() const
    {
        return use([](olv_pirk_client *c) { return static_cast<Visibility>(olv_pirk_client_get_visibility(c)); },
                   Visibility::not_visible);
    }
    /* The devices in the host's order, copied: the vector stays whatever
     * the library does next. Empty once the client has gone. */
    std::vector<Device> devices() const
    {
        return use(
            [](olv_pirk_client *c) {
                std::vector<Device> list;
                const std::uint32_t count = olv_pirk_client_get_device_count(c);
                list.reserve(count);
                for (std::uint32_t position = 0; position < count; ++position) {
                    olv_pirk_device *device = olv_pirk_client_get_device(c, position);
                    const char *device_name = olv_pirk_client_device_get_name(device);
                    list.push_back(Device{static_cast<DeviceType>(olv_pirk_client_device_get_type(device)),
                                          olv_pirk_client_device_get_index(device),
                                          device_name ? device_name : ""});
                }
                return list;
            },
            std::vector<Device>());
    }

    /* The requests of olv_pirk.h. */
    Error set_active_layout(detail::Text layout) const
    {
        return request([&](olv_pirk_client *c) {
            return layout.with_c_str([c](const char *text) { return olv_pirk_client_set_active_layout(c, text); });
        });
    }
    Error set_variable(detail::Text variable, detail::Text value) const
    {
        return request([&](olv_pirk_client *c) {
            return variable.with_c_str([&](const char *n) {
                return value.with_c_str([&](const char *v) { return olv_pirk_client_set_variable(c, n, v); });
            });
        });
    }
    Error send_message(detail::Text data, MessageType type = MessageType::string) const
    {
        return request([&](olv_pirk_client *c) {
            return data.with_c_str(
                [&](const char *text) { return olv_pirk_client_send_message(c, static_cast<int>(type), text); });
        });
    }

    /* Whether each request would fit one frame, sending nothing (see "The
     * frame limit" in olv_pirk.h): Error::none, Error::send_failed when it
     * is too long, or the code the request gives for its arguments. */
    Error check_active_layout(detail::Text layout) const
    {
        return request([&](olv_pirk_client *c) {
            return layout.with_c_str([c](const char *text) { return olv_pirk_client_check_active_layout(c, text); });
        });
    }
    Error check_variable(detail::Text variable, detail::Text value) const
    {
        return request([&](olv_pirk_client *c) {
            return variable.with_c_str([&](const char *n) {
                return value.with_c_str([&](const char *v) { return olv_pirk_client_check_variable(c, n, v); });
            });
        });
    }
    Error check_message(detail::Text data, MessageType type = MessageType::string) const
    {
        return request([&](olv_pirk_client *c) {
            return data.with_c_str(
                [&](const char *text) { return olv_pirk_client_check_message(c, static_cast<int>(type), text); });
        });
    }

    /*
     * Each replaces the client's callback of its kind (an empty function
     * removes it), from any thread at any time; an event under way finishes
     * with the callback it started with. They end with the client. A
     * callback that keeps a copy of its own Client keeps the shared state
     * alive only until the client is removed, when its callbacks are
     * dropped. The message text is valid only during the call.
     */
    void on_state_changed(std::function<void(const Client &, StateChange)> callback) const
    {
        replace(&detail::ClientState::state_changed, std::move(callback));
    }
    void on_devices_changed(std::function<void(const Client &)> callback) const
    {
        replace(&detail::ClientState::devices_changed, std::move(callback));
    }
    void on_message(std::function<void(const Client &, MessageType, std::string_view)> callback) const
    {
        replace(&detail::ClientState::message_received, std::move(callback));
    }

    /* The same client: copies of one value. */
    friend bool operator==(const Client &a, const Client &b) noexcept { return a.state == b.state; }
    friend bool operator!=(const Client &a, const Client &b) noexcept { return a.state != b.state; }

private:
    friend class detail::Registry;
    explicit Client(std::shared_ptr<detail::ClientState> shared) noexcept : state(std::move(shared)) {}

    static const std::string &empty_text() noexcept
    {
        static const std::string empty;
        return empty;
    }

    /* `call` with the handle, under the shared lock, while the client is
     * alive; otherwise `otherwise`. */
    template <typename Call, typename Result>
    Result use(Call &&call, Result otherwise) const
    {
        if (!state)
            return otherwise;
        std::shared_lock<std::shared_mutex> hold(state->lock);
        if (!state->alive)
            return otherwise;
        return call(state->handle);
    }

    template <typename Call>
    Error request(Call &&call) const
    {
        return static_cast<Error>(use(std::forward<Call>(call), static_cast<int>(OLV_PIRK_ERROR_INVALID_HANDLE)));
    }

    /* The old callback is destroyed outside the lock, so whatever it holds
     * may be freed whatever that does. */
    template <typename Slot, typename Callback>
    void replace(Slot slot, Callback callback) const
    {
        if (!state)
            return;
        {
            std::lock_guard<std::mutex> hold(state->callbacks_mutex);
            std::swap((*state).*slot, callback);
        }
    }

    std::shared_ptr<detail::ClientState> state;
};

/* What a Session starts with. */
struct Options {
    /* Sent in the "connect" of every connection; may not hold a NUL byte. */
    std::string web_root = std::string();
    /* Queued is the recommended mode: every callback runs inside
     * Session::dispatch() on the game's thread. */
    Dispatch dispatch = Dispatch::queued;
    std::function<void(const Client &)> on_client_added = nullptr;
    /* The Client is still valid inside; it is not once this returns. */
    std::function<void(const Client &)> on_client_removed = nullptr;
    std::function<void(Error)> on_error = nullptr;
    /* true: connected and the "connect" went out; false: the connection was
     * lost. After every true, send again what the host may have lost. */
    std::function<void(bool)> on_connection_changed = nullptr;
};

namespace detail {

/* The one place of the program where the C callbacks find the C++ ones and
 * the Client state of each handle. The options are written only while no
 * session runs; the table of clients is guarded by its mutex, which is never
 * held while a callback of the game runs. */
class Registry {
public:
    static Registry &get()
    {
        static Registry registry;
        return registry;
    }

    bool running = false;
    Options options;

    static olv_pirk_options c_options(const Options &options) noexcept
    {
        olv_pirk_options c = {};
        c.size = sizeof c;
        c.web_root = options.web_root.c_str();
        c.on_client_added = &added;
        c.on_client_removed = &removed;
        c.on_error = &error;
        c.on_connection_changed = &connection;
        c.dispatch = static_cast<int>(options.dispatch);
        return c;
    }

    std::vector<Client> clients() const
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<Client> list;
        list.reserve(table.size());
        for (const auto &entry : table)
            list.push_back(Client(entry.second));
        return list;
    }

    /* After olv_pirk_release: every client was removed, and no callback
     * comes any more. */
    void stopped()
    {
        running = false;
        Options old = std::move(options);
        options = Options();
        std::unordered_map<olv_pirk_client *, std::shared_ptr<ClientState>> left;
        {
            std::lock_guard<std::mutex> hold(mutex);
            left.swap(table);
        }
        for (auto &entry : left)
            retire(*entry.second);
    }

    /* Callbacks of the game run below this depth count, so that a release
     * from inside one can be refused. */
    static int &depth() noexcept
    {
        static thread_local int count = 0;
        return count;
    }

private:
    struct Inside {
        Inside() noexcept { ++depth(); }
        ~Inside() { --depth(); }
    };

    std::shared_ptr<ClientState> find(olv_pirk_client *handle) const
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto found = table.find(handle);
        return found == table.end() ? nullptr : found->second;
    }

    /* Marks the client gone once no call uses its handle, and drops its
     * callbacks (which may hold copies of the Client). */
    static void retire(ClientState &state)
    {
        {
            std::unique_lock<std::shared_mutex> hold(state.lock);
            state.alive = false;
        }
        decltype(state.state_changed) state_changed;
        decltype(state.devices_changed) devices_changed;
        decltype(state.message_received) message_received;
        std::lock_guard<std::mutex> hold(state.callbacks_mutex);
        std::swap(state.state_changed, state_changed);
        std::swap(state.devices_changed, devices_changed);
        std::swap(state.message_received, message_received);
    }

    template <typename Slot>
    static Slot copy(ClientState &state, const Slot &slot)
    {
        std::lock_guard<std::mutex> hold(state.callbacks_mutex);
        return slot;
    }

    // The trampolines. The library runs them one at a time.
    static void added(olv_pirk_client *handle) noexcept
    {
        Registry &self = get();
        auto state = std::make_shared<ClientState>(handle);
        {
            std::lock_guard<std::mutex> hold(self.mutex);
            self.table[handle] = state;
        }
        olv_pirk_client_set_on_state_changed(handle, &state_changed);
        olv_pirk_client_set_on_devices_changed(handle, &devices_changed);
        olv_pirk_client_set_on_message_received(handle, &message_received);
        if (self.options.on_client_added) {
            Inside inside;
            self.options.on_client_added(Client(state));
        }
    }

    static void removed(olv_pirk_client *handle) noexcept
    {
        Registry &self = get();
        std::shared_ptr<ClientState> state;
        {
            std::lock_guard<std::mutex> hold(self.mutex);
            auto found = self.table.find(handle);
            if (found == self.table.end())
                return;
            state = std::move(found->second);
            self.table.erase(found);
        }
        if (self.options.on_client_removed) {
            Inside inside;
            self.options.on_client_removed(Client(state));
        }
        retire(*state);
    }

    static void error(int code) noexcept
    {
        Registry &self = get();
        if (self.options.on_error) {
            Inside inside;
            self.options.on_error(static_cast<Error>(code));
        }
    }

    static void connection(int connected) noexcept
    {
        Registry &self = get();
        if (self.options.on_connection_changed) {
            Inside inside;
            self.options.on_connection_changed(connected != 0);
        }
    }

    static void state_changed(olv_pirk_client *handle, int change) noexcept
    {
        if (auto state = get().find(handle)) {
            if (auto callback = copy(*state, state->state_changed)) {
                Inside inside;
                callback(Client(state), static_cast<StateChange>(change));
            }
        }
    }

    static void devices_changed(olv_pirk_client *handle) noexcept
    {
        if (auto state = get().find(handle)) {
            if (auto callback = copy(*state, state->devices_changed)) {
                Inside inside;
                callback(Client(state));
            }
        }
    }

    static void message_received(olv_pirk_client *handle, int type, const char *data) noexcept
    {
        if (auto state = get().find(handle)) {
            if (auto callback = copy(*state, state->message_received)) {
                Inside inside;
                callback(Client(state), static_cast<MessageType>(type),
                         data ? std::string_view(data) : std::string_view());
            }
        }
    }

    mutable std::mutex mutex;
    std::unordered_map<olv_pirk_client *, std::shared_ptr<ClientState>> table;  // guarded by mutex
};

}  // namespace detail

/*
 * The library's one session. Construct it to start (error() then tells
 * whether it runs); destroy it, or call release(), to end it. The rules of
 * olv_pirk_init_ex and olv_pirk_release hold: neither overlaps any other
 * call of the library, and neither is made from inside a callback.
 */
class Session {
public:
    /* No session. */
    Session() noexcept = default;

    /* Starts the session. error() is Error::none when it runs;
     * Error::start_failed while another session runs (nothing changes);
     * Error::request_invalid for a web root with a NUL byte or a dispatch
     * that is not one of the two. */
    explicit Session(Options options)
    {
        detail::Registry &registry = detail::Registry::get();
        // A session of the C interface itself shows as the library's 6.
        if (registry.running) {
            result = Error::start_failed;
            return;
        }
        if (options.web_root.find('\0') != std::string::npos) {
            result = Error::request_invalid;
            return;
        }
        // In place before the start, since callbacks may come before init
        // returns.
        registry.options = std::move(options);
        const olv_pirk_options c = detail::Registry::c_options(registry.options);
        result = static_cast<Error>(olv_pirk_init_ex(&c));
        if (result == Error::none) {
            registry.running = true;
            owner = true;
        } else {
            registry.options = Options();
        }
    }

    /* Releases the session, as release(). */
    ~Session() { release(); }

    Session(Session &&other) noexcept : owner(other.owner), result(other.result)
    {
        other.owner = false;
    }
    Session &operator=(Session &&other) noexcept
    {
        if (this != &other) {
            release();
            owner = other.owner;
            result = other.result;
            other.owner = false;
        }
        return *this;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /* What the start gave (Error::none for a session that runs or ran). */
    Error error() const noexcept { return result; }
    /* True while this object owns the running session. */
    bool running() const noexcept { return owner; }
    explicit operator bool() const noexcept { return owner; }

    /*
     * Ends the session (olv_pirk_release): the remaining clients are
     * reported removed on this thread, every Client value is invalid from
     * then on, and no callback comes afterwards. Error::none; from inside a
     * callback it does nothing and gives Error::request_invalid (the C call
     * would wait for its own thread), and without a session it does nothing
     * and gives Error::invalid_handle.
     */
    Error release() noexcept
    {
        if (!owner)
            return Error::invalid_handle;
        if (detail::Registry::depth() != 0)
            return Error::request_invalid;
        owner = false;
        olv_pirk_release();
        detail::Registry::get().stopped();
        return Error::none;
    }

    /* Queued mode: runs the queued events' callbacks on this thread and
     * returns how many events it handled, frames and connection events
     * alike (0 in thread mode and without a session). Once per frame. */
    int dispatch() noexcept { return owner ? olv_pirk_dispatch() : 0; }

    /* Connected, with the "connect" sent; any thread. */
    bool is_connected() const noexcept { return owner && olv_pirk_is_connected(); }

    /* The layout of every client (olv_pirk_set_active_layout). */
    Error set_active_layout(detail::Text layout) const
    {
        if (!owner)
            return Error::invalid_handle;
        return static_cast<Error>(layout.with_c_str([](const char *text) { return olv_pirk_set_active_layout(text); }));
    }

    /* The clients known now, in no particular order. */
    std::vector<Client> clients() const
    {
        return owner ? detail::Registry::get().clients() : std::vector<Client>();
    }

private:
    bool owner = false;
    Error result = Error::invalid_handle;
};

}  // namespace olv_pirk

#endif /* OLV_PIRK_HPP */
