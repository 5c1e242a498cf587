#include "raw_socket.h"

#include <algorithm>

#include "test_host.h"

// The only test code that calls the system's sockets directly. It stays out
// of the headers: Windows' headers define ERROR_INVALID_HANDLE and
// ERROR_TIMEOUT as macros, which would clash with pirk::Error in the tests.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace pirk_test {

namespace {

#ifdef _WIN32
using Native = SOCKET;
using AddressLength = int;
#else
using Native = int;
using AddressLength = socklen_t;
#endif

Native native(long long handle)
{
    return static_cast<Native>(handle);
}

long long to_handle(Native socket)
{
#ifdef _WIN32
    if (socket == INVALID_SOCKET)
        return -1;
#endif
    return static_cast<long long>(socket);
}

sockaddr_in ipv4(const char *address, unsigned short port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = inet_addr(address);
    return result;
}

long long new_socket()
{
    return to_handle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

}  // namespace

namespace raw {

#ifdef _WIN32
SocketLibrary::SocketLibrary()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

SocketLibrary::~SocketLibrary()
{
    WSACleanup();
}
#else
SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;
#endif

long long listen(const char *address, unsigned short port)
{
    long long handle = new_socket();
    if (handle == -1)
        return -1;
#ifndef _WIN32
    // As Windows does by itself: bind a port again while connections of an
    // earlier listener linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(native(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in local = ipv4(address, port);
    if (::bind(native(handle), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(native(handle), SOMAXCONN) != 0) {
        close(handle);
        return -1;
    }
    return handle;
}

long long connect(const char *address, unsigned short port)
{
    long long handle = new_socket();
    if (handle == -1)
        return -1;
    sockaddr_in target = ipv4(address, port);
    int result;
    do {
        result = ::connect(native(handle), reinterpret_cast<const sockaddr *>(&target), sizeof target);
#ifdef _WIN32
    } while (false);
#else
    } while (result != 0 && errno == EINTR);
#endif
    if (result != 0) {
        close(handle);
        return -1;
    }
    return handle;
}

long long accept(long long listener)
{
    for (;;) {
        long long handle = to_handle(::accept(native(listener), nullptr, nullptr));
#ifndef _WIN32
        if (handle == -1 && (errno == EINTR || errno == ECONNABORTED))
            continue;
#endif
        return handle;
    }
}

int local_port(long long handle)
{
    sockaddr_in local{};
    AddressLength length = sizeof local;
    if (::getsockname(native(handle), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return -1;
    return ntohs(local.sin_port);
}

bool send_all(long long handle, const char *data, std::size_t size)
{
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
#ifdef _WIN32
        int n = ::send(native(handle), data, chunk, 0);
#else
        ssize_t n = ::send(native(handle), data, static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int receive_some(long long handle, char *data, std::size_t size)
{
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    for (;;) {
#ifdef _WIN32
        int n = ::recv(native(handle), data, chunk, 0);
#else
        ssize_t n = ::recv(native(handle), data, static_cast<std::size_t>(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

void interrupt(long long handle)
{
#ifdef _WIN32
    closesocket(native(handle));
#else
    // Ends a connection, and on Linux also a listening socket's accept,
    // without giving the number up while the other thread is inside.
    ::shutdown(native(handle), SHUT_RDWR);
#endif
}

void shutdown_send(long long handle)
{
#ifdef _WIN32
    ::shutdown(native(handle), SD_SEND);
#else
    ::shutdown(native(handle), SHUT_WR);
#endif
}

void release(long long handle)
{
#ifdef _WIN32
    (void)handle;  // interrupt() closed it
#else
    ::close(native(handle));
#endif
}

void close(long long handle)
{
#ifdef _WIN32
    closesocket(native(handle));
#else
    ::close(native(handle));
#endif
}

}  // namespace raw

ClosedPort::ClosedPort()
{
    handle = new_socket();
    if (handle == -1)
        return;
    sockaddr_in address = ipv4("127.0.0.1", 0);
    AddressLength length = sizeof address;
    if (::bind(native(handle), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(native(handle), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (handle != -1)
        raw::close(handle);
}

namespace {

void set_non_blocking(long long handle)
{
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(native(handle), FIONBIO, &on);
#else
    fcntl(native(handle), F_SETFL, fcntl(native(handle), F_GETFL) | O_NONBLOCK);
#endif
}

// Whether a non-blocking connect in progress completes within `ms`.
bool completes_within(long long handle, int ms)
{
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(native(handle), &writable);
    timeval timeout{};
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(native(handle)) + 1, nullptr, &writable, nullptr, &timeout) > 0;
}

}  // namespace

UnansweredPort::UnansweredPort()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof address;
    listener = to_handle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (listener == -1 ||
        ::bind(native(listener), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(native(listener), 1) != 0 ||
        ::getsockname(native(listener), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    // Connections complete at once until the queue is full; the first one
    // left waiting shows that it is.
    for (int i = 0; i < 64; ++i) {
        long long client = to_handle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (client == -1)
            return;
        queued.push_back(client);
        set_non_blocking(client);
        ::connect(native(client), reinterpret_cast<sockaddr *>(&address), sizeof address);
        if (!completes_within(client, 200)) {
            port_ = ntohs(address.sin_port);
            return;
        }
    }
}

UnansweredPort::~UnansweredPort()
{
    for (long long handle : queued)
        raw::close(handle);
    if (listener != -1)
        raw::close(listener);
}

RawPeer::RawPeer(long long handle) : handle(handle)
{
#ifdef _WIN32
    DWORD timeout = static_cast<DWORD>(wait_limit.count());
    setsockopt(native(handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout),
               sizeof timeout);
#else
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(wait_limit.count() / 1000);
    setsockopt(native(handle), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
}

RawPeer::~RawPeer()
{
    raw::close(handle);
}

std::string RawPeer::receive(std::size_t count)
{
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count) {
        int wanted = static_cast<int>(std::min(sizeof buffer, count - bytes.size()));
#ifdef _WIN32
        int n = recv(native(handle), buffer, wanted, 0);
#else
        ssize_t n;
        do {
            n = ::recv(native(handle), buffer, static_cast<std::size_t>(wanted), 0);
        } while (n < 0 && errno == EINTR);
#endif
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251 + seed * 17) & 0xff);
    return bytes;
}

}  // namespace pirk_test
