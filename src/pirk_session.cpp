#include "pirk_session.h"

#include <iterator>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "envelope_writer.h"
#include "fatal.h"
#include "helper.h"
#include "pirk_simulator_communication.h"
#include "socket_win.h"

namespace pirk {

namespace {

// Wire names of the payload kinds, at the positions of PirkClient::MessageType.
// parse_message_type looks incoming names up in it; send_message indexes it,
// and does so only after checking that the kind is one of its two entries.
const char *message_types[] = {"string", "bytes"};
constexpr int message_type_count = 2;

// The id of the last application message. No session owns it: it starts at 0
// when the library is loaded and is never reset, so ids go on counting across
// sessions. Concurrent senders each take a different value in one atomic step.
// On a cache line of its own, as are the counters below: every request
// changes them, and threads that send at the same time would otherwise pass
// one line back and forth for each.
alignas(64) std::atomic<std::uint64_t> message_id{0};

// Requests of the game under way, counted in one of two sets of counters
// chosen by the parity of the generation (see RequestScope). Each wait for
// requests moves the generation on first, so requests that start during the
// wait count in the other set and cannot keep it from ending. Sequentially
// consistent throughout, like the session pointers they pair with: a request
// is either seen by the waiting thread or sees the cleared pointer. Each set
// is split in shards, one cache line each; a thread counts in the shard it
// was given first, and a wait sums its set (each shard on its own is
// either seen by the waiter or sees the cleared pointer).
constexpr unsigned int request_shards = 8;
struct alignas(64) RequestCounter {
    std::atomic<std::uint64_t> count{0};
};
alignas(64) std::atomic<unsigned int> request_generation{0};
RequestCounter requests_in_flight[2][request_shards];
std::atomic<unsigned int> next_request_shard{0};
// 1 + the calling thread's shard, 0 before its first request. A plain
// integer: nothing to construct or destroy per thread.
thread_local unsigned int request_shard = 0;

unsigned int own_request_shard()
{
    if (request_shard == 0)
        request_shard = next_request_shard.fetch_add(1) % request_shards + 1;
    return request_shard - 1;
}

constexpr const char *layout_variable = "controllerLayout";

constexpr std::size_t frame_capacity = static_cast<std::size_t>(max_frame_payload);

// send_result() reads the link's "not ready" as ERROR_NOT_CONNECTED.
static_assert(PirkCommunication::not_ready == -2, "send_result() must know the link's not_ready");

// Requests are written into frame-sized buffers taken from a small fixed
// pool, so that the steady state allocates nothing, on any thread. Plain
// static storage with a constant initialiser: no thread-local object with a
// destructor (mingw-w64's runtime runs those on freed memory when a thread
// ends) and nothing to destroy at unload. A request that finds every buffer
// taken writes into one on its own stack instead (see send_on_stack).
struct alignas(64) PooledBuffer {
    std::atomic<bool> taken{false};
    char text[frame_capacity];
};

// As many as game threads that commonly send at once; while the link writes
// the frames of several threads together, each waits with its buffer taken.
constexpr int pool_size = 8;
PooledBuffer pool[pool_size];

// The buffer the calling thread had last; a thread looks there first, so
// threads that send at the same time settle on buffers of their own instead
// of all trying the first one. A plain integer: nothing to construct or
// destroy per thread.
thread_local unsigned int pool_hint = 0;

// Holds one buffer of the pool, or none when every buffer was taken.
class BufferLease {
public:
    BufferLease()
    {
        for (unsigned int i = 0; i < static_cast<unsigned int>(pool_size); ++i) {
            const unsigned int at = (pool_hint + i) % pool_size;
            PooledBuffer &candidate = pool[at];
            if (!candidate.taken.load(std::memory_order_relaxed) &&
                !candidate.taken.exchange(true, std::memory_order_acquire)) {
                slot = &candidate;
                pool_hint = at;
                return;
            }
        }
    }
    ~BufferLease()
    {
        if (slot)
            slot->taken.store(false, std::memory_order_release);
    }
    BufferLease(const BufferLease &) = delete;
    BufferLease &operator=(const BufferLease &) = delete;

