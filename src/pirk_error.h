#ifndef OLV_PIRK_PIRK_ERROR_H
#define OLV_PIRK_PIRK_ERROR_H

#include <cstdint>

namespace pirk {

// Result and error codes. The game sees them as int through the C interface,
// where the public header repeats the values under prefixed names.
//
// Windows' winerror.h defines ERROR_INVALID_HANDLE and ERROR_TIMEOUT as
// macros, so no translation unit that includes this header may include the
// Windows headers. Only the platform layer under the socket does, and the
// headers of Socket and of the host link stay free of them for that reason.
enum Error : std::int32_t {
    ERROR_NONE = 0,
    ERROR_INVALID_HANDLE = 1,
    // Base of the codes of the host's "failed" message; never reported itself.
    ERROR_REQUEST_FAILED = 2,
    ERROR_REQUEST_INVALID = 3,
    ERROR_SEND_FAILED = 4,
    ERROR_NOT_CONNECTED = 5,
    ERROR_START_FAILED = 6,
    // Base of the codes of an undelivered application message; never reported itself.
    ERROR_NOT_DELIVERED = 8,
    ERROR_UNKNOWN_CLIENT_ID = 9,
    ERROR_CLIENT_NOT_CONNECTED = 10,
    ERROR_CLIENT_SEND_ERROR = 11,
    ERROR_TIMEOUT = 12,
};

}  // namespace pirk

#endif
