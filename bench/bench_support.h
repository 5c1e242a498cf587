#ifndef OLV_PIRK_BENCH_SUPPORT_H
#define OLV_PIRK_BENCH_SUPPORT_H

// Shared pieces of the benchmarks: the frames they feed the library, the
// hosts they run on loopback, a heap counter and a way to take the kernel out
// of a send. The benchmarks are built for Linux only; they use POSIX sockets
// directly where the library's own Socket would be the thing measured.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

// --- Run mode --------------------------------------------------------------

// Set by --quick: every benchmark runs a few iterations only, so that CI
// proves they still work without spending time on figures.
extern bool quick;

// --- Heap counting -----------------------------------------------------------

// Every operator new of the process counts here, once per call. The
// thread-local count sees only the calling thread, so a benchmark can count
// what one call costs while the library's other threads go on; the global
// count sees every thread, for work done on a thread the benchmark cannot
// reach (the link's reader). The global count runs only between
// count_process_allocations(true) and (false).
std::uint64_t thread_allocations();
std::uint64_t process_allocations();
void count_process_allocations(bool on);

// Set by --trace-allocations: while a thread holds a TraceAllocations, each
// operator new it calls writes its stack to standard error, so that an
// allocation can be traced to the line that makes it (the program is linked
// with its symbols exported; run the addresses of the library's internal
// functions through addr2line). Does nothing otherwise.
extern bool trace_allocations;

class TraceAllocations {
public:
    TraceAllocations();
    ~TraceAllocations();
    TraceAllocations(const TraceAllocations &) = delete;
    TraceAllocations &operator=(const TraceAllocations &) = delete;

private:
    bool active = true;
};

// --- Sends without the kernel ----------------------------------------------

// While a thread holds a SwallowSends, every sendmsg() it makes returns at
// once as if the kernel had taken all the bytes, and nothing reaches the
// socket. Everything above the system call still runs, so a request can be
// timed up to the socket without the loopback stack in the figure.
class SwallowSends {
public:
    SwallowSends();
    ~SwallowSends();
    SwallowSends(const SwallowSends &) = delete;
    SwallowSends &operator=(const SwallowSends &) = delete;
};

// Every connect() the program made so far, the link's attempts included.
std::uint64_t connect_calls();

// --- Frames ------------------------------------------------------------------

// One client-list frame of `count` clients with one or two controllers each,
// 36-character ids and 26-character device names;
// `variant` 0 and 1 give two lists of the same clients that differ in every
// client's state and in every client's devices.
std::string client_list(int count, int variant);
// An application message from client `client_id` with a small game payload.
std::string inbound_message(const std::string &client_id);
// The id of the first client of client_list().
std::string first_client_id();
// The payload that inbound_message() carries.
const char *message_payload();

// --- Loopback ----------------------------------------------------------------

// A port on 127.0.0.1 that nobody listens on at the moment of the call.
unsigned short free_port();

// A plain blocking TCP connection to 127.0.0.1 `port`; aborts on failure.
// No option is set on it, as the library sets none on its own.
int raw_connect(unsigned short port);
// A plain listening socket on 127.0.0.1 `port` (0: a free one, written to
// `bound`), or -1 when the port is taken; and one connection accepted on it
// (aborts on failure).
int raw_listen(unsigned short port, unsigned short &bound);
int raw_accept(int listener);
// Writes all `size` bytes; false when the connection failed.
bool raw_write_all(int fd, const void *data, std::size_t size);
// The bytes of one frame, header and payload, as they travel.
std::string framed(const std::string &payload);
// The machine's floor for sending one frame: the header and the payload in
// one gathered sendmsg(), as a hand-written sender would do it.
bool raw_write_frame(int fd, const void *data, std::size_t size);
// The floor for frames of several senders written together: `count` frames
// (1 to 64), every header and payload a buffer of one gathered sendmsg(), the
// headers encoded here.
bool raw_write_frames(int fd, const std::string *payloads, std::size_t count);
// The same for payloads that lie apart, each named by a pointer.
bool raw_write_frames(int fd, const std::string *const *payloads, std::size_t count);
void raw_close(int fd);

// What a hand-written reader of the framing does: one recv() for as many
// bytes as the socket has, and the frames cut out of the buffer.
class PlainReader {
public:
    explicit PlainReader(int fd) : fd(fd), buffer(1 << 17) {}
    // The next frame's payload, valid until the next call; false when the
    // connection ended or the stream is not framed.
    bool next(const char *&data, std::size_t &size);

private:
    int fd;
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A host on 127.0.0.1 that accepts every connection and reads and drops
// everything sent on it, in large reads, so that a writer is never held up
// by a slow reader. Counts the bytes it dropped.
class Sink {
public:
    Sink();
    ~Sink();
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    unsigned short port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }
    // Waits until at least `count` bytes have arrived in total; false after
    // a generous bound.
    bool wait_bytes(std::uint64_t count) const;

private:
    void accept_loop();
    void drain(int fd);

    int listener = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread acceptor;
    std::vector<std::thread> drains;  // touched only by the acceptor, joined by the destructor
    std::vector<int> connections;     // touched only by the acceptor
};

// --- Figures -----------------------------------------------------------------

// The q-quantile (0 to 1) of the samples, which it sorts.
double quantile(std::vector<double> &samples, double q);

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace bench

#endif
