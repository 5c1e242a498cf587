#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace pirk {

void fatal_assertion(char *buffer, std::size_t size, const char *file, int line, const char *text)
{
    // The condition's text goes through "%s": a '%' in it must print as itself.
    std::snprintf(buffer, size, "%s", text);
    std::printf("[%s] %s:%d: %s\n", "Error", file, line, buffer);
    std::fflush(stdout);
    std::abort();
}

}  // namespace pirk
