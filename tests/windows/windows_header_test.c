/* A game that includes windows.h before the library's header, as most
 * Windows games do. winerror.h defines ERROR_INVALID_HANDLE (6) and
 * ERROR_TIMEOUT (1460); the public constants carry a prefix of their own, so
 * both sets of values stay as their owners define them. */
#include <windows.h>

#include <stdio.h>

#include "olv_pirk.h"

/* A negative array size stops the build when a value is wrong. */
#define CHECK_VALUE(name, condition) typedef char name[(condition) ? 1 : -1]
CHECK_VALUE(c_invalid_handle_is_1, OLV_PIRK_ERROR_INVALID_HANDLE == 1);
CHECK_VALUE(c_timeout_is_12, OLV_PIRK_ERROR_TIMEOUT == 12);
CHECK_VALUE(c_windows_invalid_handle_is_6, ERROR_INVALID_HANDLE == 6);
CHECK_VALUE(c_windows_timeout_is_1460, ERROR_TIMEOUT == 1460);
/* Bindings lay the options out by hand: a size, five pointers and an int, each
 * at its natural alignment. */
CHECK_VALUE(c_options_are_56_bytes, sizeof(olv_pirk_options) == 56);

/* The same header compiled as C++ after windows.h, in windows_header_test.cpp. */
int check_from_cpp(void);

static int failures = 0;

static void expect(int condition, const char *what) {
    if (!condition) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* The calls go through the import library into libolv_pirk.dll beside
     * the program; without a session each gives its documented result. */
    expect(GetModuleHandleA("libolv_pirk.dll") != NULL, "libolv_pirk.dll is loaded");
    expect(olv_pirk_set_active_layout("layout") == OLV_PIRK_ERROR_INVALID_HANDLE,
           "olv_pirk_set_active_layout without a session gives OLV_PIRK_ERROR_INVALID_HANDLE");
    expect(olv_pirk_client_get_type(NULL) == -1, "olv_pirk_client_get_type(NULL) gives -1");
    expect(olv_pirk_client_get_visibility(NULL) == OLV_PIRK_NOT_VISIBLE,
           "olv_pirk_client_get_visibility(NULL) gives OLV_PIRK_NOT_VISIBLE");
    expect(olv_pirk_init_ex(NULL) == OLV_PIRK_ERROR_REQUEST_INVALID,
           "olv_pirk_init_ex(NULL) gives OLV_PIRK_ERROR_REQUEST_INVALID");
    expect(olv_pirk_dispatch() == 0, "olv_pirk_dispatch without a session gives 0");
    expect(!olv_pirk_is_connected(), "olv_pirk_is_connected without a session gives false");
    olv_pirk_release();
    expect(check_from_cpp(), "the C++ unit's calls give their documented results");
    if (failures == 0) {
        printf("windows.h and olv_pirk.h: all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
