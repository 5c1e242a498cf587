#ifndef OLV_PIRK_FRAME_H
#define OLV_PIRK_FRAME_H

#include <cstdint>

namespace pirk {

// Every message travels in one frame, in either direction: a 4-byte
// big-endian length, then that many bytes of payload.

// The 4-byte big-endian length that precedes every frame's payload.
constexpr int frame_header_size = 4;
// The largest payload a frame may carry, in either direction.
constexpr int max_frame_payload = 16384;

void encode_frame_length(std::uint32_t length, unsigned char out[frame_header_size]);
// The length as the receiver reads it: a signed 32-bit value, so a set top
// bit reads as negative and is refused like 0 or a length above capacity.
std::int32_t decode_frame_length(const unsigned char in[frame_header_size]);

}  // namespace pirk

#endif