    char *text() const { return slot ? slot->text : nullptr; }

private:
    PooledBuffer *slot = nullptr;
};

// Writes one envelope with `write` into `buffer`, a frame's size, and hands a
// written one to `written`: this is where both a request and its check learn
// whether the envelope fits, so the two always agree. ERROR_SEND_FAILED for
// more than one frame (the link would refuse it before any byte),
// ERROR_REQUEST_INVALID for a text that is not valid UTF-8.
template <typename Write, typename Written>
Error write_envelope(char *buffer, Write &write, Written &written)
{
    EnvelopeWriter writer(buffer, frame_capacity);
    switch (write(writer)) {
    case EnvelopeWriter::written:
        return written(writer);
    case EnvelopeWriter::too_long:
        return ERROR_SEND_FAILED;
    case EnvelopeWriter::invalid_text:
        break;
    }
    return ERROR_REQUEST_INVALID;
}

// Kept out of line so that only a request which finds the pool busy pays for
// a frame-sized stack buffer.
template <typename Write, typename Written>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
Error write_on_stack(Write &write, Written &written)
{
    char buffer[frame_capacity];
    return write_envelope(buffer, write, written);
}

// write_envelope() into a buffer of the pool, or one on the stack when the
// pool is busy.
template <typename Write, typename Written>
Error write_in_buffer(Write &write, Written &written)
{
    BufferLease lease;
    if (char *buffer = lease.text())
        return write_envelope(buffer, write, written);
    return write_on_stack(write, written);
}

// Writes one envelope with `write` and sends it: ERROR_NOT_CONNECTED when the
// link is down (nothing written), ERROR_REQUEST_INVALID for a text that is not
// valid UTF-8 (nothing sent), ERROR_SEND_FAILED for a text longer than a frame
// or a failed send, ERROR_NONE once the frame was handed to the socket.
template <typename Write>
Error send_envelope(PirkCommunication &link, Write write)
{
    if (!link.is_connected())
        return ERROR_NOT_CONNECTED;
    auto send = [&link](const EnvelopeWriter &writer) {
        return send_result(link.send(writer.data(), static_cast<unsigned int>(writer.size())));
    };
    return write_in_buffer(write, send);
}

// What send_envelope() would give for the envelope alone, with a link that
// takes every frame.
template <typename Write>
Error check_envelope(Write write)
{
    auto fits = [](const EnvelopeWriter &) { return ERROR_NONE; };
    return write_in_buffer(write, fits);
}

// The envelopes of the requests, which their checks write the same way.
auto variable_envelope(const char *name, const char *value, Addressee to)
{
    return [=](EnvelopeWriter &writer) { return writer.variable(name, value, to); };
}

auto message_envelope(std::int32_t kind, const char *data, std::uint64_t id, Addressee to)
{
    return [=](EnvelopeWriter &writer) { return writer.message(message_types[kind], data, id, to); };
}

}  // namespace

PirkSession::RequestScope::RequestScope()
    : slot((request_generation.load() & 1u) | (own_request_shard() << 1))
{
    requests_in_flight[slot & 1u][slot >> 1].count.fetch_add(1);
}

PirkSession::RequestScope::~RequestScope()
{
    requests_in_flight[slot & 1u][slot >> 1].count.fetch_sub(1);
}

void PirkSession::wait_for_requests()
{
    const unsigned int parity = request_generation.fetch_add(1) & 1u;
    for (;;) {
        std::uint64_t in_flight = 0;
        for (const RequestCounter &counter : requests_in_flight[parity])
            in_flight += counter.count.load();
        if (in_flight == 0)
            return;
        std::this_thread::yield();
    }
}

PirkSession::PirkSession(Dispatch dispatch, std::chrono::milliseconds retry)
    : PirkSession(std::make_unique<PirkCommunication>(retry), dispatch, queue_budget)
{
}

PirkSession::PirkSession(const char *address, unsigned short port, Dispatch dispatch,
                         std::chrono::milliseconds deadline, std::size_t budget,
                         std::chrono::milliseconds retry)
    : PirkSession(std::make_unique<PirkCommunication>(address, port, deadline, retry), dispatch,
                  budget)
{
}

PirkSession::PirkSession(std::unique_ptr<PirkCommunication> link, Dispatch dispatch, std::size_t budget)
    : communication(std::move(link)), mode(dispatch), events(budget), client_count(0)
{
    // The handlers hold only the session's address; the session outlives the
    // link's threads because stop() must have returned before destruction.
    communication->on_connected([this] { connected(); });
    communication->on_disconnected([this] { disconnected(); });
    if (mode == Dispatch::QUEUED) {
        // A closed queue (the session stops) refuses the frame; it would be
        // discarded anyway.
        communication->on_received(
            [this](const void *data, unsigned int size) { events.push_frame(data, size); });
    } else {
        communication->on_received(
            [this](const void *data, unsigned int size) { on_data_received(data, size); });
    }
}

namespace {

// Records of destroyed sessions, kept for the game's stale handles; see
// retire_clients().
std::mutex retired_mutex;
std::vector<std::shared_ptr<PirkClient>> retired_clients;  // guarded by retired_mutex

}  // namespace

PirkSession::~PirkSession()
{
    retire_clients();
}

void PirkSession::retire_clients()
{
    // The link has stopped, so no frame handler can run beside this loop;
    // client_removed runs on this thread without callbacks_mutex.
    std::lock_guard<std::mutex> lock(clients_mutex);
    last_list.clear();
    if (clients.empty())
        return;
    std::vector<std::shared_ptr<PirkClient>> detached;
    detached.reserve(clients.size());
    for (auto &entry : clients) {
        if (ClientCallback callback = client_removed)
            callback(entry.second);
        entry.second->set_session(nullptr);
        detached.push_back(std::move(entry.second));
    }
    clients.clear();
    client_count.store(0);
    std::lock_guard<std::mutex> retired(retired_mutex);
    retired_clients.insert(retired_clients.end(), std::make_move_iterator(detached.begin()),
                           std::make_move_iterator(detached.end()));
}

void PirkSession::drop_retired_clients()
{
    std::vector<std::shared_ptr<PirkClient>> dropped;
    {
        std::lock_guard<std::mutex> lock(retired_mutex);
        dropped.swap(retired_clients);
    }
}

Error PirkSession::start()
{
    // From here on the callback slots are only read, without a lock.
    started.store(true);
    return communication->connect() == 0 ? ERROR_NONE : ERROR_START_FAILED;
}

void PirkSession::stop()
{
    stopping.store(true);
    // Before the link is stopped: a reader that waits for room in the queue
    // holds the link's callback lock, which the link's shutdown needs.
    events.close();
    communication->disconnect();
    connection_up.store(false);
}

void PirkSession::connected()
{
    const Error result = send_connect();
    if (result != ERROR_NONE) {
        // A connection that came up just as the session stops refuses the
        // "connect"; that is the stop, not an error to report.
        if (!stopping.load())
            report_connect_failed(result);
        return;
    }
    // The host has heard "connect": other threads' requests may follow it
    // from now on, and so may the game's own from the callback below.
    communication->handshake_done();
    connection_up.store(true);
    report_connection(true);
}

void PirkSession::disconnected()
{
    // Only a connection that was reported up is reported lost.
    if (connection_up.exchange(false) && !stopping.load())
        report_connection(false);
}

void PirkSession::report_connection(bool up)
{
    if (mode == Dispatch::QUEUED)
        events.push_event(up ? QueuedEvent::CONNECTION_UP : QueuedEvent::CONNECTION_LOST);
    else
        deliver_connection(up);
}

void PirkSession::report_connect_failed(Error error)
{
    if (mode == Dispatch::QUEUED)
        events.push_event(QueuedEvent::CONNECT_FAILED, error);
    else
        deliver_connect_failed(error);
}

namespace {

// A copy of a callback slot taken under its mutex, so that the callback runs
// with the lock released.
template <typename Callback>
Callback copy_under(std::mutex &mutex, const Callback &slot)
{
    std::lock_guard<std::mutex> lock(mutex);
    return slot;
}

}  // namespace

// Both call a copy with callbacks_mutex released, so the game may register
// callbacks from inside them.
void PirkSession::deliver_connection(bool up)
{
    if (ConnectionCallback callback = copy_under(callbacks_mutex, connection_changed))
        callback(up);
}

void PirkSession::deliver_connect_failed(Error error)
{
    if (ErrorCallback callback = copy_under(callbacks_mutex, error_occurred))
        callback(error);
}

// The slots are written only before start(), so the threads that call them
// read them without a lock (src/LOCKING.md); a setter after start() is a
// broken precondition.
void PirkSession::on_client_added(ClientCallback callback)
{
    PIRK_ASSERT(!started.load());
    std::lock_guard<std::mutex> lock(callbacks_mutex);
    client_added = std::move(callback);
}

void PirkSession::on_client_removed(ClientCallback callback)
{
    PIRK_ASSERT(!started.load());
    std::lock_guard<std::mutex> lock(callbacks_mutex);
    client_removed = std::move(callback);
}

void PirkSession::on_error(ErrorCallback callback)
{
    PIRK_ASSERT(!started.load());
    std::lock_guard<std::mutex> lock(callbacks_mutex);
    error_occurred = std::move(callback);
}

void PirkSession::on_connection_changed(ConnectionCallback callback)
{
    PIRK_ASSERT(!started.load());
    std::lock_guard<std::mutex> lock(callbacks_mutex);
    connection_changed = std::move(callback);
}

bool PirkSession::is_connected() const
{
    return connection_up.load() && communication->is_connected();
}

int PirkSession::dispatch()
{
    if (mode != Dispatch::QUEUED || events.empty())
        return 0;
    if (dispatching.exchange(true))
        return 0;
    struct Done {
        std::atomic<bool> &flag;
        ~Done() { flag.store(false); }
    } done{dispatching};
    // Only what was queued when the call began: a game whose callbacks keep
    // the host busy still gets its frame back.
    const std::size_t limit = events.size();
    int handled = 0;
    QueuedEvent event;
    while (static_cast<std::size_t>(handled) < limit && events.pop(event)) {
        handle_event(event);
        ++handled;
    }
    return handled;
}

void PirkSession::handle_event(QueuedEvent &event)
{
    switch (event.kind) {
        case QueuedEvent::FRAME:
            on_data_received(event.frame.data(), static_cast<unsigned int>(event.frame.size()));
            break;
        case QueuedEvent::CONNECTION_UP:
        case QueuedEvent::CONNECTION_LOST:
            deliver_connection(event.kind == QueuedEvent::CONNECTION_UP);
            break;
        case QueuedEvent::CONNECT_FAILED:
            deliver_connect_failed(event.error);
            break;
    }
}

Error PirkSession::set_gameplay_root(const char *web_root)
{
    {
        std::lock_guard<std::mutex> lock(root_mutex);
        gameplay_root = web_root ? web_root : "";
    }
    return send_connect();
}

Error PirkSession::send_connect()
{
    return send_envelope(*communication, [this](EnvelopeWriter &writer) {
        // Only the writing happens under the lock, not the send: the root is
        // read in place instead of being copied out.
        std::lock_guard<std::mutex> lock(root_mutex);
        return writer.connect(gameplay_root.c_str());
    });
}

std::shared_ptr<PirkClient> PirkSession::get_client(const char *client_id)
{
    if (!client_id)
        return nullptr;
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = clients.find(client_id);
    return it == clients.end() ? nullptr : it->second;
}

std::uint64_t PirkSession::get_client_count() const
{
    return client_count.load();
}

void PirkSession::dispatch_error_code(Error base, const char **names, unsigned int count,
                                      const nlohmann::json &data)
{
    std::lock_guard<std::mutex> lock(callbacks_mutex);
    if (!error_occurred)
        return;
    const std::string code = Helper::parse_string(data, "errorCode");
    const int limit = count > static_cast<unsigned int>(std::numeric_limits<int>::max())
                          ? std::numeric_limits<int>::max()
                          : static_cast<int>(count);
    const int position = Helper::parse_enum(names, limit, code.c_str());
    if (position != 0)
        error_occurred(static_cast<Error>(base + position));
}

Error PirkSession::send_internal(const nlohmann::json &message)
{
    if (!communication->is_connected())
        return ERROR_NOT_CONNECTED;
    std::string text;
    try {
        // Compact, with text outside ASCII written as its UTF-8 bytes; the
        // strict handler refuses a string that is not valid UTF-8.
        text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error &) {
        return ERROR_REQUEST_INVALID;
    }
    // The link refuses anything above one frame; a size that does not even
    // fit its count must not be cut down to one that does.
    if (text.size() > std::numeric_limits<unsigned int>::max())
        return ERROR_SEND_FAILED;
    return send_result(communication->send(text.data(), static_cast<unsigned int>(text.size())));
}

PirkClient::MessageType PirkSession::parse_message_type(const std::string &name)
{
    return static_cast<PirkClient::MessageType>(
        Helper::parse_enum(message_types, message_type_count, name.c_str()));
}

Error PirkSession::set_variable(const char *name, const char *value, Addressee to)
{
    if (!name || !value)
        return ERROR_REQUEST_INVALID;
    return send_envelope(*communication, variable_envelope(name, value, to));
}

Error PirkSession::set_active_layout(const char *layout, Addressee to)
{
    if (!layout)
        return ERROR_REQUEST_INVALID;
    return set_variable(layout_variable, layout, to);
}

Error PirkSession::send_message(PirkClient::MessageType type, const char *data, Addressee to)
{
    // Checked before an id is taken: a call refused for its arguments uses
    // up none, and the table is never read outside its entries. The check
    // below makes the same test.
    const std::int32_t kind = type;
    if (!data || kind < 0 || kind >= message_type_count)
        return ERROR_REQUEST_INVALID;
    const std::uint64_t id = message_id.fetch_add(1) + 1;
    return send_envelope(*communication, message_envelope(type, data, id, to));
}

Error PirkSession::check_variable(const char *name, const char *value, Addressee to)
{
    if (!name || !value)
        return ERROR_REQUEST_INVALID;
    return check_envelope(variable_envelope(name, value, to));
}

Error PirkSession::check_active_layout(const char *layout, Addressee to)
{
    if (!layout)
        return ERROR_REQUEST_INVALID;
    return check_variable(layout_variable, layout, to);
}

Error PirkSession::check_message(PirkClient::MessageType type, const char *data, Addressee to)
{
    return check_message(type, data, message_id.load() + 1, to);
}

Error PirkSession::check_message(PirkClient::MessageType type, const char *data, std::uint64_t id,
                                 Addressee to)
{
    const std::int32_t kind = type;
    if (!data || kind < 0 || kind >= message_type_count)
        return ERROR_REQUEST_INVALID;
    return check_envelope(message_envelope(type, data, id, to));
}

}  // namespace pirk
