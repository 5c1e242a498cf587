#ifndef OLV_PIRK_PIRK_SESSION_H
#define OLV_PIRK_PIRK_SESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "pirk_client.h"
#include "pirk_error.h"

namespace pirk {

class PirkCommunication;

// The library's one connection to the host service: owns the host link,
// keeps the client registry, sends "connect" on every connection and the
// game's requests, and handles every frame the host sends.
//
// Game callbacks and the lock held while each runs (a callback must not call
// an operation that takes the same lock):
//   client_added, a client's devices-changed, error_occurred: callbacks_mutex
//   client_removed, a client's message callback:              clients_mutex
//   a client's state-changed callback:                        neither
// The requests, get_client_count and the client queries take neither lock and
// may be called from any callback. No callback may stop the session.
class PirkSession {
public:
    using ClientCallback = std::function<void(std::shared_ptr<PirkClient>)>;
    using ErrorCallback = std::function<void(Error)>;

    // Creates the link to the host service and registers the session's
    // handlers with it; does not start it.
    PirkSession();
    // The same with the link aimed elsewhere; only tests use it.
    PirkSession(const char *address, unsigned short port);
    // Reports every registered client through client_removed on this thread,
    // detaches it and drops it. Precondition: stop() has returned.
    ~PirkSession();

    PirkSession(const PirkSession &) = delete;
    PirkSession &operator=(const PirkSession &) = delete;

    // ERROR_NONE, or ERROR_START_FAILED when the link did not start.
    Error start();
    // Stops the link and waits for its threads; registry and callbacks stay.
    void stop();

    void on_client_added(ClientCallback callback);
    void on_client_removed(ClientCallback callback);
    void on_error(ErrorCallback callback);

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

    // Handles one frame from the host; runs on the link's reader thread.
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
    Error set_variable(const char *name, const char *value, const char *client_id);
    Error set_active_layout(const char *layout, const char *client_id);
    Error send_message(PirkClient::MessageType type, const char *data, const char *client_id);

private:
    using Registry = std::unordered_map<std::string, std::shared_ptr<PirkClient>>;

    // Both public constructors build their link and come here to register the
    // session's handlers with it.
    explicit PirkSession(std::unique_ptr<PirkCommunication> link);

    void handle_client_list(const nlohmann::json &data);
    void handle_message(const nlohmann::json &body);
    // Returns true when the entry named a client of the registry: a known one
    // or a new one, but not an id that this list already named.
    bool apply_client_entry(const nlohmann::json &entry);
    static bool rewrite_devices(PirkClient &client, const nlohmann::json &controllers);
    // The payload kind named on the wire; an unknown name gives STRING.
    static PirkClient::MessageType parse_message_type(const std::string &name);

    std::unique_ptr<PirkCommunication> communication;

    // Guards gameplay_root. Held only to copy the root in or out, never while
    // anything is sent or called back.
    mutable std::mutex root_mutex;
    std::string gameplay_root;  // guarded by root_mutex

    std::mutex callbacks_mutex;
    ClientCallback client_added;    // guarded by callbacks_mutex
    ClientCallback client_removed;  // guarded by callbacks_mutex; read under clients_mutex alone
    ErrorCallback error_occurred;   // guarded by callbacks_mutex; the connect handler reads it
                                    // without the lock, so it is set only before start()

    std::mutex clients_mutex;
    Registry clients;  // guarded by clients_mutex; written only on the reader thread
    // The number of the client list being handled. Each record named by a
    // list takes its number (PirkClient::listed_in), so that the records a
    // list did not name are found without a scratch copy of the registry.
    // Only on_data_received touches it, on the link's reader thread.
    std::uint64_t list_generation = 0;
    // The size of `clients`, kept beside it so that callbacks running under
    // clients_mutex can read the count without taking the lock.
    std::atomic<std::uint64_t> client_count;
};

}  // namespace pirk

#endif
