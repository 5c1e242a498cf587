#ifndef OLV_PIRK_PIRK_SESSION_H
#define OLV_PIRK_PIRK_SESSION_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "pirk_client.h"
#include "pirk_error.h"
#include "pirk_event_queue.h"
#include "pirk_simulator_communication.h"

namespace pirk {

// The library's one connection to the host service: owns the host link,
// keeps the client registry, sends "connect" on every connection and the
// game's requests, and handles every frame the host sends.
//
// Locks: src/LOCKING.md names every mutex of the session, the link, the
// socket, the records and the queue, their order, and the lock each game
// callback runs under. In short: client_added, a client's devices-changed and
// the errors the host reports run under callbacks_mutex; client_removed and a
// client's message callback under clients_mutex; a client's state-changed
// callback, the connection callback and the error for a "connect" that could
// not be sent under neither (in threads mode all of them also run under the
// link's callback mutex). The requests, get_client_count, dispatch() and the
// client queries take neither lock and may be called from any callback. No
// callback may stop the session.
//
// Two ways of calling the game back, chosen at construction:
// - THREADS: frames are handled on the link's reader thread and connection
//   events on its connect thread, as they happen.
// - QUEUED: the reader copies each frame into a bounded queue and the connect
//   thread queues its events; dispatch(), called on the game's thread,
//   handles them there, in order, with exactly the handling of THREADS. Every
//   registry change, record change and callback then happens on that thread.
//   The "connect" itself still goes out on the connect thread.
class PirkSession {
public:
    using ClientCallback = std::function<void(std::shared_ptr<PirkClient>)>;
    using ErrorCallback = std::function<void(Error)>;
    // true: the connection came up and its "connect" went out; false: it was
    // lost.
    using ConnectionCallback = std::function<void(bool)>;

    enum class Dispatch { THREADS, QUEUED };

    // What a queued session keeps for a game that does not pump: this many
    // bytes of frames (each also charged a little bookkeeping). A frame is at
    // most 16 KiB, so that is at least sixteen whole frames.
    static constexpr std::size_t queue_budget = 256 * 1024;

    // Counts one request of the game from before it reads the session
    // pointer it goes through (a record's, or the library's global) until it
    // has left the session. Whoever destroys a session first hides it from
    // new requests (detaches the records, clears the global) and then waits
    // for wait_for_requests(): a request counted before the pointer was
    // cleared is then out of the session, and one counted after it reads
    // null. One atomic increment and decrement per request, and no lock.
    class RequestScope {
    public:
        RequestScope();
        ~RequestScope();
        RequestScope(const RequestScope &) = delete;
        RequestScope &operator=(const RequestScope &) = delete;

    private:
        unsigned int slot;  // the generation's parity, and the shard above it
    };
    // Returns once every request counted by a RequestScope before the call
    // has ended. Called after the link has stopped, when such requests can
    // only be finishing against a link that refuses them at once.
    static void wait_for_requests();

    // Creates the link to the host service and registers the session's
    // handlers with it; does not start it. `retry` is the link's pause
    // between failed connection attempts.
    explicit PirkSession(Dispatch mode = Dispatch::THREADS,
                         std::chrono::milliseconds retry = PirkCommunication::default_retry_delay);
    // The same with the link aimed elsewhere, and with another send deadline
    // and queue budget; only tests and benchmarks use it.
    PirkSession(const char *address, unsigned short port, Dispatch mode = Dispatch::THREADS,
                std::chrono::milliseconds deadline = PirkCommunication::send_deadline,
                std::size_t budget = queue_budget,
                std::chrono::milliseconds retry = PirkCommunication::default_retry_delay);
    // retire_clients(), then tears down. Precondition: stop() has returned.
    ~PirkSession();

    PirkSession(const PirkSession &) = delete;
    PirkSession &operator=(const PirkSession &) = delete;

