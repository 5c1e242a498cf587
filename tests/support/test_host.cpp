#include "test_host.h"

#include "framed_peer.h"

namespace pirk_test {

// One accepted connection with a reader thread that queues its frames.
struct TestHost::Connection : FramedPeer {
    using FramedPeer::FramedPeer;
};

TestHost::TestHost(unsigned short port) : listener(raw::listen("127.0.0.1", port))
{
    if (listener == -1)
        return;
    listening_ = true;
    port_ = static_cast<unsigned short>(raw::local_port(listener));
    acceptor = std::thread([this] { accept_loop(); });
}

TestHost::~TestHost()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    if (listener != -1) {
        raw::interrupt(listener);
        if (acceptor.joinable())
            acceptor.join();
        raw::release(listener);
    }
    std::shared_ptr<Connection> last;
    {
        std::lock_guard<std::mutex> lock(mutex);
        last = current;
        current.reset();
        for (long long handle : pending)
            raw::close(handle);
        pending.clear();
    }
    if (last)
        last->stop();
}

void TestHost::accept_loop()
{
    for (;;) {
        long long handle = raw::accept(listener);
        std::lock_guard<std::mutex> lock(mutex);
        if (handle == -1 || stopping) {
            if (handle != -1)
                raw::close(handle);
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
    std::lock_guard<std::mutex> lock(mutex);
    current = connection;
    return true;
}

std::shared_ptr<TestHost::Connection> TestHost::current_connection()
{
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

bool TestHost::next_frame(std::string &frame, std::chrono::milliseconds timeout)
{
    std::shared_ptr<Connection> connection = current_connection();
    return connection && connection->next_frame(frame, timeout);
}

bool TestHost::no_frame(std::chrono::milliseconds quiet)
{
    std::string frame;
    return !next_frame(frame, quiet);
}

bool TestHost::wait_closed(std::chrono::milliseconds timeout)
{
    std::shared_ptr<Connection> connection = current_connection();
    return !connection || connection->wait_closed(timeout);
}

bool TestHost::send_frame(const std::string &payload)
{
    std::shared_ptr<Connection> connection = current_connection();
    return connection && connection->send_frame(payload);
}

bool TestHost::send_raw(const std::string &bytes)
{
    std::shared_ptr<Connection> connection = current_connection();
    return connection && connection->send_raw(bytes);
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
