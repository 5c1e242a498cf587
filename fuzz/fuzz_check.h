#ifndef OLV_PIRK_FUZZ_CHECK_H
#define OLV_PIRK_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fuzz_fail(const char *harness, const char *what, const std::string &detail)
{
    std::fprintf(stderr, "%s: %s (%s)\n", harness, what, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(condition, detail)                                  \
    do {                                                               \
        if (!(condition))                                              \
            fuzz_fail(fuzz_harness_name, #condition, (detail));        \
    } while (0)

#endif
