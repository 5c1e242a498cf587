#include "death_test.h"

#include <cstdio>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pirk_test {

void capture_stdout_only()
{
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    const int capture = _dup(_fileno(stderr));
    const int discard = _open("NUL", _O_WRONLY);
    _dup2(discard, _fileno(stderr));
    _dup2(capture, _fileno(stdout));
#else
    const int capture = dup(fileno(stderr));
    const int discard = open("/dev/null", O_WRONLY);
    dup2(discard, fileno(stderr));
    dup2(capture, fileno(stdout));
#endif
}

}  // namespace pirk_test
