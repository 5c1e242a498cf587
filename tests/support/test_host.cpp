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
        // Under the lock that the acceptor tests before each accept: on
        // Windows interrupting closes the handle, whose number must not be
        // used again.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        if (listener != -1)
            raw::interrupt(listener);
    }
    if (listener != -1) {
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
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
        }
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

::testing::AssertionResult TestHost::next_is_barrier(const std::string &barrier,
                                                     const std::function<void()> &send)
{
    send();
    std::string frame;
    if (!next_frame(frame))
        return ::testing::AssertionFailure() << "the barrier " << barrier << " did not arrive";
    if (frame != barrier)
        return ::testing::AssertionFailure() << "before the barrier " << barrier << " came: " << frame;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestHost::closes_with_no_frame()
{
    std::shared_ptr<Connection> connection = current_connection();
    if (!connection)
        return ::testing::AssertionFailure() << "no connection";
    if (!connection->wait_closed())
        return ::testing::AssertionFailure() << "the connection stayed open";
    std::string frame;
    // Closed: a frame still queued returns at once.
    if (connection->next_frame(frame, std::chrono::milliseconds(0)))
        return ::testing::AssertionFailure() << "before the end came: " << frame;
    return ::testing::AssertionSuccess();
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
