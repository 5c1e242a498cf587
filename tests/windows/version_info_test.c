/* Reads the version resource of the loaded libolv_pirk.dll the way Explorer's
 * file properties and crash reporters do (GetFileVersionInfo), and compares
 * it with the project's version. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "olv_pirk.h"

static int failures = 0;

static void expect(int condition, const char *what)
{
    if (!condition) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* One string of the U.S. English, Unicode block, or NULL. */
static const char *string_value(void *info, const char *name)
{
    char path[128];
    char *value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, path, (void **)&value, &length) || length == 0)
        return NULL;
    return value;
}

static void expect_string(void *info, const char *name, const char *wanted)
{
    const char *value = string_value(info, name);
    printf("%s: %s\n", name, value != NULL ? value : "(missing)");
    if (value == NULL || strcmp(value, wanted) != 0) {
        printf("FAILED: %s is not \"%s\"\n", name, wanted);
        ++failures;
    }
}

int main(void)
{
    char path[MAX_PATH];
    DWORD size;
    DWORD ignored = 0;
    void *info;
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixed_length = 0;
    const char *copyright;
    const char *description;
    HMODULE dll;

    /* A call into the DLL: the import library resolved and the DLL loaded. */
    expect(olv_pirk_client_get_type(NULL) == -1, "the DLL answers a call");
    /* The header, the DLL's own answer and the resource all say one version. */
    expect(olv_pirk_get_version() == OLV_PIRK_VERSION, "the DLL's version is the header's");
    expect(OLV_PIRK_VERSION_MAJOR == VERSION_MAJOR && OLV_PIRK_VERSION_MINOR == VERSION_MINOR &&
               OLV_PIRK_VERSION_PATCH == VERSION_PATCH,
           "the project's version is the header's");
    dll = GetModuleHandleA("libolv_pirk.dll");
    expect(dll != NULL, "libolv_pirk.dll is loaded");
    if (dll == NULL || GetModuleFileNameA(dll, path, sizeof path) == 0)
        return 1;

    size = GetFileVersionInfoSizeA(path, &ignored);
    expect(size > 0, "the DLL has a version resource");
    if (size == 0)
        return 1;
    info = HeapAlloc(GetProcessHeap(), 0, size);
    if (info == NULL || !GetFileVersionInfoA(path, 0, size, info))
        return 1;

    expect(VerQueryValueA(info, "\\", (void **)&fixed, &fixed_length) && fixed != NULL &&
               fixed_length >= sizeof *fixed,
           "the resource has its fixed part");
    if (fixed != NULL) {
        printf("FILEVERSION %u.%u.%u.%u, PRODUCTVERSION %u.%u.%u.%u\n",
               (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
               (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS),
               (unsigned)HIWORD(fixed->dwProductVersionMS),
               (unsigned)LOWORD(fixed->dwProductVersionMS),
               (unsigned)HIWORD(fixed->dwProductVersionLS),
               (unsigned)LOWORD(fixed->dwProductVersionLS));
        expect(fixed->dwSignature == 0xFEEF04BD, "the fixed part has its signature");
        expect(fixed->dwFileVersionMS == MAKELONG(VERSION_MINOR, VERSION_MAJOR) &&
                   fixed->dwFileVersionLS == MAKELONG(0, VERSION_PATCH),
               "FILEVERSION is the project's version");
        expect(fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
                   fixed->dwProductVersionLS == fixed->dwFileVersionLS,
               "PRODUCTVERSION is the project's version");
        expect(fixed->dwFileType == VFT_DLL, "the file type is a DLL");
        expect((fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_DEBUG) == 0,
               "the DLL is not marked as a debug build");
    }
    expect_string(info, "FileVersion", VERSION_TEXT);
    expect_string(info, "ProductVersion", VERSION_TEXT);
    expect_string(info, "ProductName", "libolv_pirk");
    expect_string(info, "OriginalFilename", "libolv_pirk.dll");
    description = string_value(info, "FileDescription");
    copyright = string_value(info, "LegalCopyright");
    printf("FileDescription: %s\nLegalCopyright: %s\n", description ? description : "(missing)",
           copyright ? copyright : "(missing)");
    expect(description != NULL && strstr(description, "libolv_pirk") != NULL,
           "FileDescription names the library");
    expect(copyright != NULL && strncmp(copyright, "Copyright", 9) == 0,
           "LegalCopyright holds a copyright");

    HeapFree(GetProcessHeap(), 0, info);
    if (failures == 0)
        printf("version resource: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
