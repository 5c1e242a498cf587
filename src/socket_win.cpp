#include "socket_win.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "fatal.h"
#include "platform_socket.h"
#include "thread_annotations.h"

namespace pirk {

// The socket is shared by threads: the connect thread opens and closes it
// while the reader blocks in a receive and senders write. A descriptor must
// never be released while another thread is inside a call on it: the system
// may hand the same number to the next socket opened anywhere in the
// process, and the late call would then read or write someone else's
// connection. So every call on the socket takes it through a Use, which
// counts the calls in flight, and close() works the same way everywhere: it
// unpublishes the handle, wakes the calls in flight without giving the handle
// up (a shutdown, which also makes every later call on it fail at once, and a
// cancel of the I/O they have started), waits until none is inside, and only
// then releases the handle.
//
// A Use takes no lock: it counts itself in `users`, then reads `socket`. A
// closer unpublishes `socket`, then reads `users`. Both orders are
// sequentially consistent, so either the closer sees the Use and waits for
// it, or the Use sees no socket. Every frame sent pays two atomic steps for
// this, not a mutex.
struct SocketHandle {
    WSADATA wsa;
    // Held by whoever publishes or unpublishes `socket`, and by a closer while
    // it waits for the calls in flight.
    Mutex guard;
    ConditionVariable drained;  // notified when users drops to 0 while closers wait
    // INVALID_SOCKET when none is open. Written under guard, read without it.
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    std::atomic<int> users{0};     // calls in flight on `socket`
    std::atomic<int> closers{0};   // closers waiting for users to drop to 0
    // Sockets unpublished and not yet released. A close() that finds no
    // socket open while one is being released waits for that release too,
    // so that whichever close() returns, the socket it saw open has no call
    // inside any more.
    int releasing PIRK_GUARDED_BY(guard) = 0;
    // The send timeout set on `socket` in milliseconds, 0 for none (the
    // system's default). Reset to 0 before a new socket is published, and
    // set only for the socket published then, under guard.
    std::atomic<DWORD> send_timeout{0};
    // Counts the sockets published, so that read() can tell a new
    // connection from the one its reader has bytes of.
    unsigned long long serial PIRK_GUARDED_BY(guard) = 0;

    // Used only by the thread that calls read().
    FrameReader reader;
    unsigned long long reader_serial = 0;  // the serial `reader` holds bytes of
};

namespace {

// A wake may come just before a call enters the system (a connect that has
// not started yet is not stopped by a shutdown), so close() wakes again at
// this interval until every call has left.
constexpr std::chrono::milliseconds rewake_interval{1};

// How far a send's timeout may lag behind its deadline before it is set
// again: setting it costs a system call (under Wine a round trip to its
// server), so a frame whose deadline is as far away as the last one's, give
// or take this much, keeps it.
constexpr DWORD send_timeout_slack_ms = 10;

// Counts a call in flight, before its socket is read.
void enter(SocketHandle &record)
{
    record.users.fetch_add(1);
}

void leave(SocketHandle &record)
{
    // The closer counts itself before it reads `users`, so the last call out
    // either sees it and wakes it here or is seen gone by its test. The lock
    // keeps the wake from falling between that test and its sleep.
    if (record.users.fetch_sub(1) == 1 && record.closers.load() > 0) {
        MutexLock lock(record.guard);
        record.drained.notify_all();
    }
}

// One call on the socket: holds the handle open until the call returns.
class Use {
public:
    explicit Use(SocketHandle &record) : record(record)
    {
        enter(record);
        socket = record.socket.load();
        if (socket == INVALID_SOCKET) {
            leave(record);
            return;
        }
        send_timeout = record.send_timeout.load();
    }
    ~Use()
    {
        if (socket != INVALID_SOCKET)
            leave(record);
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    // Sets the send timeout of the socket in use, remembering it for the
    // calls that come after this one.
    bool set_send_timeout(DWORD milliseconds)
    {
        if (wsa::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO,
                            reinterpret_cast<const char *>(&milliseconds),
                            sizeof milliseconds) == SOCKET_ERROR)
            return false;
        send_timeout = milliseconds;
        MutexLock lock(record.guard);
        if (record.socket.load() == socket)
            record.send_timeout.store(milliseconds);
        return true;
    }

    SOCKET socket;
    DWORD send_timeout = 0;

private:
    SocketHandle &record;
};

// Makes the calls in flight on `socket` fail, keeping the handle.
void wake_calls(SOCKET socket)
{
    wsa::shutdown(socket, SD_BOTH);
    wsa::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(socket)), nullptr);
}

