#include "pirk_simulator_communication.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif

#include "fatal.h"
#include "socket_win.h"

namespace pirk {

// One frame on its way through send(), on its sender's stack. A frame that
// finds the write lock taken is queued for whoever holds it, and its sender
// waits until a holder has written it or failed to.
struct PendingFrame {
    PendingFrame(const void *bytes, unsigned int length, bool from_handshake)
        : data(bytes), size(static_cast<int>(length)), handshake(from_handshake)
    {
    }

    const void *const data;
    const int size;
    // Sent by the connected callback: passes the gate before the handshake
    // is done.
    const bool handshake;
    // Queued frames only: by when the frame must be written, or fail.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // send()'s result, written by the holder before `done`.
    int result = -1;
    // The frame queued before this one; written by its sender before the
    // frame is published.
    PendingFrame *next = nullptr;
    // Set by the holder once `result` is final. The holder touches the frame
    // no more after setting it: its sender may return and end it at once.
    std::atomic<bool> done{false};
};

// The write lock, with the queue of frames waiting for it.
//
// The lock is one atomic flag: taking it when free and giving it back when
// nobody sleeps on it are one atomic step each, with no mutex and no clock
// read, which is every frame of a game that sends from one thread.
//
// A sender that finds the lock taken pushes its frame on `queue` (one atomic
// step) and leaves it to the holder: a holder takes every queued frame at
// once, oldest first, and writes its own frame and them in one gathered
// write (up to max_frames_per_write a call), marking each written or failed
// before it lets go of the lock. So while several threads send, one system
// call and one pass through the kernel's socket lock carry many frames, and
// whoever holds the lock next finds each frame either done or still queued.
// The waiting sender spins for a while, watching for its frame to be done
// and, after the first few microseconds, for the lock to come free (it then
// takes it and writes the queue itself), and then sleeps on `changed`; the
// mutex serves the sleepers alone.
//
// Wake-ups are not lost: a sleeper counts itself in `sleepers` and then tests
// its frame and the lock; a holder marks frames or frees the lock and then
// reads `sleepers`. All of these are sequentially consistent, so either the
// sleeper's test sees the change or the holder sees the sleeper, and then
// notifies under `mutex`, which the sleeper holds from its test to its sleep.
class FrameQueue {
public:
    bool try_lock() { return !held.exchange(true); }
    void unlock()
    {
        held.store(false);
        wake_sleepers();
    }
    // Waits for the lock with no deadline and no frame.
    void lock()
    {
        if (try_lock())
            return;
        std::unique_lock<std::mutex> guard(mutex);
        sleepers.fetch_add(1);
        changed.wait(guard, [this] { return try_lock(); });
        sleepers.fetch_sub(1);
    }
    // Waits for the lock with no frame until `deadline`; false when the
    // deadline came first.
    bool lock_until(std::chrono::steady_clock::time_point deadline)
    {
        if (try_lock())
            return true;
        std::unique_lock<std::mutex> guard(mutex);
        sleepers.fetch_add(1);
        const bool taken = changed.wait_until(guard, deadline, [this] { return try_lock(); });
        sleepers.fetch_sub(1);
        return taken;
    }

    bool has_queued() const { return queue.load(std::memory_order_relaxed) != nullptr; }
    // For the holder: whether two frames or more are queued.
    bool has_several_queued() const
    {
        PendingFrame *top = queue.load(std::memory_order_acquire);
        return top && top->next;
    }

    void push(PendingFrame &frame)
    {
        PendingFrame *top = queue.load(std::memory_order_relaxed);
        do {
            frame.next = top;
        } while (!queue.compare_exchange_weak(top, &frame, std::memory_order_release,
                                              std::memory_order_relaxed));
    }
    // For the holder: every queued frame, oldest first, linked through
    // `next`. The holder marks every one of them done before it lets go.
    PendingFrame *take_all()
    {
        PendingFrame *newest = queue.exchange(nullptr, std::memory_order_acquire);
        PendingFrame *oldest = nullptr;
        while (newest) {
            PendingFrame *next = newest->next;
            newest->next = oldest;
            oldest = newest;
            newest = next;
        }
        return oldest;
    }
    // Called once frames were marked done, or the lock was freed.
    void wake_sleepers()
    {
        if (sleepers.load() == 0)
            return;
        { std::lock_guard<std::mutex> guard(mutex); }
        changed.notify_all();
    }

