/*
 * Turns calls in the Windows Sockets style into BSD socket calls on the same descriptor. Nothing
 * here keeps state between calls: a socket function narrows the 64-bit SOCKET to a descriptor,
 * makes the system call and folds the outcome into the Windows results. Receives, gathered sends
 * and accepts are simply repeated when a signal interrupts them, while an interrupted connect is
 * waited out instead.
 */
#include "platform_socket_posix.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace pirk {
namespace wsa {

namespace {

int fd_of(SOCKET socket)
{
    // INVALID_SOCKET, with all its bits set, narrows to -1, which the system refuses as a bad
    // descriptor.
    return static_cast<int>(socket);
}

// A connect that a signal interrupted goes on in the background; wait for it
// to finish and take its outcome.
int finish_interrupted_connect(int fd)
{
    // A connecting socket polls as ready once the attempt is over, whether it succeeded or failed.
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return SOCKET_ERROR;
    int error = 0;
    socklen_t length = sizeof error;
    // Being ready does not mean being connected: SO_ERROR holds the outcome, 0 for success or an
    // error such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return SOCKET_ERROR;
    return 0;
}

}  // namespace

int WSAStartup(WORD version, WSADATA *data)
{
    data->wVersion = version;
    data->wHighVersion = version;
    return 0;
}

int WSACleanup()
{
    return 0;
}

SOCKET WSASocketA(int family, int type, int protocol, void *, unsigned, DWORD)
{
    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

int connect(SOCKET socket, const sockaddr *address, int length)
{
    if (::connect(fd_of(socket), address, static_cast<socklen_t>(length)) == 0)
        return 0;
    // Calling connect again would report EALREADY or EISCONN, not the outcome of the attempt
    // already under way.
    if (errno == EINTR)
        return finish_interrupted_connect(fd_of(socket));
    return SOCKET_ERROR;
}

int bind(SOCKET socket, const sockaddr *address, int length)
{
    // Windows binds a port again while connections of an earlier listener
    // linger in TIME_WAIT; BSD sockets need SO_REUSEADDR for that.
    int on = 1;
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd_of(socket), address, static_cast<socklen_t>(length)) == 0 ? 0 : SOCKET_ERROR;
}

int listen(SOCKET socket, int backlog)
{
    return ::listen(fd_of(socket), backlog) == 0 ? 0 : SOCKET_ERROR;
}

SOCKET accept(SOCKET socket, sockaddr *address, int *length)
{
    socklen_t size = length ? static_cast<socklen_t>(*length) : 0;
    int fd;
    do {
        // ECONNABORTED concerns one queued connection that ended before it was taken; the listener
        // still works, so the next one is awaited.
        fd = ::accept4(fd_of(socket), address, length ? &size : nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0)
        return INVALID_SOCKET;
    if (length)
        *length = static_cast<int>(size);
    return static_cast<SOCKET>(fd);
}

int getsockname(SOCKET socket, sockaddr *address, int *length)
{
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getsockname(fd_of(socket), address, &size) != 0)
        return SOCKET_ERROR;
    *length = static_cast<int>(size);
    return 0;
}

int recv(SOCKET socket, char *buffer, int length, int flags)
{
    ssize_t n;
    do {
        n = ::recv(fd_of(socket), buffer, static_cast<size_t>(length), flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int WSASend(SOCKET socket, WSABUF *buffers, DWORD count, DWORD *sent, DWORD, void *, void *)
{
    // A header and a payload for each frame of the largest gathered write.
    constexpr DWORD max_buffers = 128;
    // Tested before the copy below, as the array on the stack has room for exactly this many
    // entries.
    if (count > max_buffers)
        return SOCKET_ERROR;
    iovec vectors[max_buffers];
    for (DWORD i = 0; i < count; ++i) {
        vectors[i].iov_base = buffers[i].buf;
        vectors[i].iov_len = buffers[i].len;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t n;
    do {
        // EINTR is reported only when no byte was taken, so repeating cannot send data twice. A
        // partial send is a success with a smaller count.
        n = ::sendmsg(fd_of(socket), &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return SOCKET_ERROR;
    *sent = static_cast<DWORD>(n);
    return 0;
}

int setsockopt(SOCKET socket, int level, int name, const char *value, int length)
{
    if (level == SOL_SOCKET && name == SO_SNDTIMEO) {
        if (length < static_cast<int>(sizeof(DWORD)))
            return SOCKET_ERROR;
        DWORD milliseconds;
        // Copied bytewise because a char pointer promises no alignment for a DWORD.
        std::memcpy(&milliseconds, value, sizeof milliseconds);
        timeval timeout{};
        // 1500 ms becomes 1 s and 500000 us; 0 stays 0, which means no timeout here too.
        timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
        return ::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0
                   ? 0
                   : SOCKET_ERROR;
    }
    return ::setsockopt(fd_of(socket), level, name, value, static_cast<socklen_t>(length)) == 0
               ? 0
               : SOCKET_ERROR;
}

int CancelIoEx(HANDLE, void *)
{
    return 1;
}

int shutdown(SOCKET socket, int how)
{
    // A value other than SD_BOTH or SD_SEND ends the receiving direction.
    int mode = how == SD_BOTH ? SHUT_RDWR : how == SD_SEND ? SHUT_WR : SHUT_RD;
    return ::shutdown(fd_of(socket), mode) == 0 ? 0 : SOCKET_ERROR;
}

int closesocket(SOCKET socket)
{
    // Not repeated after EINTR: Linux has already freed the number, and a second close could hit
    // another thread's new descriptor.
    return ::close(fd_of(socket)) == 0 ? 0 : SOCKET_ERROR;
}

unsigned long long GetTickCount64()
{
    // The coarse clock is read from memory the kernel keeps up to date,
    // without the hardware counter that the precise one reads.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // 12 s and 345678901 ns give 12345; the fraction of a millisecond is dropped.
    return static_cast<unsigned long long>(now.tv_sec) * 1000u +
           static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
}

}  // namespace wsa
}  // namespace pirk
