#include "pirk_simulator_communication.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "fatal.h"
#include "socket_win.h"

namespace pirk {

// A lock that can be waited for until a deadline. std::timed_mutex would do,
// but its timed wait is a call that ThreadSanitizer does not follow, so the
// wait is built from a mutex and a condition variable. Taking a free lock and
// giving it back with nobody waiting are one atomic step each, with no clock
// read and no mutex: that is every frame of a game sending from one thread.
// A taker that finds the lock held spins briefly (a frame is handed to the
// socket in about a microsecond), then sleeps on the condition.
class DeadlineLock {
public:
    bool try_lock() { return !held.exchange(true); }
    bool lock_until(std::chrono::steady_clock::time_point deadline)
    {
        if (spin_for_lock())
            return true;
        std::unique_lock<std::mutex> lock(mutex);
        ++waiters;
        const bool taken = released.wait_until(lock, deadline, [this] { return try_lock(); });
        --waiters;
        return taken;
    }
    // Waits for the lock with no deadline.
    void lock()
    {
        if (spin_for_lock())
            return;
        std::unique_lock<std::mutex> lock(mutex);
        ++waiters;
        released.wait(lock, [this] { return try_lock(); });
        --waiters;
    }
    void unlock()
    {
        // The release and the look at the waiters are sequentially
        // consistent, as is the waiters' count before their test: either
        // this sees a waiter and wakes it, or the waiter's test sees the
        // lock free. The mutex is taken so that the wake cannot fall between
        // a waiter's test and its sleep.
        held.store(false);
        if (waiters.load() == 0)
            return;
        { std::lock_guard<std::mutex> lock(mutex); }
        released.notify_one();
    }

private:
    bool spin_for_lock()
    {
        for (int attempt = 0; attempt < spin_attempts; ++attempt) {
            if (!held.load(std::memory_order_relaxed) && try_lock())
                return true;
            std::this_thread::yield();
        }
        return false;
    }

    static constexpr int spin_attempts = 16;

    std::atomic<bool> held{false};
    std::atomic<int> waiters{0};  // changed under mutex; read by unlock() without it
    std::mutex mutex;
    std::condition_variable released;
};

// Fields in the order they are built; they are destroyed in reverse, the
// socket last.
//
// Wake-ups are never lost: whoever changes `running` or `connected` for a
// waiter does so while holding that waiter's mutex, so the change cannot
// fall between the waiter's test and its sleep.
struct CommunicationHandle {
    CommunicationHandle(const char *host, unsigned short host_port,
                        std::chrono::milliseconds deadline, std::chrono::milliseconds retry)
        : address(host), port(host_port), send_deadline(deadline), retry_delay(retry)
    {
    }

    // Opened by the connect thread. Closed by the connect thread after a
    // connection ends, by disconnect() to wake whatever blocks on it, and by
    // a sender whose frame could not be written whole; none of these
    // reports the loss, which only the reader does.
    Socket socket;
    const std::string address;
    const unsigned short port;
    const std::chrono::milliseconds send_deadline;
    const std::chrono::milliseconds retry_delay;  // between failed attempts

    std::mutex state_mutex;  // held for the whole of connect() and disconnect()
    std::mutex read_mutex;   // the reader's wait for a connection whose handshake is done
    std::condition_variable read_condition;
    // The connect thread's waits (while connected, and its pauses between
    // attempts) and disconnect()'s wait for the host to close.
    std::mutex connect_mutex;
    std::condition_variable connect_condition;  // notified to all: two threads may wait

    std::atomic<bool> running{false};    // set by connect(), cleared by disconnect()
    // Set by the connect thread; cleared by the reader when a read fails,
    // and by the connect thread when the link stops.
    std::atomic<bool> connected{false};
    // The connection's handshake is done: set when the connected callback
    // calls handshake_done() or returns (then under read_mutex, for the
    // reader, which waits for it), cleared before the next connection is
    // marked up. Only the connect thread writes it.
    std::atomic<bool> handshaken{false};
    // The connection is known to be gone, by whichever path learnt it first:
    // the reader, or a sender whose write failed. Sends and is_connected()
    // see it at once, while the reader may still be handing on what the
    // connection brought before it ended. Set under connect_mutex; cleared
    // by the connect thread before the next connection is marked up.
    std::atomic<bool> lost{false};
    // The connection has brought at least one frame: set by the reader,
    // cleared by the connect thread before the connection is marked up. A
    // connection that ends without one is followed by a growing pause.
    std::atomic<bool> carried_frames{false};
    // disconnect() is under way: no send is let through, the reader drops
    // what it reads, and the connect thread makes no new attempt. Written
    // under connect_mutex by disconnect() only.
    std::atomic<bool> stopping{false};

