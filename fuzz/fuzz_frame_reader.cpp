// Reads arbitrary byte streams with a FrameReader, from memory, comparing
// every result with what the framing rules say the stream holds.
//
// Input: the first byte chooses the reader's capacity (top bit set: the
// library's 16384; otherwise 1 to 128, so that lengths just above the
// capacity are easy to reach); the rest is the stream.
//
// Each stream is read three times, handed out whole (many frames per
// receive), one byte at a time (a header split at every point) and in pieces
// whose sizes follow from the input, and with one reader throughout: after
// the stream has ended (an invalid length, its end, or a cut frame) the
// reader is reset and must read two valid frames of a fresh stream whole, so
// a failed stream leaves nothing behind that spoils the next one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "socket_win.h"

namespace {

constexpr const char *fuzz_harness_name = "frame reader check failed";

// The stream in pieces: `piece(i)` gives the size of the i-th receive.
class PieceSource : public pirk::ByteSource {
public:
    PieceSource(const std::vector<unsigned char> &bytes, std::uint32_t seed)
        : bytes(bytes), seed(seed)
    {
    }

    int receive(void *buffer, int size) override
    {
        FUZZ_CHECK(size > 0, "receive of " + std::to_string(size));
        if (ended)
            FUZZ_CHECK(false, "receive after the end was reported");
        if (offset == bytes.size()) {
            ended = true;
            return 0;
        }
        std::size_t piece = next_piece();
        std::size_t n = std::min({piece, static_cast<std::size_t>(size), bytes.size() - offset});
        std::memcpy(buffer, bytes.data() + offset, n);
        offset += n;
        return static_cast<int>(n);
    }

private:
    std::size_t next_piece()
    {
        if (seed == 0)
            return bytes.size();
        if (seed == 1)
            return 1;
        // xorshift: small and large pieces alike.
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return (seed & 1) ? 1 + seed % 7 : 1 + seed % 20000;
    }

    const std::vector<unsigned char> &bytes;
    std::uint32_t seed;
    std::size_t offset = 0;
    bool ended = false;
};

// What the framing rules say `next` gives for the stream at `offset`: the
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

void check_stream(pirk::FrameReader &reader, const std::vector<unsigned char> &stream, int capacity,
                  std::uint32_t seed)
{
    PieceSource source(stream, seed);
    std::size_t offset = 0;
    for (;;) {
        std::size_t frame_start = offset + pirk::frame_header_size;
        int expected = expected_read(stream, offset, capacity);
        const unsigned char *payload = nullptr;
        int n = reader.next(source, capacity, payload);
        FUZZ_CHECK(n == -1 || n == 0 || (n >= 1 && n <= capacity), std::to_string(n));
        FUZZ_CHECK(n == expected, "got " + std::to_string(n) + ", framing says " + std::to_string(expected));
        if (n <= 0)
            return;
        FUZZ_CHECK(std::memcmp(payload, &stream[frame_start], static_cast<std::size_t>(n)) == 0,
                   "payload bytes differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int capacity = (data[0] & 0x80) ? pirk::max_frame_payload : 1 + (data[0] & 0x7f);
    const std::vector<unsigned char> stream(data + 1, data + size);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;

    // Two valid frames for after each failed stream: one cut from the input
    // to fit the capacity, and one of a single byte.
    std::vector<unsigned char> valid;
    std::size_t first = stream.empty() ? 1 : std::min(stream.size(), static_cast<std::size_t>(capacity));
    const unsigned char filler = 'x';
    append_frame(valid, stream.empty() ? &filler : stream.data(), first);
    append_frame(valid, &filler, 1);

    pirk::FrameReader reader;
    for (std::uint32_t seed : {0u, 1u, hash | 2u}) {
        check_stream(reader, stream, capacity, seed);
        reader.reset();
        check_stream(reader, valid, capacity, seed);
        reader.reset();
    }
    return 0;
}
