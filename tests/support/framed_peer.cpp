#include "framed_peer.h"

#include <cstdint>
#include <vector>

namespace pirk_test {

namespace {

constexpr std::size_t header_size = 4;
constexpr std::size_t max_payload = 16384;

std::string frame_header(std::size_t length)
{
    std::string header(header_size, '\0');
    for (std::size_t i = 0; i < header_size; ++i)
        header[i] = static_cast<char>((length >> (8 * (header_size - 1 - i))) & 0xff);
    return header;
}

// The length the header gives, read as the library's receiver reads it: a
// signed 32-bit value, so that a set top bit reads as negative.
std::int32_t decode(const unsigned char *header)
{
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    return static_cast<std::int32_t>(length);
}

}  // namespace

FramedPeer::FramedPeer(long long adopted) : handle(adopted), connected_(adopted != -1)
{
    if (connected_)
        start();
}

FramedPeer::FramedPeer(const char *address, unsigned short port)
{
    handle = raw::connect(address, port);
    connected_ = handle != -1;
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

// Each receive takes the handle afresh and only while the peer is not
// stopping, so that a handle that stop() closed (and the system may already
// have given to a new socket) is never read.
bool FramedPeer::receive(char *data, std::size_t size)
{
    while (size > 0) {
        long long current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return false;
            current = handle;
        }
        const int n = raw::receive_some(current, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void FramedPeer::read_loop()
{
    std::vector<char> buffer(max_payload);
    for (;;) {
        unsigned char header[header_size];
        bool whole = receive(reinterpret_cast<char *>(header), header_size);
        std::int32_t length = whole ? decode(header) : 0;
        // A length the library would refuse ends the stream, as it does there.
        whole = whole && length > 0 && static_cast<std::size_t>(length) <= max_payload &&
                receive(buffer.data(), static_cast<std::size_t>(length));
        std::lock_guard<std::mutex> lock(mutex);
        if (!whole) {
            closed = true;
            changed.notify_all();
            return;
        }
        frames.emplace_back(buffer.data(), static_cast<std::size_t>(length));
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
    if (payload.size() > max_payload)
        return false;
    return send_raw(frame_header(payload.size()) + payload);
}

bool FramedPeer::send_raw(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(write_mutex);
    {
        std::lock_guard<std::mutex> state(mutex);
        if (stopping || handle == -1)
            return false;
    }
    return raw::send_all(handle, bytes.data(), bytes.size());
}

// The write lock is taken only after the connection is interrupted: a send
// blocked on a peer that does not read fails then instead of holding it.
void FramedPeer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || handle == -1)
            return;
        stopping = true;
        raw::interrupt(handle);
    }
    if (reader.joinable())
        reader.join();
    std::lock_guard<std::mutex> lock(write_mutex);
    raw::release(handle);
    std::lock_guard<std::mutex> state(mutex);
    handle = -1;
}

}  // namespace pirk_test