    // Waits until `frame` is done (false; its result is final) or its
    // sender takes the lock (true; the frame is then still queued, or done).
    // The holder that takes the frame fails it if its deadline has passed,
    // and a holder writes by the deadlines of the frames it took, so the
    // wait ends soon after the frame's deadline at the latest.
    bool wait(PendingFrame &frame)
    {
        for (int attempt = 0; attempt < spin_attempts; ++attempt) {
            if (frame.done.load())
                return false;
            if (attempt >= carry_attempts && !held.load(std::memory_order_relaxed) && try_lock())
                return true;
            relax();
        }
        std::unique_lock<std::mutex> guard(mutex);
        sleepers.fetch_add(1);
        bool taken_lock = false;
        changed.wait(guard, [&] { return frame.done.load() || (taken_lock = try_lock()); });
        sleepers.fetch_sub(1);
        return taken_lock;
    }

private:
    // A holder writes a batch in a microsecond or two, so a spin of some
    // tens of microseconds usually sees the frame done without a sleep and a
    // wake, each a system call that the holder would pay for. For its first
    // few microseconds the waiter leaves a free lock alone: the thread that
    // has just written is likely to come back with its next frame and carry
    // this one in the same write, where taking the lock would write it alone.
#if defined(OLV_PIRK_NO_WRITE_SPIN)
    static constexpr int spin_attempts = 0;
#else
    static constexpr int spin_attempts = 2000;
#endif
#if defined(OLV_PIRK_NO_WRITE_FAST_PATH)
    // Every frame comes through the queue, its writer's own too.
    static constexpr int carry_attempts = 0;
#else
    static constexpr int carry_attempts = spin_attempts / 10;
#endif
    // One step of a spin: tells the processor that this is a spin, which
    // spares the other thread of its core; tens of nanoseconds.
    static void relax()
    {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }

    // On a cache line of their own: every send changes them, while the
    // link's flags before them are only read.
    alignas(64) std::atomic<bool> held{false};
    std::atomic<PendingFrame *> queue{nullptr};  // the newest queued frame
    alignas(64) std::atomic<int> sleepers{0};     // changed under mutex; read by holders without it
    std::mutex mutex;
    std::condition_variable changed;
};

// Marks every frame of a list taken from a FrameQueue failed.
void fail_all(PendingFrame *frames)
{
    while (frames) {
        PendingFrame *next = frames->next;
        frames->result = -1;
        frames->done.store(true);
        frames = next;
    }
}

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

