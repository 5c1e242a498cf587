#ifndef OLV_PIRK_SOCKET_WIN_H
#define OLV_PIRK_SOCKET_WIN_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <vector>

namespace pirk {

// The 4-byte big-endian length that precedes every frame's payload.
constexpr int frame_header_size = 4;
// The largest payload a frame may carry, in either direction.
constexpr int max_frame_payload = 16384;

// The most frames one gathered write carries: two buffers each, well within
// what every system takes in one call (IOV_MAX is 1024 on Linux).
constexpr int max_frames_per_write = 64;

// One frame of a gathered write: its payload, sent after its header.
struct OutgoingFrame {
    const void *data;
    int size;
};

void encode_frame_length(std::uint32_t length, unsigned char out[frame_header_size]);
// The length as the receiver reads it: a signed 32-bit value, so a set top
// bit reads as negative and is refused like 0 or a length above capacity.
std::int32_t decode_frame_length(const unsigned char in[frame_header_size]);

// Where a FrameReader takes its bytes from: a connected Socket, or memory in
// tests and the fuzzer.
class ByteSource {
public:
    // Waits for bytes and puts up to `size` of them, as many as are there,
    // at `buffer`. Returns their count, 0 when the stream has ended, or -1
    // on an error.
    virtual int receive(void *buffer, int size) = 0;

protected:
    ~ByteSource() = default;
};

// Cuts frames out of a byte stream. Each receive asks the source for as many
// bytes as the buffer has room for, so one receive can bring several frames
// and a frame can come in several pieces, its header split anywhere; frames
// already in the buffer are handed out without a receive. The buffer is
// allocated once (larger only for a capacity above max_frame_payload).
class FrameReader {
public:
    FrameReader();

    // The next frame's payload, at most `capacity` bytes: returns its length
    // (1 to capacity) with `payload` pointing at it inside the reader's
    // buffer, valid until the next call or reset(). Returns 0 when the
    // stream ends before a whole frame, or -1 for an error of the source or
    // an invalid length (0, negative, or above capacity), after which no
    // more is read from the source. After 0 or -1 the stream cannot be read
    // on; reset() before reading another one.
    int next(ByteSource &source, int capacity, const unsigned char *&payload);
    // Forgets every buffered byte, for a new stream.
    void reset();

private:
    std::vector<unsigned char> buffer;
    std::size_t start = 0;  // first byte not handed out yet
    std::size_t end = 0;    // one past the last byte received
};

// Defined with the platform layer, so that this header and everyone who
// includes it stay free of the Windows headers.
struct SocketHandle;

// A blocking IPv4 TCP socket that carries length-prefixed frames.
//
// One thread may block in read() while another writes, and a third may
// close() the socket to make every call blocked on it (a read, a write, a
// connect, an accept) fail at once. Writers must be serialised by the
// caller. Every failure is -1; the system's error codes are never fetched.
class Socket : public ByteSource {
public:
    // Starts the socket library for the lifetime of this object.
    Socket();
    // As Socket(), then adopts a handle returned by accept().
    explicit Socket(long long socket);
    ~Socket();

    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // 0 when connected; -1 when a socket is already open or the attempt failed,
    // in which case no socket is left open. A close() from another thread
    // interrupts an attempt in progress. When `proceed` is given and reads
    // false once the new socket is visible to close(), the attempt is given
    // up: so a close() that comes just before an attempt opens its socket
    // still stops it, if the closer clears the flag first. A close() that
    // comes once the attempt has succeeded closes the new connection; the
    // result is still 0.
    int connect(const char *address, unsigned short port,
                const std::atomic<bool> *proceed = nullptr);
    // Listening side, used by test hosts and the host simulator: 0 or -1.
    // Port 0 picks a free port; local_port() tells which.
    int listen(const char *address, unsigned short port);
    // The accepted connection's handle for Socket(long long), or -1.
    long long accept();
    // The port this socket is bound to, or -1 without a socket.
    int local_port() const;
    // Closes the socket if one is open; harmless otherwise. Wakes the calls
    // blocked on it in other threads and returns once they have left; a
    // close() that comes while another one waits for them waits as well.
    void close();

    // Tells the peer that nothing more will be sent (its reads find the end
    // of the stream) while this side can still read what the peer sends:
    // the graceful way to end a connection. 0, or -1 without a socket or
    // when the system refuses.
    int shutdown_send();

    // Writes one frame: the header and `size` payload bytes, in one gathered
    // send, continued until every byte is taken. Returns `size`, or -1 when no
    // socket is open, `size` is negative or above max_frame_payload (nothing
    // is sent then), or the send failed.
    int write(const void *data, int size);
    // As write(), but gives up when `timeout` has passed since the call
    // before the socket has taken every byte (measured with a coarse clock,
    // so up to 16 ms later): -1, and part of the frame may have gone out, so
    // the connection cannot be used again. A positive timeout of at most 24
    // days; any other gives -1 with nothing sent.
    int write(const void *data, int size, std::chrono::milliseconds timeout);
    // Writes `count` frames (1 to max_frames_per_write) one after another, as
    // write() with a timeout does each of them, but in as few gathered sends
    // as the system allows: the timeout is for all of them. Returns how many
    // frames the socket took whole, in order: `count` when every byte went
    // out; fewer when the send failed or the timeout passed, and then the
    // frame after those may be cut, so the connection cannot be used again.
    // -1 with nothing sent when no socket is open or a count, a size or the
    // timeout is out of range.
    int write_frames(const OutgoingFrame *frames, int count, std::chrono::milliseconds timeout);
    // Reads one frame's payload into the start of `buffer`. Returns its length
    // (1 to capacity), 0 when the peer closed the connection, or -1 for no
    // socket, a socket error or an invalid length (0, negative or above
    // capacity); after -1 or 0 the stream cannot be used again. Frames are
    // cut by a FrameReader of the socket's own, reset for every new
    // connection; one thread at a time may read.
    int read(void *buffer, int capacity);
    // One receive of what the connection has, up to `size` bytes: the count,
    // 0 when the peer closed, -1 for no socket or an error. A reader of
    // frames on the socket (the host link's) reads through this.
    int receive(void *buffer, int size) override;

    // Sends bytes as they are, without a frame header, until all are taken.
    // Returns `size` or -1. Test hosts use it to send broken streams.
    int write_raw(const void *data, int size);

private:
    std::unique_ptr<SocketHandle> handle;
};

}  // namespace pirk

#endif
