#include "framed_peer.h"

#include <cstddef>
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
std::size_t FramedPeer::receive_some(char *data, std::size_t size)
{
    long long current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return 0;
        current = handle;
    }
    const int n = raw::receive_some(current, data, size);
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

// Reads as much as one receive gives and cuts whole frames from it: a peer
// that read each frame with two receives would fall far behind a library
// that floods it under Wine, where every receive is a round trip to the Wine
// server, and would see the end of the stream only long after it came.
void FramedPeer::read_loop()
{
    std::vector<char> bytes;
    std::size_t start = 0;  // the first byte of `bytes` not yet cut into a frame
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        bool ended = false;
        while (bytes.size() - start >= header_size) {
            const std::int32_t length = decode(reinterpret_cast<const unsigned char *>(&bytes[start]));
            // A length the library would refuse ends the stream, as it does there.
            if (length <= 0 || static_cast<std::size_t>(length) > max_payload) {
                ended = true;
                break;
            }
            if (bytes.size() - start < header_size + static_cast<std::size_t>(length))
                break;
            std::string frame(&bytes[start + header_size], static_cast<std::size_t>(length));
            start += header_size + static_cast<std::size_t>(length);
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(std::move(frame));
            changed.notify_all();
        }
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
        std::size_t n = ended ? 0 : receive_some(chunk.data(), chunk.size());
        if (n == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            // The other end has finished: end this side too, as a host does,
            // so that the other end sees its stream end after what was sent.
            if (!ended && !stopping)
                raw::shutdown_send(handle);
            closed = true;
            changed.notify_all();
            return;
        }
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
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
