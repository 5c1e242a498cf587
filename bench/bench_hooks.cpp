// What the benchmark program puts in place of the C and C++ libraries' own
// functions: a counting operator new and delete, and sendmsg() and connect()
// that pass through to the kernel while they count or, on request, leave the
// kernel out. They live alone in this file, so that no code in it allocates
// and the compiler never sees one of these next to its caller.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <execinfo.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench_support.h"

namespace bench {

// --- Heap counting -----------------------------------------------------------

namespace {

// Plain integers in thread-local storage need no construction, so counting
// never allocates itself.
thread_local std::uint64_t thread_count = 0;
std::atomic<std::uint64_t> process_count{0};
// Off unless a benchmark needs it: many threads adding to one counter would
// slow each other down and distort every multi-threaded figure.
std::atomic<bool> process_counting{false};

thread_local int trace_depth = 0;
thread_local bool tracing = false;

// Writes the caller's stack to standard error. backtrace() may call malloc,
// never operator new, so it cannot come back here.
void trace()
{
    if (trace_depth == 0 || tracing)
        return;
    tracing = true;
    void *frames[32];
    int count = backtrace(frames, 32);
    static const char separator[] = "---- operator new\n";
    ssize_t ignored = ::write(2, separator, sizeof separator - 1);
    (void)ignored;
    backtrace_symbols_fd(frames, count, 2);
    tracing = false;
}

void *counted(std::size_t size)
{
    trace();
    ++thread_count;
    if (process_counting.load(std::memory_order_relaxed))
        process_count.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void *counted_aligned(std::size_t size, std::size_t alignment)
{
    trace();
    ++thread_count;
    if (process_counting.load(std::memory_order_relaxed))
        process_count.fetch_add(1, std::memory_order_relaxed);
    void *memory = nullptr;
    if (alignment < sizeof(void *))
        alignment = sizeof(void *);
    if (posix_memalign(&memory, alignment, size == 0 ? 1 : size) != 0)
        return nullptr;
    return memory;
}

}  // namespace

std::uint64_t thread_allocations()
{
    return thread_count;
}

std::uint64_t process_allocations()
{
    return process_count.load();
}

void count_process_allocations(bool on)
{
    process_counting.store(on);
}

bool trace_allocations = false;

TraceAllocations::TraceAllocations()
{
    if (trace_allocations)
        ++trace_depth;
    else
        active = false;
}

TraceAllocations::~TraceAllocations()
{
    if (active)
        --trace_depth;
}

// --- Sends without the kernel ----------------------------------------------

namespace {
thread_local int swallow_depth = 0;
}

SwallowSends::SwallowSends()
{
    ++swallow_depth;
}

SwallowSends::~SwallowSends()
{
    --swallow_depth;
}

namespace {
std::atomic<std::uint64_t> connect_count{0};
}

std::uint64_t connect_calls()
{
    return connect_count.load();
}

}  // namespace bench

// Counts the connection attempts of the whole program, so that the idle
// benchmark can tell how often the link retried.
extern "C" int connect(int fd, const struct sockaddr *address, socklen_t length)
{
    bench::connect_count.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

// The library's platform layer sends every frame with sendmsg(); this
// definition takes the place of the C library's in the benchmark program and
// passes every call on to the kernel unless the calling thread swallows its
// sends.
extern "C" ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    if (bench::swallow_depth > 0) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < message->msg_iovlen; ++i)
            total += message->msg_iov[i].iov_len;
        return static_cast<ssize_t>(total);
    }
    return static_cast<ssize_t>(::syscall(SYS_sendmsg, fd, message, flags));
}

void *operator new(std::size_t size)
{
    void *memory = bench::counted(size);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return bench::counted(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return bench::counted(size);
}

void *operator new(std::size_t size, std::align_val_t alignment)
{
    void *memory = bench::counted_aligned(size, static_cast<std::size_t>(alignment));
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}

void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept
{
    std::free(memory);
}