    // Starts the link's threads. ERROR_START_FAILED only if the link's
    // connect() refused, which it does not: it returns 0 or stops the process
    // (started twice), and a thread that cannot be started throws. The
    // callbacks must all be registered before this call.
    Error start();
    // Stops the link and waits for its threads; registry and callbacks stay.
    // Reports no lost connection. What was sent before reaches the host: the
    // link waits up to PirkCommunication::release_drain for the host to read
    // it and close (see PirkCommunication::disconnect()). A queued session first discards what is
    // queued and wakes a reader that waits for room, so this returns promptly
    // whether or not the game pumped; nothing is queued afterwards.
    void stop();
    // After stop(): reports every registered client through client_removed
    // on this thread and detaches it (its requests then give
    // ERROR_INVALID_HANDLE). The detached records are kept, with their last
    // state and devices, until drop_retired_clients(), so that a game's
    // stale handle still reads them. The destructor calls it too.
    void retire_clients();
    // Frees the records that retire_clients() kept, those of every session
    // destroyed so far. Called when the game creates its next session; the
    // rest go when the library is unloaded.
    static void drop_retired_clients();

    // Before start() only (asserted): the threads read these slots without a
    // lock. An empty function removes the callback.
    void on_client_added(ClientCallback callback);
    void on_client_removed(ClientCallback callback);
    void on_error(ErrorCallback callback);
    void on_connection_changed(ConnectionCallback callback);

    Dispatch dispatch_mode() const { return mode; }
    // QUEUED: handles the events queued when the call began, on this thread,
    // and returns how many. 0 at once when nothing is queued (one atomic
    // load), in THREADS mode, and when called from inside one of its own
    // callbacks or beside another dispatch().
    int dispatch();
    // True while a connection is up and its "connect" has gone out; read
    // from the link as it is now, whatever a queued session has yet to pump.
    bool is_connected() const;
    // What tests watch of a queued session's queue.
    const EventQueue &queue() const { return events; }

    // Stores a copy of the web root (null stores the empty string) and sends
    // "connect" at once; the root also goes out on every later connection.
    Error set_gameplay_root(const char *web_root);
    Error send_connect();

    // The registered client with exactly this id, or an empty pointer (also
    // for a null id).
    std::shared_ptr<PirkClient> get_client(const char *client_id);
    // Takes no lock, so callbacks may call it.
    std::uint64_t get_client_count() const;

    // Reports "errorCode" of `data` as `base` plus its position among the
    // first `count` names; position 0 and unknown names report nothing.
    void dispatch_error_code(Error base, const char **names, unsigned int count,
                             const nlohmann::json &data);

    // Handles one frame from the host: on the link's reader thread, or in a
    // queued session on the thread that calls dispatch(). One frame at a time
    // either way.
    void on_data_received(const void *data, unsigned int size);

    // Serialises a complete envelope with the JSON library and writes it as
    // one frame. The requests and "connect" do not come here: they write
    // their envelopes straight into a reused buffer (envelope_writer.h), with
    // the same bytes and the same results.
    // ERROR_NOT_CONNECTED (nothing serialised), ERROR_REQUEST_INVALID (a text
    // is not valid UTF-8; nothing sent), ERROR_SEND_FAILED or ERROR_NONE.
    Error send_internal(const nlohmann::json &message);

    // Requests. A null client id addresses every client. A null text, or a
    // message type other than STRING and BYTES, gives ERROR_REQUEST_INVALID
    // and sends nothing.
    Error set_variable(const char *name, const char *value, Addressee to);
    Error set_active_layout(const char *layout, Addressee to);
    Error send_message(PirkClient::MessageType type, const char *data, Addressee to);

