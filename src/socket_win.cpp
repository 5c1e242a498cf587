#include "socket_win.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "fatal.h"
#include "platform_socket.h"

namespace pirk {

// The socket is shared by threads: the connect thread opens and closes it
// while the reader blocks in a receive and senders write. A descriptor must
// never be released while another thread is inside a call on it: the system
// may hand the same number to the next socket opened anywhere in the
// process, and the late call would then read or write someone else's
// connection. So every call on the socket takes it through a Use, which
// counts the calls in flight, and close() releases the handle at once only
// when none is. Otherwise, where closing wakes the calls in flight (Windows),
// close() releases the handle and waits until they have left; elsewhere it
// shuts the connection down to wake them and the last one to leave releases
// the handle.
struct SocketHandle {
    WSADATA wsa;
    std::mutex guard;
    std::condition_variable drained;  // notified when users drops to 0
    SOCKET socket = INVALID_SOCKET;  // guarded by guard; INVALID_SOCKET when none is open
    int users = 0;                   // guarded by guard; calls in flight on any handle
    std::vector<SOCKET> retired;     // guarded by guard; closed, waiting for users to leave
};

namespace {

// One call on the socket: holds the handle open until the call returns.
class Use {
public:
    explicit Use(SocketHandle &record) : record(record)
    {
        std::lock_guard<std::mutex> lock(record.guard);
        socket = record.socket;
        if (socket != INVALID_SOCKET)
            ++record.users;
    }
    ~Use()
    {
        if (socket == INVALID_SOCKET)
            return;
        std::lock_guard<std::mutex> lock(record.guard);
        if (--record.users == 0) {
            for (SOCKET handle : record.retired)
                wsa::closesocket(handle);
            record.retired.clear();
            record.drained.notify_all();
        }
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

    SOCKET socket;

private:
    SocketHandle &record;
};

bool is_open(SocketHandle &record)
{
    std::lock_guard<std::mutex> lock(record.guard);
    return record.socket != INVALID_SOCKET;
}

// Stores a new socket unless another was opened meanwhile.
bool adopt(SocketHandle &record, SOCKET socket)
{
    std::lock_guard<std::mutex> lock(record.guard);
    if (record.socket != INVALID_SOCKET)
        return false;
    record.socket = socket;
    return true;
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

// Opens a socket unless one is open, sets it up and stores it: 0, or -1 with
// no socket left open. The socket is published only once it is set up
// (connected or listening), so no other thread ever calls into it before.
template <typename SetUp>
int open_socket(SocketHandle &record, SetUp set_up)
{
    if (is_open(record))
        return -1;
    SOCKET socket = new_tcp_socket();
    if (socket == INVALID_SOCKET)
        return -1;
    if (!set_up(socket) || !adopt(record, socket)) {
        wsa::closesocket(socket);
        return -1;
    }
    return 0;
}

// Sends every byte of the buffers, going on after a partial send, in as few
// calls as the system allows. A frame's header and payload go out in one
// gathered send: two small sends in a row are what Nagle's algorithm and
// delayed acknowledgements turn into a stall of tens of milliseconds.
bool send_all(SOCKET socket, WSABUF *buffers, DWORD count)
{
    while (count > 0) {
        DWORD sent = 0;
        if (wsa::WSASend(socket, buffers, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
            return false;
        while (count > 0 && sent >= buffers->len) {
            sent -= static_cast<DWORD>(buffers->len);
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers->buf += sent;
            buffers->len -= sent;
        }
    }
    return true;
}

// Receives exactly `size` bytes. Returns `size`, or the 0 (peer closed) or
// -1 (error, no socket) that ended the attempt.
int receive_all(SocketHandle &record, char *buffer, int size)
{
    int received = 0;
    while (received < size) {
        Use use(record);
        if (use.socket == INVALID_SOCKET)
            return -1;
        int n = wsa::recv(use.socket, buffer + received, size - received, 0);
        if (n == 0)
            return 0;
        if (n < 0)
            return -1;
        received += n;
    }
    return size;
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
    std::lock_guard<std::mutex> lock(handle->guard);
    handle->socket = static_cast<SOCKET>(socket);
}

Socket::~Socket()
{
    close();
    // Nobody may still be inside a call while the socket is destroyed, so
    // whatever close() could not release yet goes now.
    for (SOCKET socket : handle->retired)
        wsa::closesocket(socket);
    handle.reset();
    wsa::WSACleanup();
}

int Socket::connect(const char *address, unsigned short port)
{
    sockaddr_in target = ipv4_address(address, port);
    return open_socket(*handle, [&](SOCKET socket) {
        return wsa::connect(socket, reinterpret_cast<const sockaddr *>(&target), sizeof target) !=
               SOCKET_ERROR;
    });
}

int Socket::listen(const char *address, unsigned short port)
{
    sockaddr_in local = ipv4_address(address, port);
    return open_socket(*handle, [&](SOCKET socket) {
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
    std::unique_lock<std::mutex> lock(handle->guard);
    SOCKET socket = handle->socket;
    if (socket == INVALID_SOCKET)
        return;
    handle->socket = INVALID_SOCKET;
    if (handle->users == 0) {
        wsa::closesocket(socket);
        return;
    }
    if (wsa::close_wakes_blocked_calls) {
        // The calls in flight fail at once; none of them may reach the
        // handle's value once the system hands it out again, so the socket
        // is not given up before they have left.
        wsa::closesocket(socket);
        handle->drained.wait(lock, [this] { return handle->users == 0; });
        return;
    }
    // Ending the connection makes the calls in flight fail at once; the last
    // of them releases the handle.
    wsa::shutdown(socket, SD_BOTH);
    handle->retired.push_back(socket);
}

int Socket::write(const void *data, int size)
{
    if (size < 0 || size > max_frame_payload)
        return -1;
    Use use(*handle);
    if (use.socket == INVALID_SOCKET)
        return -1;
    unsigned char header[frame_header_size];
    encode_frame_length(static_cast<std::uint32_t>(size), header);
    WSABUF buffers[2];
    buffers[0].buf = reinterpret_cast<char *>(header);
    buffers[0].len = frame_header_size;
    buffers[1].buf = static_cast<char *>(const_cast<void *>(data));
    buffers[1].len = static_cast<unsigned long>(size);
    return send_all(use.socket, buffers, size > 0 ? 2 : 1) ? size : -1;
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
    return send_all(use.socket, &buffer, 1) ? size : -1;
}

int Socket::read(void *buffer, int capacity)
{
    unsigned char header[frame_header_size];
    int n = receive_all(*handle, reinterpret_cast<char *>(header), frame_header_size);
    if (n <= 0)
        return n;
    std::int32_t length = decode_frame_length(header);
    if (length <= 0 || length > capacity)
        return -1;
    n = receive_all(*handle, static_cast<char *>(buffer), length);
    if (n <= 0)
        return n;
    return length;
}

}  // namespace pirk