    std::thread connect_thread;
    std::thread reader_thread;

    // Serialises send(): one frame's header and payload reach the wire with
    // no other frame's bytes between them. A sender tests the handshake gate
    // and writes while holding it, and the connect thread passes through it
    // after closing a connection and before opening the next, so no frame
    // that was let through for one connection can reach the next. Waited for
    // at most for the send deadline. A callback may take it (callback_mutex,
    // then write_mutex), never the other way round; no other lock of the link
    // is taken while it is held.
    DeadlineLock write_mutex;

    std::mutex callback_mutex;  // held while any callback runs and while one is replaced
    std::function<void()> connected_callback;                         // guarded by callback_mutex
    std::function<void()> disconnected_callback;                      // guarded by callback_mutex
    std::function<void(const void *, unsigned int)> received_callback;  // guarded by callback_mutex
};

namespace {

// The pause after a connection that ended without bringing a frame starts
// here and doubles with each such connection, up to the limit; a connection
// that brought a frame is followed by the next attempt at once again.
constexpr std::chrono::milliseconds first_flap_pause{1};
constexpr std::chrono::milliseconds flap_pause_limit{100};

// The link whose connected callback the current thread is running, if any:
// its sends pass the handshake gate.
thread_local const CommunicationHandle *inside_connected_callback = nullptr;

// Whether a send by the current thread may reach the connection now.
bool may_send(const CommunicationHandle *handle)
{
    return handle->connected.load() && !handle->lost.load() && !handle->stopping.load() &&
           (handle->handshaken.load() || inside_connected_callback == handle);
}

// Whatever path finds the connection gone says so here first, so that from
// now on sends are refused and is_connected() is false. Only the reader then
// ends the connection (mark_disconnected): it hands on what it has already
// received first, and the next connection is made only after it has let go
// of this one.
void mark_lost(CommunicationHandle *handle)
{
    std::lock_guard<std::mutex> lock(handle->connect_mutex);
    handle->lost.store(true);
}

void mark_disconnected(CommunicationHandle *handle)
{
    {
        std::lock_guard<std::mutex> lock(handle->connect_mutex);
        handle->lost.store(true);
        handle->connected.store(false);
    }
    handle->connect_condition.notify_all();
}

// Whether the connect thread goes on making connections.
bool keeps_connecting(const CommunicationHandle *handle)
{
    return handle->running.load() && !handle->stopping.load();
}

// Waits `delay` before the next attempt, cut short when the link stops.
void pause(CommunicationHandle *handle, std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(handle->connect_mutex);
    handle->connect_condition.wait_for(lock, delay, [handle] { return !keeps_connecting(handle); });
}

// After the pause that followed `previous`, the one to follow a connection
// that ended: none after one that brought frames, else growing.
std::chrono::milliseconds next_flap_pause(std::chrono::milliseconds previous, bool carried_frames)
{
    if (carried_frames)
        return std::chrono::milliseconds{0};
    if (previous.count() == 0)
        return first_flap_pause;
    return std::min(previous * 2, flap_pause_limit);
}

void call(CommunicationHandle *handle, const std::function<void()> &callback)
{
    std::lock_guard<std::mutex> lock(handle->callback_mutex);
    if (callback)
        callback();
}

void connect_internal(CommunicationHandle *handle)
{
    // A host that accepts and closes again at once, over and over, would
    // otherwise keep this thread connecting as fast as it can.
    std::chrono::milliseconds flap_pause{0};
    while (keeps_connecting(handle)) {
        // disconnect() closes the socket to interrupt an attempt that the
        // host never completes; `running`, read once the attempt's socket
        // is published, stops one that such a close came just too early for.
        if (handle->socket.connect(handle->address.c_str(), handle->port, &handle->running) != 0) {
            handle->socket.close();
            pause(handle, handle->retry_delay);
            continue;
        }

        // The gate is closed before the connection counts as up, so no
        // other thread's frame can come before the connected callback's.
        handle->handshaken.store(false);
        handle->carried_frames.store(false);
        {
            std::lock_guard<std::mutex> connect_lock(handle->connect_mutex);
            handle->lost.store(false);
        }
        {
            std::lock_guard<std::mutex> lock(handle->read_mutex);
            handle->connected.store(true);
        }
        {
            std::lock_guard<std::mutex> lock(handle->callback_mutex);
            inside_connected_callback = handle;
            if (handle->connected_callback)
                handle->connected_callback();
            inside_connected_callback = nullptr;
        }
        // The reader waits for the handshake, so the first frame of a
        // connection is handled after its connected callback has returned:
        // a game that answers the host's first client list does so on a
        // connection whose "connect" has gone out.
        {
            std::lock_guard<std::mutex> lock(handle->read_mutex);
            handle->handshaken.store(true);
        }
        handle->read_condition.notify_one();

        {
            std::unique_lock<std::mutex> lock(handle->connect_mutex);
            handle->connect_condition.wait(
                lock, [handle] { return !handle->running.load() || !handle->connected.load(); });
            // Closing makes a receive that the reader is blocked in fail.
            handle->socket.close();
            // When the link stops, the connection ends here rather than in
            // the reader, which may already have ended; a later start must
            // not find it still marked as up.
            handle->connected.store(false);
        }
        // A sender that passed the gate before the connection was found gone
        // is writing under the write lock; its write fails now that the
        // socket is closed. Waiting for it here keeps its frame from reaching
        // the next connection.
        handle->write_mutex.lock();
        handle->write_mutex.unlock();
        call(handle, handle->disconnected_callback);
        // After a connection that brought frames the next attempt follows at
        // once; after one that brought none, a pause.
        flap_pause = next_flap_pause(flap_pause, handle->carried_frames.load());
        if (flap_pause.count() > 0)
            pause(handle, flap_pause);
    }
}

void read_thread(CommunicationHandle *handle)
{
    // Cuts frames out of what each receive brings; frames are handed to the
    // callback straight from its buffer.
    FrameReader reader;
    while (handle->running.load()) {
        {
            std::unique_lock<std::mutex> lock(handle->read_mutex);
            handle->read_condition.wait(lock, [handle] {
                return !handle->running.load() ||
                       (handle->connected.load() && handle->handshaken.load());
            });
        }
        // Only this thread finds a connection gone, and the next one is made
        // only after it has, so what is buffered always belongs to the
        // connection being read.
        reader.reset();
        bool carried_frames = false;
        while (handle->connected.load()) {
            const unsigned char *payload = nullptr;
            int n = reader.next(handle->socket, max_frame_payload, payload);
            if (n <= 0) {
                // The connect thread closes the socket; the reader only says
                // that the connection is gone.
                mark_disconnected(handle);
                break;
            }
            if (!carried_frames) {
                carried_frames = true;
                handle->carried_frames.store(true);
            }
            // While the link stops, what the host still sends is read and
            // dropped, until the host closes (see disconnect()).
            if (handle->stopping.load())
                continue;
            std::lock_guard<std::mutex> lock(handle->callback_mutex);
            if (handle->received_callback)
                handle->received_callback(payload, static_cast<unsigned int>(n));
        }
    }
}

// Lets the host read everything that was sent before the link began to
// stop. Closing a socket that still holds received bytes nobody read resets
// the connection instead of ending it: the reset throws away what this side
// had not sent yet, and a host that gets it may drop what it had not read.
// So no frame is begun any more (`stopping`), a frame being written is
// finished, the sending side is shut down (the host reads the end of the
// stream after the last frame), and the reader reads on, dropping what
// comes, until the host closes. Gives up at `deadline`; the close that
// follows then wakes the reader.
void drain(CommunicationHandle *handle, std::chrono::steady_clock::time_point deadline)
{
    if (!handle->write_mutex.try_lock() && !handle->write_mutex.lock_until(deadline))
        return;
    handle->socket.shutdown_send();
    handle->write_mutex.unlock();
    std::unique_lock<std::mutex> lock(handle->connect_mutex);
    handle->connect_condition.wait_until(lock, deadline, [handle] { return !handle->connected.load(); });
}

}  // namespace

PirkCommunication::PirkCommunication() : PirkCommunication(host_address, host_port) {}

PirkCommunication::PirkCommunication(std::chrono::milliseconds retry)
    : PirkCommunication(host_address, host_port, send_deadline, retry)
{
}

PirkCommunication::PirkCommunication(const char *address, unsigned short port,
                                     std::chrono::milliseconds deadline,
                                     std::chrono::milliseconds retry)
    : handle(new CommunicationHandle(address, port, deadline, retry))
{
}

PirkCommunication::~PirkCommunication() = default;

int PirkCommunication::connect()
{
    std::lock_guard<std::mutex> state(handle->state_mutex);
    PIRK_ASSERT(!handle->running);
    handle->running.store(true);
    CommunicationHandle *record = handle.get();
    handle->connect_thread = std::thread(connect_internal, record);
    handle->reader_thread = std::thread(read_thread, record);
    return 0;
}

void PirkCommunication::disconnect()
{
    std::lock_guard<std::mutex> state(handle->state_mutex);
    if (!handle->running.load())
        return;
    const auto drain_deadline = std::chrono::steady_clock::now() + release_drain;
    bool connected;
    {
        std::lock_guard<std::mutex> connect_lock(handle->connect_mutex);
        handle->stopping.store(true);
        connected = handle->connected.load() && !handle->lost.load();
    }
    // Ends a pause between attempts; an attempt in progress is the last.
    handle->connect_condition.notify_all();
    if (connected)
        drain(handle.get(), drain_deadline);
    {
        std::lock_guard<std::mutex> read_lock(handle->read_mutex);
        std::lock_guard<std::mutex> connect_lock(handle->connect_mutex);
        handle->running.store(false);
    }
    handle->read_condition.notify_one();
    handle->connect_condition.notify_all();
    // Wakes whatever blocks on the socket: a connect the host never
    // completes, a send the host does not take, a receive. The connect
    // thread then finds the link stopping.
    handle->socket.close();
    handle->connect_thread.join();
    handle->reader_thread.join();
    std::lock_guard<std::mutex> connect_lock(handle->connect_mutex);
    handle->stopping.store(false);
}

bool PirkCommunication::is_connected() const
{
    return may_send(handle.get());
}

void PirkCommunication::handshake_done()
{
    if (inside_connected_callback == handle.get())
        handle->handshaken.store(true);
}

int PirkCommunication::send(const void *data, unsigned int size)
{
    if (!may_send(handle.get()))
        return not_ready;
    if (size > static_cast<unsigned int>(max_frame_payload))
        return -1;
    // The wait for the lock and the write each have the deadline. A frame
    // that waited long for its turn still gets the whole of it for the
    // write, so that a connection that came up meanwhile and is healthy is
    // not dropped because of an earlier one's stall.
    if (!handle->write_mutex.try_lock() &&
        !handle->write_mutex.lock_until(std::chrono::steady_clock::now() + handle->send_deadline))
        return -1;
    std::lock_guard<DeadlineLock> lock(handle->write_mutex, std::adopt_lock);
    // Tested again under the lock: the connection may have changed while
    // this thread waited for it.
    if (!may_send(handle.get()))
        return not_ready;
    int written = handle->socket.write(data, static_cast<int>(size), handle->send_deadline);
    if (written != static_cast<int>(size)) {
        // The frame may have been cut in the middle, so the stream cannot go
        // on: from now on it counts as gone. Closing the socket fails the
        // reader's receive, and the reader ends the connection as after any
        // other loss, once it has handed on what it had received.
        mark_lost(handle.get());
        handle->socket.close();
        return -1;
    }
    return written;
}

void PirkCommunication::on_connected(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(handle->callback_mutex);
    handle->connected_callback = std::move(callback);
}

void PirkCommunication::on_disconnected(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(handle->callback_mutex);
    handle->disconnected_callback = std::move(callback);
}

void PirkCommunication::on_received(std::function<void(const void *, unsigned int)> callback)
{
    std::lock_guard<std::mutex> lock(handle->callback_mutex);
    handle->received_callback = std::move(callback);
}

}  // namespace pirk
