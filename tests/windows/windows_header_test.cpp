// The public headers, the C one and its C++ layer, compiled as C++ after
// windows.h, the way a C++ game includes them: none of windows.h's macros
// may meet a name of theirs.
#include <windows.h>

#include "olv_pirk.h"
#include "olv_pirk.hpp"

static_assert(OLV_PIRK_ERROR_INVALID_HANDLE == 1, "OLV_PIRK_ERROR_INVALID_HANDLE is 1");
static_assert(OLV_PIRK_ERROR_TIMEOUT == 12, "OLV_PIRK_ERROR_TIMEOUT is 12");
static_assert(ERROR_INVALID_HANDLE == 6, "windows.h keeps ERROR_INVALID_HANDLE");
static_assert(ERROR_TIMEOUT == 1460, "windows.h keeps ERROR_TIMEOUT");

extern "C" int check_from_cpp(void) {
    return olv_pirk::Client().send_message("text") == olv_pirk::Error::invalid_handle &&
           olv_pirk::to_string(olv_pirk::Error::timeout) == std::string("TIMEOUT") &&
           olv_pirk_client_get_id(nullptr) == nullptr &&
           olv_pirk_client_send_message(nullptr, OLV_PIRK_STRING, "text") ==
               OLV_PIRK_ERROR_INVALID_HANDLE;
}
