#include "pirk_simulator_communication.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fatal.h"
#include "socket_win.h"

namespace pirk {

// Fields in the order they are built; they are destroyed in reverse, the
// socket last.
//
// Wake-ups are never lost: whoever changes `running` or `connected` for a
// waiter does so while holding that waiter's mutex, so the change cannot
// fall between the waiter's test and its sleep.
struct CommunicationHandle {
    CommunicationHandle(const char *host, unsigned short host_port) : address(host), port(host_port)
    {
    }

    Socket socket;  // opened and closed only by the connect thread
    const std::string address;
    const unsigned short port;

    std::mutex state_mutex;  // held for the whole of connect() and disconnect()
    std::mutex read_mutex;   // the reader's wait for a connection
    std::condition_variable read_condition;
    std::mutex connect_mutex;  // the connect thread's wait while connected
    std::condition_variable connect_condition;

    std::atomic<bool> running{false};    // set by connect(), cleared by disconnect()
    std::atomic<bool> connected{false};  // set by the connect thread, cleared by the reader

    std::thread connect_thread;
    std::thread reader_thread;

    // Serialises send(): one frame's header and payload reach the wire with
    // no other frame's bytes between them. Never held by a callback, and no
    // callback lock is taken while it is held.
    std::mutex write_mutex;

    std::mutex callback_mutex;  // held while any callback runs and while one is replaced
    std::function<void()> connected_callback;                         // guarded by callback_mutex
    std::function<void()> disconnected_callback;                      // guarded by callback_mutex
    std::function<void(const void *, unsigned int)> received_callback;  // guarded by callback_mutex
};

namespace {

constexpr std::chrono::milliseconds retry_delay{1};

void mark_disconnected(CommunicationHandle *handle)
{
    {
        std::lock_guard<std::mutex> lock(handle->connect_mutex);
        handle->connected.store(false);
    }
    handle->connect_condition.notify_one();
}

void call(CommunicationHandle *handle, const std::function<void()> &callback)
{
    std::lock_guard<std::mutex> lock(handle->callback_mutex);
    if (callback)
        callback();
}

void connect_internal(CommunicationHandle *handle)
{
    while (handle->running.load()) {
        if (handle->socket.connect(handle->address.c_str(), handle->port) != 0) {
            handle->socket.close();
            // sleep_for resumes after an interruption for the time that is left.
            std::this_thread::sleep_for(retry_delay);
            continue;
        }

        {
            std::lock_guard<std::mutex> lock(handle->read_mutex);
            handle->connected.store(true);
        }
        // The reader is woken only after the connected callback, so that the
        // session's "connect" is the first thing the host hears.
        call(handle, handle->connected_callback);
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
        call(handle, handle->disconnected_callback);
        // After a lost connection the next attempt follows at once.
    }
}

void read_thread(CommunicationHandle *handle)
{
    std::vector<unsigned char> buffer(max_frame_payload);
    while (handle->running.load()) {
        {
            std::unique_lock<std::mutex> lock(handle->read_mutex);
            handle->read_condition.wait(
                lock, [handle] { return !handle->running.load() || handle->connected.load(); });
        }
        while (handle->connected.load()) {
            int n = handle->socket.read(buffer.data(), max_frame_payload);
            if (n <= 0) {
                // The connect thread closes the socket; the reader only says
                // that the connection is gone.
                mark_disconnected(handle);
                break;
            }
            std::lock_guard<std::mutex> lock(handle->callback_mutex);
            if (handle->received_callback)
                handle->received_callback(buffer.data(), static_cast<unsigned int>(n));
        }
    }
}

}  // namespace

PirkCommunication::PirkCommunication() : PirkCommunication(host_address, host_port) {}

PirkCommunication::PirkCommunication(const char *address, unsigned short port)
    : handle(new CommunicationHandle(address, port))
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
    {
        std::lock_guard<std::mutex> read_lock(handle->read_mutex);
        std::lock_guard<std::mutex> connect_lock(handle->connect_mutex);
        handle->running.store(false);
    }
    handle->read_condition.notify_one();
    handle->connect_condition.notify_one();
    handle->connect_thread.join();
    handle->reader_thread.join();
}

bool PirkCommunication::is_connected() const
{
    return handle->connected.load();
}

int PirkCommunication::send(const void *data, unsigned int size)
{
    if (size > static_cast<unsigned int>(max_frame_payload))
        return -1;
    std::lock_guard<std::mutex> lock(handle->write_mutex);
    return handle->socket.write(data, static_cast<int>(size));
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
