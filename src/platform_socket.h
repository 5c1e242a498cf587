#ifndef OLV_PIRK_PLATFORM_SOCKET_H
#define OLV_PIRK_PLATFORM_SOCKET_H

// The one place where the platform is chosen. The socket code is written for
// Windows Sockets 2 and calls the functions it needs through pirk::wsa:
// on Windows these are the system's own; elsewhere a small layer of the
// project's own gives the same names and results over BSD sockets.
//
// Only the socket's source includes this header. Windows' headers define
// ERROR_INVALID_HANDLE and ERROR_TIMEOUT as macros, which would clash with
// pirk::Error in any translation unit that sees both.

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

namespace pirk {
namespace wsa {
using ::accept;
using ::CancelIoEx;
using ::bind;
using ::closesocket;
using ::connect;
using ::getsockname;
using ::GetTickCount64;
using ::listen;
using ::recv;
using ::setsockopt;
using ::shutdown;
using ::WSACleanup;
using ::WSASend;
using ::WSASocketA;
using ::WSAStartup;
}  // namespace wsa
}  // namespace pirk

#else

#include "platform_socket_posix.h"

#endif

#endif
