#include "test_host.h"

#include <vector>

namespace pirk_test {

// One accepted connection with a reader thread that queues its frames.
struct TestHost::Connection {
    explicit Connection(long long handle) : socket(handle) {}

    pirk::Socket socket;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;  // guarded by mutex
    bool closed = false;             // guarded by mutex
    std::thread reader;

    void read_loop()
    {
        std::vector<char> buffer(pirk::max_frame_payload);
        for (;;) {
            int n = socket.read(buffer.data(), static_cast<int>(buffer.size()));
            std::lock_guard<std::mutex> lock(mutex);
            if (n <= 0) {
                closed = true;
                changed.notify_all();
                return;
            }
            frames.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            changed.notify_all();
        }
    }

    void stop()
    {
        socket.close();
        if (reader.joinable())
            reader.join();
    }
};

TestHost::TestHost(unsigned short port) : listener(new pirk::Socket())
{
    if (listener->listen("127.0.0.1", port) != 0)
        return;
    listening_ = true;
    port_ = static_cast<unsigned short>(listener->local_port());
    acceptor = std::thread([this] { accept_loop(); });
}

TestHost::~TestHost()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    listener->close();
    if (acceptor.joinable())
        acceptor.join();
    std::shared_ptr<Connection> last;
    {
        std::lock_guard<std::mutex> lock(mutex);
        last = current;
        current.reset();
        for (long long handle : pending)
            pirk::Socket adopted(handle);  // closes it
        pending.clear();
    }
    if (last)
        last->stop();
}

void TestHost::accept_loop()
{
    for (;;) {
        long long handle = listener->accept();
        std::lock_guard<std::mutex> lock(mutex);
        if (handle == -1 || stopping) {
            if (handle != -1)
                pirk::Socket adopted(handle);
            return;
        }
        pending.push_back(handle);
        ++accepted;
        changed.notify_all();
    }
}

bool TestHost::accept(std::chrono::milliseconds timeout)
{
    long long handle;
    std::shared_ptr<Connection> previous;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, timeout, [this] { return !pending.empty(); }))
            return false;
        handle = pending.front();
        pending.pop_front();
        previous = current;
        current.reset();
    }
    if (previous)
        previous->stop();
    auto connection = std::make_shared<Connection>(handle);
    connection->reader = std::thread([connection] { connection->read_loop(); });
    std::lock_guard<std::mutex> lock(mutex);
    current = connection;
    return true;
}

bool TestHost::next_frame(std::string &frame, std::chrono::milliseconds timeout)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection = current;
    }
    if (!connection)
        return false;
    std::unique_lock<std::mutex> lock(connection->mutex);
    if (!connection->changed.wait_for(lock, timeout, [&] {
            return !connection->frames.empty() || connection->closed;
        }))
        return false;
    if (connection->frames.empty())
        return false;
    frame = std::move(connection->frames.front());
    connection->frames.pop_front();
    return true;
}

bool TestHost::no_frame(std::chrono::milliseconds quiet)
{
    std::string frame;
    return !next_frame(frame, quiet);
}

bool TestHost::wait_closed(std::chrono::milliseconds timeout)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection = current;
    }
    if (!connection)
        return true;
    std::unique_lock<std::mutex> lock(connection->mutex);
    return connection->changed.wait_for(lock, timeout, [&] { return connection->closed; });
}

bool TestHost::send_frame(const std::string &payload)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection = current;
    }
    return connection &&
           connection->socket.write(payload.data(), static_cast<int>(payload.size())) ==
               static_cast<int>(payload.size());
}

bool TestHost::send_raw(const std::string &bytes)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection = current;
    }
    return connection &&
           connection->socket.write_raw(bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
}

void TestHost::drop()
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection = current;
        current.reset();
    }
    if (connection)
        connection->stop();
}

int TestHost::connection_count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
}

}  // namespace pirk_test
