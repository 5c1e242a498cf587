#include "framed_peer.h"

#include <vector>

namespace pirk_test {

FramedPeer::FramedPeer(long long handle) : socket(handle), connected_(true)
{
    start();
}

FramedPeer::FramedPeer(const char *address, unsigned short port)
{
    connected_ = socket.connect(address, port) == 0;
    if (connected_)
        start();
}

FramedPeer::~FramedPeer()
{
    stop();
}

void FramedPeer::start()
{
    reader = std::thread([this] { read_loop(); });
}

void FramedPeer::read_loop()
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

bool FramedPeer::next_frame(std::string &frame, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, timeout, [this] { return !frames.empty() || closed; }) ||
        frames.empty())
        return false;
    frame = std::move(frames.front());
    frames.pop_front();
    return true;
}

bool FramedPeer::wait_closed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return closed; });
}

bool FramedPeer::send_frame(const std::string &payload)
{
    return socket.write(payload.data(), static_cast<int>(payload.size())) ==
           static_cast<int>(payload.size());
}

bool FramedPeer::send_raw(const std::string &bytes)
{
    return socket.write_raw(bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

void FramedPeer::stop()
{
    socket.close();
    if (reader.joinable())
        reader.join();
}

}  // namespace pirk_test
