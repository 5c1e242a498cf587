// Sends arbitrary byte streams over a real loopback connection and reads them
// back with Socket::read, comparing every result with what the framing rules
// say the stream holds.
//
// Input: the first byte chooses the reader's capacity (top bit set: the
// library's 16384; otherwise 1 to 128, so that lengths just above the
// capacity are easy to reach); the rest is the stream, which the writer sends
// and then closes.
//
// After the stream has ended (with an invalid length, the writer's close, or
// a cut frame) a fresh connection carries two valid frames, which must be
// read whole: a failed stream leaves nothing behind that spoils the next one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "socket_win.h"

namespace {

constexpr const char *fuzz_harness_name = "frame reader check failed";

// One listener for the whole run; every input gets connections of its own.
pirk::Socket &listener()
{
    static pirk::Socket *socket = [] {
        auto *s = new pirk::Socket();
        if (s->listen("127.0.0.1", 0) != 0) {
            std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
            std::abort();
        }
        return s;
    }();
    return *socket;
}

// A connected pair: `reader` is the connecting side, `writer` the accepted one.
struct Pair {
    pirk::Socket reader;
    std::unique_ptr<pirk::Socket> writer;
};

std::unique_ptr<Pair> connect_pair()
{
    auto pair = std::make_unique<Pair>();
    FUZZ_CHECK(pair->reader.connect("127.0.0.1", static_cast<unsigned short>(listener().local_port())) == 0,
               "connect");
    long long accepted = listener().accept();
    FUZZ_CHECK(accepted != -1, "accept");
    pair->writer = std::make_unique<pirk::Socket>(accepted);
    return pair;
}

// The writer runs on a thread of its own: a stream larger than the socket
// buffers would otherwise block it before the reader starts. It closes its
// side when done, which the reader sees as the end of the stream.
std::thread write_then_close(pirk::Socket &writer, const std::vector<unsigned char> &bytes)
{
    return std::thread([&writer, &bytes] {
        if (!bytes.empty())
            writer.write_raw(bytes.data(), static_cast<int>(bytes.size()));
        writer.close();
    });
}

// What the framing rules say `read` gives for the stream at `offset`: the
// payload length (with `offset` moved past the frame), 0 when the stream ends
// inside or before a header or inside a payload, or -1 for an invalid length.
int expected_read(const std::vector<unsigned char> &stream, std::size_t &offset, int capacity)
{
    if (stream.size() - offset < static_cast<std::size_t>(pirk::frame_header_size))
        return 0;
    std::int32_t length = pirk::decode_frame_length(&stream[offset]);
    if (length <= 0 || length > capacity)
        return -1;
    if (stream.size() - offset - pirk::frame_header_size < static_cast<std::size_t>(length))
        return 0;
    offset += pirk::frame_header_size;
    offset += static_cast<std::size_t>(length);
    return length;
}

void append_frame(std::vector<unsigned char> &stream, const unsigned char *payload, std::size_t size)
{
    unsigned char header[pirk::frame_header_size];
    pirk::encode_frame_length(static_cast<std::uint32_t>(size), header);
    stream.insert(stream.end(), header, header + pirk::frame_header_size);
    stream.insert(stream.end(), payload, payload + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int capacity = (data[0] & 0x80) ? pirk::max_frame_payload : 1 + (data[0] & 0x7f);
    const std::vector<unsigned char> stream(data + 1, data + size);
    // Exactly `capacity` bytes, so that a payload written past it is caught.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<std::size_t>(capacity)]);

    {
        std::unique_ptr<Pair> pair = connect_pair();
        std::thread writer = write_then_close(*pair->writer, stream);
        std::size_t offset = 0;
        for (;;) {
            std::size_t frame_start = offset + pirk::frame_header_size;
            int expected = expected_read(stream, offset, capacity);
            int n = pair->reader.read(buffer.get(), capacity);
            FUZZ_CHECK(n == -1 || n == 0 || (n >= 1 && n <= capacity), std::to_string(n));
            FUZZ_CHECK(n == expected, "got " + std::to_string(n) + ", framing says " + std::to_string(expected));
            if (n <= 0)
                break;
            FUZZ_CHECK(std::memcmp(buffer.get(), &stream[frame_start], static_cast<std::size_t>(n)) == 0,
                       "payload bytes differ");
        }
        // The stream cannot be used again, whatever ended it.
        pair->reader.close();
        writer.join();
    }

    // Two valid frames on a new connection: one cut from the input to fit
    // the capacity, and one of a single byte.
    std::vector<unsigned char> valid;
    std::size_t first = stream.empty() ? 1 : std::min(stream.size(), static_cast<std::size_t>(capacity));
    const unsigned char filler = 'x';
    append_frame(valid, stream.empty() ? &filler : stream.data(), first);
    append_frame(valid, &filler, 1);
    {
        std::unique_ptr<Pair> pair = connect_pair();
        std::thread writer = write_then_close(*pair->writer, valid);
        int n = pair->reader.read(buffer.get(), capacity);
        FUZZ_CHECK(n == static_cast<int>(first), "first valid frame: " + std::to_string(n));
        FUZZ_CHECK(std::memcmp(buffer.get(), valid.data() + pirk::frame_header_size, first) == 0,
                   "first valid frame's bytes");
        n = pair->reader.read(buffer.get(), capacity);
        FUZZ_CHECK(n == 1 && buffer[0] == filler, "second valid frame: " + std::to_string(n));
        n = pair->reader.read(buffer.get(), capacity);
        FUZZ_CHECK(n == 0, "end of stream: " + std::to_string(n));
        pair->reader.close();
        writer.join();
    }
    return 0;
}