    // Serialises the writes of send(): one frame's header and payload reach
    // the wire with no other frame's bytes between them, and frames that
    // come while one is written are written together after it (see
    // FrameQueue). The holder tests the handshake gate for every frame it
    // writes, and the connect thread passes through the lock after closing a
    // connection and before opening the next, failing whatever is still
    // queued, so no frame that was let through for one connection can reach
    // the next. A callback may take it (callback_mutex, then the lock),
    // never the other way round; no other lock of the link is taken while it
    // is held.
    FrameQueue writes;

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
        // socket is closed. Waiting for it here, and failing the frames still
        // queued for their turn, keeps them from reaching the next
        // connection.
        handle->writes.lock();
        fail_all(handle->writes.take_all());
        handle->writes.wake_sleepers();
        handle->writes.unlock();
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
    if (!handle->writes.lock_until(deadline))
        return;
    handle->socket.shutdown_send();
    handle->writes.unlock();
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

namespace {

// Drops the connection after a frame could not be written whole: the frame
// may have been cut in the middle, so the stream cannot go on. From now on
// the connection counts as gone (mark_lost). Closing the socket fails the
// reader's receive, and the reader ends the connection as after any other
// loss, once it has handed on what it had received: only the reader ever
// ends a connection, so a late failure can never end the next one.
void drop_connection(CommunicationHandle *handle)
{
    mark_lost(handle);
    handle->socket.close();
}

// The send timeout for frames by the earliest of their deadlines and
// `cap`, rounded up and at most `longest`; zero or less once it has passed.
std::chrono::milliseconds time_left(PendingFrame *const *frames, int count,
                                    std::chrono::steady_clock::time_point cap,
                                    std::chrono::milliseconds longest)
{
    using std::chrono::steady_clock;
    steady_clock::time_point earliest = cap;
    for (int i = 0; i < count; ++i)
        earliest = std::min(earliest, frames[i]->deadline);
    return std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(earliest - steady_clock::now()));
}

// Writes frames taken by the holder of the write lock in one gathered
// write, those that the handshake gate lets through, by their deadlines and
// `cap`, and marks every one done. False when the write failed or a deadline had passed: the
// connection is dropped then, and every frame not written whole fails.
bool write_batch(CommunicationHandle *handle, PendingFrame **batch, int count,
                 std::chrono::steady_clock::time_point cap)
{
    // As may_send() for each frame: a frame that waited while the
    // connection was found gone, or while the link began to stop, is not
    // begun.
    const bool up = handle->connected.load() && !handle->lost.load() && !handle->stopping.load();
    const bool open = handle->handshaken.load();
    OutgoingFrame frames[max_frames_per_write];
    PendingFrame *writing[max_frames_per_write];
    int passed = 0;
    for (int i = 0; i < count; ++i) {
        PendingFrame *frame = batch[i];
        if (up && (open || frame->handshake)) {
            frames[passed] = OutgoingFrame{frame->data, frame->size};
            writing[passed++] = frame;
        } else {
            frame->result = PirkCommunication::not_ready;
        }
    }
    bool failed = false;
    if (passed > 0) {
        const std::chrono::milliseconds timeout =
            time_left(writing, passed, cap, handle->send_deadline);
        int written = timeout.count() > 0 ? handle->socket.write_frames(frames, passed, timeout) : 0;
        written = std::max(written, 0);
        for (int i = 0; i < passed; ++i)
            writing[i]->result = i < written ? writing[i]->size : -1;
        failed = written < passed;
    }
    if (failed)
        drop_connection(handle);
    for (int i = 0; i < count; ++i)
        batch[i]->done.store(true);
    return !failed;
}

// How many rounds of queued frames a holder writes after its own frame went
// out, while more keep coming: the frames of other threads that send all
// the time are then carried by one thread, one system call after another,
// rather than each waiting for the lock to come round.
constexpr int holder_rounds = 8;

// Holding the write lock: writes `own` (the holder's frame when it never
// queued, else null) and the frames queued meanwhile, until `mine` (the
// holder's queued frame, else null) is done and for a few rounds more while
// others keep coming; then lets go. Every write ends by the holder's own
// deadline too.
int write_as_holder(CommunicationHandle *handle, PendingFrame *own, PendingFrame *mine)
{
    int result = PirkCommunication::not_ready;
    bool healthy = true;
    if (own && !handle->writes.has_queued()) {
        // Alone: nothing to gather.
        if (may_send(handle)) {
            result = handle->socket.write(own->data, own->size, handle->send_deadline);
            if (result != own->size) {
                drop_connection(handle);
                result = -1;
                healthy = false;
            }
        }
        if (!handle->writes.has_several_queued()) {
            handle->writes.unlock();
            return result;
        }
        own = nullptr;
    }
    const std::chrono::steady_clock::time_point cap =
        mine ? mine->deadline : std::chrono::steady_clock::now() + handle->send_deadline;
    PendingFrame *batch[max_frames_per_write];
    PendingFrame *first = own;
    for (int round = 0;; ++round) {
        const bool mine_waits = mine && !mine->done.load();
        if (!first && !mine_waits && (round > holder_rounds || !handle->writes.has_several_queued()))
            break;
        PendingFrame *queued = handle->writes.take_all();
        while (first || queued) {
            int count = 0;
            if (first)
                batch[count++] = first;
            first = nullptr;
            for (; queued && count < max_frames_per_write; queued = queued->next)
                batch[count++] = queued;
            if (!healthy) {
                // The connection is gone: nothing taken can be written.
                for (int i = 0; i < count; ++i)
                    batch[i]->next = i + 1 < count ? batch[i + 1] : queued;
                fail_all(batch[0]);
                break;
            }
            healthy = write_batch(handle, batch, count, cap);
        }
    }
    if (own)
        result = own->result;
    else if (mine)
        result = mine->result;
    handle->writes.unlock();
    return result;
}

}  // namespace

int PirkCommunication::send(const void *data, unsigned int size)
{
    CommunicationHandle *record = handle.get();
    if (!may_send(record))
        return not_ready;
    if (size > static_cast<unsigned int>(max_frame_payload))
        return -1;
    PendingFrame frame(data, size, inside_connected_callback == record);
#if !defined(OLV_PIRK_NO_WRITE_FAST_PATH)
    if (record->writes.try_lock())
        return write_as_holder(record, &frame, nullptr);
#endif
    // Every frame is written or fails by its deadline, its wait for its turn
    // included; a frame whose deadline passes while it waits fails, and the
    // connection is dropped, as for a write that timed out.
    frame.deadline = std::chrono::steady_clock::now() + record->send_deadline;
    record->writes.push(frame);
    if (record->writes.wait(frame))
        return write_as_holder(record, nullptr, &frame);
    return frame.result;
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
