// The host link on its own: how soon it finds a host that starts listening,
// what its retrying costs while no host is there, and what its reader
// allocates per frame.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bench_suites.h"
#include "pirk_session.h"
#include "pirk_simulator_communication.h"
#include "socket_win.h"

namespace {

double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// From the moment the host listens to the moment its "connect" arrives, with
// the session retrying in the meantime. Between samples the host is away
// for a few milliseconds, so each sample starts somewhere else in the
// link's 1 ms retry cycle. Each connection carries a client list, as a
// host's does.
void reconnect(benchmark::State &state)
{
    unsigned short port = bench::free_port();
    pirk::PirkSession session("127.0.0.1", port);
    session.set_gameplay_root("bench");
    if (session.start() != pirk::ERROR_NONE) {
        state.SkipWithError("the session did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<char> buffer(pirk::max_frame_payload);
    const std::string list = bench::client_list(1, 0);
    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        pirk::Socket listener;
        if (listener.listen("127.0.0.1", port) != 0) {
            state.SkipWithError("cannot listen again on the port");
            break;
        }
        bench::Clock::time_point start = bench::Clock::now();
        long long accepted = listener.accept();
        pirk::Socket host(accepted);
        int n = accepted < 0 ? -1 : host.read(buffer.data(), pirk::max_frame_payload);
        bench::Clock::duration took = bench::Clock::now() - start;
        if (n <= 0 || std::string(buffer.data(), static_cast<std::size_t>(n)).find("\"connect\"") ==
                          std::string::npos) {
            state.SkipWithError("the first frame was not \"connect\"");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(bench::micros(took));
        // A host sends its client list on every connection; a connection
        // that brought nothing would be followed by the link's pause for a
        // host that accepts and closes (up to 100 ms), not by its retries.
        host.write(list.data(), static_cast<int>(list.size()));
        // The listener goes first, so that the link's immediate attempt after
        // the lost connection is refused and it falls back to retrying.
        listener.close();
        host.shutdown_send();
        // Closed once the link has read the list and closed its end, so that
        // the list is not lost to a reset.
        while (host.read(buffer.data(), pirk::max_frame_payload) > 0) {
        }
        host.close();
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + (round++ * 337) % 1000));
    }
    session.stop();
    state.counters["p50_us"] = bench::quantile(samples, 0.50);
    state.counters["p99_us"] = bench::quantile(samples, 0.99);
    state.counters["max_us"] = samples.empty() ? 0 : samples.back();
}

// The resident memory of the process in KiB.
double resident_kib()
{
    std::FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0
                     : 0;
}

// The CPU share of the whole process while a session retries with nobody
// listening, with the retry delay the benchmark's argument gives in
// milliseconds; nothing else of this program runs meanwhile.
void idle_retrying(benchmark::State &state)
{
    double seconds = bench::quick ? 0.2 : 3.0;
    const std::chrono::milliseconds retry(state.range(0));
    for (auto _ : state) {
        pirk::PirkSession session("127.0.0.1", bench::free_port(), pirk::PirkSession::Dispatch::THREADS,
                                  pirk::PirkCommunication::send_deadline, pirk::PirkSession::queue_budget,
                                  retry);
        if (session.start() != pirk::ERROR_NONE) {
            state.SkipWithError("the session did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::uint64_t attempts = bench::connect_calls();
        double cpu = process_cpu_seconds();
        bench::Clock::time_point start = bench::Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double wall = std::chrono::duration<double>(bench::Clock::now() - start).count();
        cpu = process_cpu_seconds() - cpu;
        attempts = bench::connect_calls() - attempts;
        session.stop();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["attempts_per_s"] = static_cast<double>(attempts) / wall;
        state.counters["cpu_us_per_attempt"] = attempts ? 1e6 * cpu / static_cast<double>(attempts) : 0;
    }
}

// A host that accepts every connection and closes it at once, without
// sending anything, and counts the connections.
class ClosingHost {
public:
    ClosingHost()
    {
        listener = bench::raw_listen(0, port_);
        acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    return;
                }
                ::close(fd);
                connections.fetch_add(1);
            }
        });
    }
    ~ClosingHost()
    {
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        ::close(listener);
    }
    unsigned short port() const { return port_; }
    std::atomic<std::uint64_t> connections{0};

private:
    int listener = -1;
    unsigned short port_ = 0;
    std::thread acceptor;
};

// What a host that accepts and closes at once, over and over, costs: the CPU
// share of the process, the connections a second, and the growth of the
// resident memory over the run, in the dispatch mode of the argument (a
// queued session whose game never pumps).
void flapping_host(benchmark::State &state)
{
    double seconds = bench::quick ? 0.2 : 3.0;
    const auto mode = state.range(0) ? pirk::PirkSession::Dispatch::QUEUED : pirk::PirkSession::Dispatch::THREADS;
    for (auto _ : state) {
        ClosingHost host;
        pirk::PirkSession session("127.0.0.1", host.port(), mode);
        session.set_gameplay_root("bench");
        if (session.start() != pirk::ERROR_NONE) {
            state.SkipWithError("the session did not start");
            break;
        }
        // Past the first pauses, which grow from 1 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(bench::quick ? 50 : 500));
        std::uint64_t connections = host.connections.load();
        double memory = resident_kib();
        double cpu = process_cpu_seconds();
        bench::Clock::time_point start = bench::Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double wall = std::chrono::duration<double>(bench::Clock::now() - start).count();
        cpu = process_cpu_seconds() - cpu;
        connections = host.connections.load() - connections;
        memory = resident_kib() - memory;
        const double queued = static_cast<double>(session.queue().size());
        session.stop();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["connections_per_s"] = static_cast<double>(connections) / wall;
        state.counters["memory_growth_kib"] = memory;
        state.counters["queued_events"] = queued;
    }
}