// Releases `socket`, which the caller has just unpublished, once no call is
// inside it.
void release_when_unused(SocketHandle &record, MutexLock &lock, SOCKET socket)
    PIRK_REQUIRES(record.guard)
{
    ++record.releasing;
    record.closers.fetch_add(1);
    while (record.users.load() > 0) {
        wake_calls(socket);
        record.drained.wait_for(lock, rewake_interval);
    }
    record.closers.fetch_sub(1);
    wsa::closesocket(socket);
    if (--record.releasing == 0)
        record.drained.notify_all();
}

// Closes `socket` if it is still the published one.
void close_if_current(SocketHandle &record, SOCKET socket)
{
    MutexLock lock(record.guard);
    if (record.socket.load() != socket)
        return;
    record.socket.store(INVALID_SOCKET);
    ++record.serial;
    release_when_unused(record, lock, socket);
}

bool is_open(SocketHandle &record)
{
    return record.socket.load() != INVALID_SOCKET;
}

sockaddr_in ipv4_address(const char *address, unsigned short port)
{
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = inet_addr(address);
    return result;
}

SOCKET new_tcp_socket()
{
    return wsa::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

// Opens a socket unless one is open, sets it up and keeps it: 0, or -1 with
// no socket left open. The socket is published before it is set up, so that
// close() from another thread can interrupt a connect that the peer never
// completes; `proceed`, read once the socket is published, stops an attempt
// that a close() just before publication could not reach.
template <typename SetUp>
int open_socket(SocketHandle &record, const std::atomic<bool> *proceed, SetUp set_up)
{
    if (is_open(record))
        return -1;
    SOCKET socket = new_tcp_socket();
    if (socket == INVALID_SOCKET)
        return -1;
    {
        MutexLock lock(record.guard);
        if (record.socket.load() != INVALID_SOCKET) {
            lock.unlock();
            wsa::closesocket(socket);
            return -1;
        }
        record.send_timeout.store(0);
        enter(record);
        record.socket.store(socket);
        ++record.serial;
    }
    const bool ready = (!proceed || proceed->load()) && set_up(socket);
    leave(record);
    if (!ready) {
        close_if_current(record, socket);
        return -1;
    }
    // A close() that came just after the set-up succeeded has taken the
    // socket already; that counts as a connection closed at once, reported
    // to the caller. One that cuts a connect short fails it, even where the
    // peer has completed the handshake already (under Wine the cancelled
    // connect fails after it): the peer then sees a connection end without
    // a frame, which the caller never hears of.
    return 0;
}

// A send's deadline, in the milliseconds of wsa::GetTickCount64(); 0 for
// none. Sends read that cheap, coarse clock rather than a precise one: a
// deadline of seconds loses nothing by a tick of 16 ms, and the read is paid
// by every frame.
constexpr std::uint64_t no_deadline = 0;

// The send timeout in milliseconds that ends a send by `deadline`; 0 (none)
// without a deadline. False when the deadline has passed.
bool timeout_until(std::uint64_t deadline, DWORD &milliseconds)
{
    if (deadline == no_deadline) {
        milliseconds = 0;
        return true;
    }
    const std::uint64_t now = wsa::GetTickCount64();
    if (now >= deadline)
        return false;
    milliseconds = static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, 0x7fffffff));
    return true;
}

// Whether a socket whose send timeout is `current` must be set to `wanted`.
bool needs_new_timeout(DWORD current, DWORD wanted)
{
    if (current == 0 || wanted == 0)
        return current != wanted;
    return wanted + send_timeout_slack_ms < current || wanted > current + send_timeout_slack_ms;
}

