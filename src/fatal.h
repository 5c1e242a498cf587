#ifndef OLV_PIRK_FATAL_H
#define OLV_PIRK_FATAL_H

#include <cstddef>

namespace pirk {

// Prints "[Error] <file>:<line>: <text>" to standard output, flushes it and
// aborts. The text is copied into the caller's buffer with a bounded print
// first, so a text longer than the buffer is cut, never overrun.
[[noreturn]] void fatal_assertion(char *buffer, std::size_t size, const char *file, int line,
                                  const char *text);

}  // namespace pirk

// A violated internal precondition stops the process. Every site owns its own
// thread-local buffer, so two threads failing at once never share one.
#define PIRK_ASSERT(condition)                                                                 \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            static thread_local char pirk_assert_buffer[256];                                  \
            ::pirk::fatal_assertion(pirk_assert_buffer, sizeof pirk_assert_buffer, __FILE__,   \
                                    __LINE__, #condition);                                     \
        }                                                                                      \
    } while (0)

#endif