// How long a stop takes once a session is connected: against a host that
// closes when it reads the end of the stream, and against one that neither
// reads nor closes (the stop's bound).
void release_time(benchmark::State &state)
{
    const bool host_closes = state.range(0) != 0;
    std::vector<double> samples;
    for (auto _ : state) {
        unsigned short port = 0;
        int listener = bench::raw_listen(0, port);
        pirk::PirkSession session("127.0.0.1", port);
        session.set_gameplay_root("bench");
        if (session.start() != pirk::ERROR_NONE) {
            state.SkipWithError("the session did not start");
            break;
        }
        int fd = bench::raw_accept(listener);
        std::thread reader;
        if (host_closes)
            reader = std::thread([fd] {
                std::vector<char> buffer(1 << 16);
                while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
                }
                ::shutdown(fd, SHUT_WR);
            });
        bench::Clock::time_point limit = bench::Clock::now() + std::chrono::seconds(10);
        while (!session.is_connected() && bench::Clock::now() < limit)
            std::this_thread::yield();
        bench::Clock::time_point start = bench::Clock::now();
        session.stop();
        bench::Clock::duration took = bench::Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        samples.push_back(bench::micros(took) / 1000.0);
        if (reader.joinable())
            reader.join();
        ::close(fd);
        ::close(listener);
    }
    state.counters["max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    state.counters["p50_ms"] = bench::quantile(samples, 0.50);
}

// Heap allocations on the link's reader thread per received frame, with a
// received callback that does nothing: every frame goes through the
// reader's loop, the framed socket's read and the callback call.
void reader_allocations(benchmark::State &state)
{
    const int frames = bench::quick ? 100 : 20000;
    const std::string frame = bench::inbound_message(bench::first_client_id());
    for (auto _ : state) {
        unsigned short port = bench::free_port();
        pirk::Socket listener;
        if (listener.listen("127.0.0.1", port) != 0) {
            state.SkipWithError("cannot listen on a free port");
            break;
        }
        std::atomic<int> received{0};
        pirk::PirkCommunication link("127.0.0.1", port);
        link.on_received([&received](const void *, unsigned int) { received.fetch_add(1); });
        link.connect();
        pirk::Socket host(listener.accept());
        // One frame first, so that anything the reader sets up once is done.
        host.write(frame.data(), static_cast<int>(frame.size()));
        bench::Clock::time_point limit = bench::Clock::now() + std::chrono::seconds(10);
        while (received.load() < 1 && bench::Clock::now() < limit)
            std::this_thread::yield();

        bench::count_process_allocations(true);
        std::uint64_t before = bench::process_allocations();
        bench::Clock::time_point start = bench::Clock::now();
        for (int i = 0; i < frames; ++i)
            host.write(frame.data(), static_cast<int>(frame.size()));
        while (received.load() < frames + 1 && bench::Clock::now() < limit + std::chrono::seconds(10))
            std::this_thread::yield();
        double wall = std::chrono::duration<double>(bench::Clock::now() - start).count();
        std::uint64_t allocations = bench::process_allocations() - before;
        bench::count_process_allocations(false);

        if (received.load() != frames + 1)
            state.SkipWithError("the reader did not deliver every frame");
        link.disconnect();
        state.SetIterationTime(wall);
        state.counters["allocs_per_op"] = static_cast<double>(allocations) / frames;
        state.counters["frames_per_s"] = frames / wall;
    }
}

}  // namespace

void register_link_benchmarks()
{
    benchmark::RegisterBenchmark("reconnect/lib", reconnect)
        ->Iterations(bench::quick ? 3 : 300)
        ->UseManualTime();
    benchmark::RegisterBenchmark("idle/retrying_1ms/lib", idle_retrying)->Arg(1)->Iterations(1)->UseManualTime();
    benchmark::RegisterBenchmark("idle/retrying_250ms/lib", idle_retrying)
        ->Arg(250)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("idle/flapping_host/threads/lib", flapping_host)
        ->Arg(0)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("idle/flapping_host/queued/lib", flapping_host)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime();
    benchmark::RegisterBenchmark("release/closing_host/lib", release_time)
        ->Arg(1)
        ->Iterations(bench::quick ? 2 : 20)
        ->UseManualTime();
    benchmark::RegisterBenchmark("release/silent_host/lib", release_time)
        ->Arg(0)
        ->Iterations(bench::quick ? 2 : 5)
        ->UseManualTime();
    benchmark::RegisterBenchmark("link/reader/lib", reader_allocations)->Iterations(1)->UseManualTime();
}