    // What the request with the same arguments would give for its envelope
    // alone, whatever the connection, with nothing sent and no message id
    // taken: ERROR_NONE when the envelope fits one frame, ERROR_SEND_FAILED
    // when it is longer, ERROR_REQUEST_INVALID for the arguments that the
    // request refuses. The envelope is written into a frame-sized buffer by
    // the very code the request sends through, so the answers agree byte for
    // byte. A message is measured with the id the next message will take; a
    // message sent on another thread in between may lengthen that id by a
    // digit (at a power of ten).
    static Error check_variable(const char *name, const char *value, Addressee to);
    static Error check_active_layout(const char *layout, Addressee to);
    static Error check_message(PirkClient::MessageType type, const char *data, Addressee to);
    // The same with the message id given.
    static Error check_message(PirkClient::MessageType type, const char *data, std::uint64_t id,
                               Addressee to);

private:
    using Registry = std::unordered_map<std::string, std::shared_ptr<PirkClient>>;

    // Both public constructors build their link and come here to register the
    // session's handlers with it.
    PirkSession(std::unique_ptr<PirkCommunication> link, Dispatch mode, std::size_t budget);

    // The link's handlers.
    void connected();
    void disconnected();
    // How the connect thread's events reach the game: called at once in
    // THREADS mode, queued in QUEUED mode; dispatch() calls them for what it
    // takes from the queue.
    void report_connection(bool up);
    void report_connect_failed(Error error);
    void deliver_connection(bool up);
    void deliver_connect_failed(Error error);
    void handle_event(QueuedEvent &event);

    void handle_client_list(const nlohmann::json &data);
    void handle_message(const nlohmann::json &body);
    // Returns true when the entry named a client of the registry: a known one
    // or a new one, but not an id that this list already named.
    bool apply_client_entry(const nlohmann::json &entry);
    static bool rewrite_devices(PirkClient &client, const nlohmann::json &controllers);
    // The payload kind named on the wire; an unknown name gives STRING.
    static PirkClient::MessageType parse_message_type(const std::string &name);

    std::unique_ptr<PirkCommunication> communication;
    const Dispatch mode;
    EventQueue events;  // used in QUEUED mode only
    // Set while dispatch() runs, so that a dispatch() from inside a callback
    // (or beside it on another thread) returns at once.
    std::atomic<bool> dispatching{false};
    // Set by the connected handler once "connect" went out, cleared when
    // the connection is lost; the link says whether it is still up.
    std::atomic<bool> connection_up{false};
    // Set by stop(): a connection that ends because the session stops is not
    // reported as lost.
    std::atomic<bool> stopping{false};
    // Set by start(); the callback setters assert that it is not.
    std::atomic<bool> started{false};

    // Guards gameplay_root; a leaf (src/LOCKING.md). Held only to copy the
    // root in or out, never while anything is sent or called back.
    mutable std::mutex root_mutex;
    std::string gameplay_root;  // guarded by root_mutex

    // Taken by the setters and held while client_added, a client's
    // devices-changed and the host's errors run (src/LOCKING.md).
    std::mutex callbacks_mutex;
    // Written only before start() and only read after it, so a read needs no
    // lock: client_removed is read under clients_mutex alone, the others
    // under callbacks_mutex, which the handlers take anyway.
    ClientCallback client_added;
    ClientCallback client_removed;
    ErrorCallback error_occurred;
    ConnectionCallback connection_changed;

    // Held while client_removed and a client's message callback run.
    std::mutex clients_mutex;
    // Guarded by clients_mutex; written only by the thread that handles
    // frames (the reader, or dispatch()'s caller) and by retire_clients().
    Registry clients;
    // The number of the client list being handled. Each record named by a
    // list takes its number (PirkClient::listed_in), so that the records a
    // list did not name are found without a scratch copy of the registry.
    // Only on_data_received touches it, one frame at a time, so it has no
    // lock.
    std::uint64_t list_generation = 0;
    // The bytes of the last client list handled in full, empty when there is
    // none. The host sends the whole list again and again; one that is byte
    // for byte the same as the last changes nothing, so it is recognised
    // before it is parsed. Only on_data_received touches it, and
    // retire_clients() empties it with the registry.
    std::string last_list;
    // The size of `clients`, kept beside it so that callbacks running under
    // clients_mutex can read the count without taking the lock.
    std::atomic<std::uint64_t> client_count;
};

}  // namespace pirk

#endif