// Sends every byte of the buffers, going on after a partial send from the
// byte where it stopped, in as few calls as the system allows, and gives up
// when `timeout` milliseconds (0 for none) have passed (the send timeout of
// the socket ends a send that waits for room). Adds the bytes the socket
// took to `taken`, whatever the outcome. The clock is read once for the
// deadline; the first send, usually the only one, takes the whole timeout
// without a second read. A frame's header and payload go out in one gathered
// send: two small sends in a row are what Nagle's algorithm and delayed
// acknowledgements turn into a stall of tens of milliseconds.
bool send_all(Use &use, WSABUF *buffers, DWORD count, DWORD timeout, std::size_t &taken)
{
    const std::uint64_t deadline = timeout == 0 ? no_deadline : wsa::GetTickCount64() + timeout;
    while (count > 0) {
        if (needs_new_timeout(use.send_timeout, timeout) && !use.set_send_timeout(timeout))
            return false;
        DWORD sent = 0;
        if (wsa::WSASend(use.socket, buffers, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
            return false;
        taken += sent;
        while (count > 0 && sent >= buffers->len) {
            sent -= static_cast<DWORD>(buffers->len);
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers->buf += sent;
            buffers->len -= sent;
            if (!timeout_until(deadline, timeout))
                return false;
        }
    }
    return true;
}

bool send_all(Use &use, WSABUF *buffers, DWORD count, DWORD timeout)
{
    std::size_t taken = 0;
    return send_all(use, buffers, count, timeout, taken);
}

// One frame, its header and payload in one gathered send, within `timeout`
// milliseconds (0 for none).
int write_frame(SocketHandle &record, const void *data, int size, DWORD timeout)
{
    if (size < 0 || size > max_frame_payload)
        return -1;
    Use use(record);
    if (use.socket == INVALID_SOCKET)
        return -1;
    unsigned char header[frame_header_size];
    encode_frame_length(static_cast<std::uint32_t>(size), header);
    WSABUF buffers[2];
    buffers[0].buf = reinterpret_cast<char *>(header);
    buffers[0].len = frame_header_size;
    buffers[1].buf = static_cast<char *>(const_cast<void *>(data));
    buffers[1].len = static_cast<unsigned long>(size);
    return send_all(use, buffers, size > 0 ? 2 : 1, timeout) ? size : -1;
}

// Frames one after another, each header and payload a buffer of one
// gathered send: how many of them the socket took whole, in order.
int write_frame_batch(SocketHandle &record, const OutgoingFrame *frames, int count, DWORD timeout)
{
    if (count < 1 || count > max_frames_per_write)
        return -1;
    for (int i = 0; i < count; ++i)
        if (frames[i].size < 0 || frames[i].size > max_frame_payload)
            return -1;
    Use use(record);
    if (use.socket == INVALID_SOCKET)
        return -1;
    unsigned char headers[max_frames_per_write][frame_header_size];
    WSABUF buffers[2 * max_frames_per_write];
    DWORD used = 0;
    for (int i = 0; i < count; ++i) {
        encode_frame_length(static_cast<std::uint32_t>(frames[i].size), headers[i]);
        buffers[used].buf = reinterpret_cast<char *>(headers[i]);
        buffers[used].len = frame_header_size;
        ++used;
        if (frames[i].size > 0) {
            buffers[used].buf = static_cast<char *>(const_cast<void *>(frames[i].data));
            buffers[used].len = static_cast<unsigned long>(frames[i].size);
            ++used;
        }
    }
    std::size_t taken = 0;
    if (send_all(use, buffers, used, timeout, taken))
        return count;
    int whole = 0;
    while (whole < count) {
        const std::size_t frame = frame_header_size + static_cast<std::size_t>(frames[whole].size);
        if (taken < frame)
            break;
        taken -= frame;
        ++whole;
    }
    return whole;
}

}  // namespace

void encode_frame_length(std::uint32_t length, unsigned char out[frame_header_size])
{
    out[0] = static_cast<unsigned char>(length >> 24);
    out[1] = static_cast<unsigned char>(length >> 16);
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
}

std::int32_t decode_frame_length(const unsigned char in[frame_header_size])
{
    std::uint32_t length = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
    return static_cast<std::int32_t>(length);
}

Socket::Socket() : handle(new SocketHandle())
{
    std::memset(&handle->wsa, 0, sizeof handle->wsa);
    PIRK_ASSERT(wsa::WSAStartup(MAKEWORD(2, 2), &handle->wsa) == 0);
}

Socket::Socket(long long socket) : Socket()
{
    MutexLock lock(handle->guard);
    handle->socket.store(static_cast<SOCKET>(socket));
    ++handle->serial;
}

Socket::~Socket()
{
    close();
    handle.reset();
    wsa::WSACleanup();
}

int Socket::connect(const char *address, unsigned short port, const std::atomic<bool> *proceed)
{
    sockaddr_in target = ipv4_address(address, port);
    return open_socket(*handle, proceed, [&](SOCKET socket) {
        return wsa::connect(socket, reinterpret_cast<const sockaddr *>(&target), sizeof target) !=
               SOCKET_ERROR;
    });
}

int Socket::listen(const char *address, unsigned short port)
{
    sockaddr_in local = ipv4_address(address, port);
    return open_socket(*handle, nullptr, [&](SOCKET socket) {
        return wsa::bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local) !=
                   SOCKET_ERROR &&
               wsa::listen(socket, SOMAXCONN) != SOCKET_ERROR;
    });
}

long long Socket::accept()
{
    Use use(*handle);
    if (use.socket == INVALID_SOCKET)
        return -1;
    SOCKET accepted = wsa::accept(use.socket, nullptr, nullptr);
    return accepted == INVALID_SOCKET ? -1 : static_cast<long long>(accepted);
}

