// The public header compiled as C++ after windows.h, the way a C++ game
// includes it.
#include <windows.h>

#include "olv_pirk.h"

static_assert(OLV_PIRK_ERROR_INVALID_HANDLE == 1, "OLV_PIRK_ERROR_INVALID_HANDLE is 1");
static_assert(OLV_PIRK_ERROR_TIMEOUT == 12, "OLV_PIRK_ERROR_TIMEOUT is 12");
static_assert(ERROR_INVALID_HANDLE == 6, "windows.h keeps ERROR_INVALID_HANDLE");
static_assert(ERROR_TIMEOUT == 1460, "windows.h keeps ERROR_TIMEOUT");

extern "C" int check_from_cpp(void) {
    return olv_pirk_client_get_id(nullptr) == nullptr &&
           olv_pirk_client_send_message(nullptr, OLV_PIRK_STRING, "text") ==
               OLV_PIRK_ERROR_INVALID_HANDLE;
}
