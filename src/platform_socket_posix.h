#ifndef OLV_PIRK_PLATFORM_SOCKET_POSIX_H
#define OLV_PIRK_PLATFORM_SOCKET_POSIX_H

// Stand-ins for the Windows Sockets calls that the socket code uses, over BSD
// sockets. Each behaves as the socket code expects of its Windows namesake:
//
//   WSAStartup   fills in the version asked for and returns 0; there is
//                nothing to start. WSACleanup returns 0.
//   WSASocketA   a TCP socket (closed on exec); INVALID_SOCKET on failure.
//                The protocol information, group and flags have no meaning.
//   connect      0 or SOCKET_ERROR. A connect interrupted by a signal is
//                waited for to its end instead of being reported as failed.
//   bind         0 or SOCKET_ERROR. The address may be bound again while old
//                connections on it linger, as on Windows.
//   listen       0 or SOCKET_ERROR.
//   accept       the new socket, or INVALID_SOCKET; resumed after a signal.
//   getsockname  0 or SOCKET_ERROR.
//   recv         0 when the peer closed, SOCKET_ERROR on failure, else the
//                bytes received; resumed after a signal.
//   WSASend      0 with the bytes taken in *sent, or SOCKET_ERROR. Never
//                raises SIGPIPE on a connection the peer closed; resumed after
//                a signal. At most 128 buffers (SOCKET_ERROR above). The
//                overlapped arguments must be null. With a send
//                timeout set, a send that finds no room for that long ends
//                with the bytes taken so far, or SOCKET_ERROR if none were.
//   setsockopt   0 or SOCKET_ERROR. SO_SNDTIMEO takes a DWORD of
//                milliseconds, 0 for no timeout, as on Windows; other options
//                are passed on as they are.
//   shutdown     SD_SEND ends the sending direction only: the peer reads
//                the end of the stream after the bytes already sent, and
//                receives go on. SD_BOTH ends the connection, and every call
//                blocked on the socket in another thread (a receive, a send,
//                a connect in progress, an accept) fails at once; later calls
//                on it fail at once too. Windows does not wake blocked calls
//                on a shutdown; the socket code cancels their I/O as well.
//   CancelIoEx   does nothing and returns nonzero: here the shutdown before
//                it has already woken every blocked call. On Windows it makes
//                the calls blocked on the socket in any thread fail.
//   GetTickCount64  milliseconds of a clock that only moves forward, from
//                an arbitrary start; cheap to read, and coarse: it moves in
//                steps of a few milliseconds (on Windows, of 10 to 16).
//   closesocket  frees the descriptor. It does not wake a call blocked on it
//                in another thread, and the number may be given to the next
//                socket at once, so the socket code frees it only once no
//                call is inside it (as it does on Windows, where a handle
//                value is reused just as soon).
//
// SOCKET is 64 bits wide, as on Windows, so shared code stores the same
// value on both systems; a descriptor always fits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#define INVALID_SOCKET (~static_cast<::pirk::wsa::SOCKET>(0))
#define SOCKET_ERROR (-1)
#define WSA_FLAG_OVERLAPPED 0x01
#define SD_SEND 1
#define SD_BOTH 2
#define MAKEWORD(low, high)                                                                   \
    static_cast<::pirk::wsa::WORD>((static_cast<unsigned>(low) & 0xff) |                      \
                                   ((static_cast<unsigned>(high) & 0xff) << 8))

namespace pirk {
namespace wsa {

using SOCKET = std::uint64_t;
using HANDLE = void *;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

struct WSABUF {
    unsigned long len;
    char *buf;
};

int WSAStartup(WORD version, WSADATA *data);
int WSACleanup();
SOCKET WSASocketA(int family, int type, int protocol, void *protocol_info, unsigned group,
                  DWORD flags);
int connect(SOCKET socket, const sockaddr *address, int length);
int bind(SOCKET socket, const sockaddr *address, int length);
int listen(SOCKET socket, int backlog);
SOCKET accept(SOCKET socket, sockaddr *address, int *length);
int getsockname(SOCKET socket, sockaddr *address, int *length);
int recv(SOCKET socket, char *buffer, int length, int flags);
int WSASend(SOCKET socket, WSABUF *buffers, DWORD count, DWORD *sent, DWORD flags,
            void *overlapped, void *completion);
int setsockopt(SOCKET socket, int level, int name, const char *value, int length);
int shutdown(SOCKET socket, int how);
int CancelIoEx(HANDLE file, void *overlapped);
int closesocket(SOCKET socket);
unsigned long long GetTickCount64();

}  // namespace wsa
}  // namespace pirk

using pirk::wsa::DWORD;
using pirk::wsa::HANDLE;
using pirk::wsa::SOCKET;
using pirk::wsa::WSABUF;
using pirk::wsa::WSADATA;

#endif