int Socket::local_port() const
{
    Use use(*handle);
    if (use.socket == INVALID_SOCKET)
        return -1;
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    int length = sizeof local;
    if (wsa::getsockname(use.socket, reinterpret_cast<sockaddr *>(&local), &length) ==
        SOCKET_ERROR)
        return -1;
    return ntohs(local.sin_port);
}

void Socket::close()
{
    SocketHandle &record = *handle;
    MutexLock lock(record.guard);
    SOCKET socket = record.socket.load();
    if (socket == INVALID_SOCKET) {
        // Another close() has taken the socket and may still be waiting for
        // the calls inside it (the connect thread, release and a failed
        // send all close): this one returns only once that is over too.
        record.drained.wait(lock,
                            [&record]() PIRK_REQUIRES(record.guard) { return record.releasing == 0; });
        return;
    }
    record.socket.store(INVALID_SOCKET);
    ++record.serial;
    release_when_unused(record, lock, socket);
}

int Socket::shutdown_send()
{
    Use use(*handle);
    if (use.socket == INVALID_SOCKET)
        return -1;
    return wsa::shutdown(use.socket, SD_SEND) == SOCKET_ERROR ? -1 : 0;
}

int Socket::write(const void *data, int size)
{
    return write_frame(*handle, data, size, 0);
}

int Socket::write(const void *data, int size, std::chrono::milliseconds timeout)
{
    if (timeout.count() <= 0 || timeout.count() > 0x7fffffff)
        return -1;
    return write_frame(*handle, data, size, static_cast<DWORD>(timeout.count()));
}

int Socket::write_frames(const OutgoingFrame *frames, int count, std::chrono::milliseconds timeout)
{
    if (timeout.count() <= 0 || timeout.count() > 0x7fffffff)
        return -1;
    return write_frame_batch(*handle, frames, count, static_cast<DWORD>(timeout.count()));
}

int Socket::write_raw(const void *data, int size)
{
    if (size < 0)
        return -1;
    Use use(*handle);
    if (use.socket == INVALID_SOCKET)
        return -1;
    WSABUF buffer;
    buffer.buf = static_cast<char *>(const_cast<void *>(data));
    buffer.len = static_cast<unsigned long>(size);
    return send_all(use, &buffer, 1, 0) ? size : -1;
}

int Socket::receive(void *buffer, int size)
{
    if (size <= 0)
        return -1;
    Use use(*handle);
    if (use.socket == INVALID_SOCKET)
        return -1;
    int n = wsa::recv(use.socket, static_cast<char *>(buffer), size, 0);
    return n < 0 ? -1 : n;
}

int Socket::read(void *buffer, int capacity)
{
    unsigned long long serial;
    {
        MutexLock lock(handle->guard);
        serial = handle->serial;
    }
    if (serial != handle->reader_serial) {
        handle->reader.reset();
        handle->reader_serial = serial;
    }
    const unsigned char *payload = nullptr;
    int n = handle->reader.next(*this, capacity, payload);
    if (n > 0)
        std::memcpy(buffer, payload, static_cast<std::size_t>(n));
    return n;
}

// Room for the largest frame and then some, so that a busy stream brings
// several frames with each receive.
constexpr std::size_t frame_reader_buffer = 65536;

FrameReader::FrameReader() : buffer(frame_reader_buffer) {}

void FrameReader::reset()
{
    start = 0;
    end = 0;
}

int FrameReader::next(ByteSource &source, int capacity, const unsigned char *&payload)
{
    const std::size_t largest = frame_header_size + static_cast<std::size_t>(std::max(capacity, 0));
    for (;;) {
        const std::size_t held = end - start;
        if (held >= static_cast<std::size_t>(frame_header_size)) {
            const std::int32_t length = decode_frame_length(&buffer[start]);
            if (length <= 0 || length > capacity)
                return -1;
            const std::size_t frame = frame_header_size + static_cast<std::size_t>(length);
            if (held >= frame) {
                payload = &buffer[start + frame_header_size];
                start += frame;
                return length;
            }
        }
        // More bytes are needed. Whatever was handed out before is no longer
        // in use: the unread rest moves to the front when the frame it
        // begins might not fit behind it.
        if (start == end) {
            start = 0;
            end = 0;
        } else if (buffer.size() - start < largest) {
            std::memmove(buffer.data(), buffer.data() + start, held);
            start = 0;
            end = held;
        }
        if (buffer.size() < largest)
            buffer.resize(largest);
        const std::size_t room = std::min<std::size_t>(buffer.size() - end, 0x7fffffff);
        const int n = source.receive(buffer.data() + end, static_cast<int>(room));
        if (n <= 0)
            return n < 0 ? -1 : 0;
        end += static_cast<std::size_t>(n);
    }
}

}  // namespace pirk
