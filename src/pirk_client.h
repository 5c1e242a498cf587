#ifndef OLV_PIRK_PIRK_CLIENT_H
#define OLV_PIRK_PIRK_CLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "envelope_writer.h"

namespace pirk {

class PirkSession;

// The library's record of one remote client, as the host's client list
// describes it. Shared-owned: the session's registry holds one reference,
// and callbacks hold temporary ones. The game gets the raw address as its
// handle.
//
// Its state and devices are written only where the session handles frames
// (the link's reader thread, or the game's thread that pumps a queued
// session); release only detaches the record. The three state values are
// atomics, so any thread may read them at any time.
// The device list has no lock: it is read where it is written, inside
// callbacks. The callbacks are guarded by the record's own mutex, which is
// held only to copy or replace one and never while one runs, so the game may
// set them from any thread at any time. The id never changes; the session
// pointer is atomic, because release detaches records while other threads
// may be inside a request. The locks and their order: src/LOCKING.md.
class PirkClient {
public:
    // The numeric values are the positions of the wire names in their tables,
    // and the game receives them as int; they never change.
    enum Type : std::int32_t { UNKNOWN_CLIENT_TYPE = 0, MOBILE = 1, TV = 2, WEB = 3 };
    enum Visibility : std::int32_t { VISIBLE = 0, OUT_OF_FOCUS = 1, NOT_VISIBLE = 2 };
    enum DeviceType : std::int32_t {
        UNKNOWN_CONTROLLER_TYPE = 0,
        KEYBOARD = 1,
        MOUSE = 2,
        GAMEPAD = 3,
    };
    // Which property a state-changed callback reports.
    enum State : std::int32_t { CONNECTED_CHANGED = 0, INTERACTIVE_CHANGED = 1, VISIBILITY_CHANGED = 2 };
    enum MessageType : std::int32_t { STRING = 0, BYTES = 1 };

    struct Device {
        DeviceType type;
        std::uint32_t index;
        std::string name;
    };

    using StateCallback = std::function<void(State)>;
    using DevicesCallback = std::function<void()>;
    using MessageCallback = std::function<void(MessageType, const char *)>;

    PirkClient();
    // Copies both strings; neither may be null.
    PirkClient(Type type, const char *id, const char *name);

    PirkClient(const PirkClient &) = delete;
    PirkClient &operator=(const PirkClient &) = delete;

    Type get_type() const { return type; }
    const std::string &get_id() const { return id; }
    const std::string &get_name() const { return name; }
    std::size_t get_device_count() const { return devices.size(); }
    // Null when `index` is not less than the device count. The entry and its
    // name stay where they are until the device list next changes.
    const Device *get_device(std::uint32_t index) const;
    bool is_connected() const { return connected.load(std::memory_order_acquire); }
    bool is_interactive() const { return interactive.load(std::memory_order_acquire); }
    Visibility get_visibility() const { return visibility.load(std::memory_order_acquire); }

    // Requests to this client, forwarded to its session with the client's id.
    // A detached record (no session) gives ERROR_INVALID_HANDLE and sends
    // nothing; otherwise the session's result is returned unchanged.
    int set_active_layout(const char *layout);
    int set_variable(const char *name, const char *value);
    int send_message(MessageType type, const char *data);
    // What each request would give for its envelope alone, sending nothing
    // (PirkSession::check_message and its kin): ERROR_INVALID_HANDLE for a
    // detached record, as the requests.
    int check_active_layout(const char *layout) const;
    int check_variable(const char *name, const char *value) const;
    int check_message(MessageType type, const char *data) const;

    // Each replaces the callback of its kind whole; an empty one removes it.
    // Safe from any thread at any time: a call already under way finishes
    // with the callback it started with, and the replaced one is destroyed
    // outside the lock.
    void on_state_changed(StateCallback callback);
    void on_devices_changed(DevicesCallback callback);
    void on_message_received(MessageCallback callback);

    // For the session. Null detaches the record.
    void set_session(PirkSession *owner) { session.store(owner); }
    PirkSession *get_session() const { return session.load(); }
    // Called only by the thread that handles frames. Each stores its value
    // and, when it changed, reports the property through
    // the state-changed callback; the new value is readable inside the call.
    void set_connected(bool value);
    void set_interactive(bool value);
    void set_visibility(Visibility value);
    // Hands an application message to the message callback, if one is set.
    // `data` is valid only during the call.
    void dispatch_message(MessageType type, const char *data);
    // Calls the devices-changed callback, if one is set.
    void notify_devices_changed();

private:
    // The client-list handling rewrites `devices` in place.
    friend class PirkSession;

    void notify_state(State property);
    // This client, for the envelopes of its requests.
    Addressee addressee() const;
    // A copy of one callback, taken under callback_mutex, so that it can run
    // with the lock released and survive being replaced from inside itself.
    template <typename Callback>
    Callback copy(const Callback &callback) const;

    Type type;
    std::string id;
    // The id as requests write it (EnvelopeWriter::quoted); empty when it is
    // not valid UTF-8, and then requests escape the id, and refuse it, as
    // they would any text.
    std::string written_id;
    std::string name;
    std::atomic<bool> connected;
    std::atomic<bool> interactive;
    std::atomic<Visibility> visibility;
    std::vector<Device> devices;
    mutable std::mutex callback_mutex;  // a leaf: nothing is taken or called under it
    StateCallback state_changed;       // guarded by callback_mutex
    DevicesCallback devices_changed;   // guarded by callback_mutex
    MessageCallback message_received;  // guarded by callback_mutex
    std::atomic<PirkSession *> session;  // not owned; null while detached
    // The number of the last client list that named this record; only the
    // session's client-list handling reads or writes it, where frames are
    // handled.
    std::uint64_t listed_in = 0;
};

}  // namespace pirk

#endif
