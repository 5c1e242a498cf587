/* A program of the MSVC toolchain's kind: compiled by clang for the MSVC
 * target and linked by lld-link against olv_pirk.lib, the import library an
 * MSVC game links. No C runtime of the MSVC kind is at hand on the build
 * machine, so the program has none: its entry point calls the library and
 * reports through kernel32 alone. The header is included as a game includes
 * it, so every call goes through the __imp_ pointers of the import library. */
#include "olv_pirk.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void say(const char *text)
{
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0')
        ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static unsigned int failures = 0;

static void expect(int condition, const char *what)
{
    if (!condition) {
        say("FAILED: ");
        say(what);
        say("\n");
        ++failures;
    }
}

void entry(void)
{
    expect(olv_pirk_client_get_type(0) == -1, "olv_pirk_client_get_type(NULL) gives -1");
    expect(olv_pirk_client_get_id(0) == 0, "olv_pirk_client_get_id(NULL) gives NULL");
    expect(olv_pirk_get_version() == OLV_PIRK_VERSION,
           "olv_pirk_get_version() gives the header's OLV_PIRK_VERSION");
    expect(olv_pirk_set_active_layout("{}") == OLV_PIRK_ERROR_INVALID_HANDLE,
           "olv_pirk_set_active_layout without a session gives OLV_PIRK_ERROR_INVALID_HANDLE");
    /* A session starts its threads in the DLL and ends them again. */
    olv_pirk_init("http://127.0.0.1:8080/msvc-link/", 0, 0, 0);
    int result = olv_pirk_set_active_layout(0);
    expect(result == OLV_PIRK_ERROR_REQUEST_INVALID || result == OLV_PIRK_ERROR_NOT_CONNECTED,
           "a request inside a session is judged by the session");
    olv_pirk_release();
    expect(olv_pirk_set_active_layout("{}") == OLV_PIRK_ERROR_INVALID_HANDLE,
           "after olv_pirk_release there is no session");
    if (failures == 0)
        say("linked with lld-link against olv_pirk.lib: all checks passed\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
