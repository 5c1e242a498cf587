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
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace pirk_test {

namespace {

// A handle is kept as a long long, the way pirk::Socket hands out accepted
// connections; -1 stands for none on every platform.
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

void close_native(long long handle)
{
#ifdef _WIN32
    closesocket(native(handle));
#else
    ::close(native(handle));
#endif
}

}  // namespace

ClosedPort::ClosedPort()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    AddressLength length = sizeof address;
    handle = to_handle(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (handle == -1 ||
        ::bind(native(handle), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(native(handle), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort()
{
    if (handle != -1)
        close_native(handle);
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
    close_native(handle);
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
