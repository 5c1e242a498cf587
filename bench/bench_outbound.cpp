// Outbound requests and the host link's own cost: each request built,
// serialised and written up to the socket, beside what any sender with the
// same JSON library must do (build the same envelope, dump it, write the
// frame with one gathered send).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bench_suites.h"
#include "pirk_client.h"
#include "pirk_session.h"
#include "pirk_simulator_communication.h"
#include "socket_win.h"

namespace {

// A 36-character id, as the host's clients have.
const char *const client_id = "5eed0000-0000-4000-a000-000001234567";
const char *const layout_text =
    "{\"layout\":\"dual-stick\",\"buttons\":[\"A\",\"B\",\"X\",\"Y\"],\"triggers\":2}";

// One session and one bare link connected to a sink on loopback, and a
// plain socket to the same sink for the floor. Built on first use and kept
// for the whole run, so that benchmarks on several threads share them.
struct OutboundRig {
    OutboundRig()
        : session("127.0.0.1", sink.port()),
          client(pirk::PirkClient::MOBILE, client_id, "Player 1"),
          link("127.0.0.1", sink.port())
    {
        client.set_session(&session);
        session.set_gameplay_root("bench");
        std::uint64_t before = sink.bytes();
        if (session.start() != pirk::ERROR_NONE || !sink.wait_bytes(before + 1)) {
            std::fprintf(stderr, "bench: the session did not connect to the sink\n");
            std::abort();
        }
        link.connect();
        bench::Clock::time_point limit = bench::Clock::now() + std::chrono::seconds(10);
        while (!link.is_connected() && bench::Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        raw = bench::raw_connect(sink.port());
    }
    ~OutboundRig()
    {
        session.stop();
        link.disconnect();
        bench::raw_close(raw);
        client.set_session(nullptr);
    }

    bench::Sink sink;
    pirk::PirkSession session;
    pirk::PirkClient client;
    pirk::PirkCommunication link;
    int raw = -1;
};

std::unique_ptr<OutboundRig> rig_instance;
std::once_flag rig_once;

OutboundRig &rig()
{
    std::call_once(rig_once, [] { rig_instance.reset(new OutboundRig()); });
    return *rig_instance;
}

// The floor's own message counter, so its ids grow as the library's do.
std::atomic<std::uint64_t> floor_message_id{1000000};

struct RequestKind {
    const char *name;
    std::function<int(OutboundRig &)> request;
    std::function<nlohmann::json()> envelope;
};

nlohmann::json variable_envelope(const char *name, const char *value, const char *client)
{
    nlohmann::json message;
    nlohmann::json &data = message["data"];
    if (client)
        data["clientId"] = client;
    data["name"] = name;
    data["value"] = value;
    message["type"] = "variable";
    return message;
}

const RequestKind request_kinds[] = {
    {"variable", [](OutboundRig &r) { return r.client.set_variable("score", "1250"); },
     [] { return variable_envelope("score", "1250", client_id); }},
    {"layout", [](OutboundRig &r) { return r.client.set_active_layout(layout_text); },
     [] { return variable_envelope("controllerLayout", layout_text, client_id); }},
    {"layout_all",
     [](OutboundRig &r) { return static_cast<int>(r.session.set_active_layout(layout_text, nullptr)); },
     [] { return variable_envelope("controllerLayout", layout_text, nullptr); }},
    {"message",
     [](OutboundRig &r) { return r.client.send_message(pirk::PirkClient::STRING, bench::message_payload()); },
     [] {
         nlohmann::json message;
         nlohmann::json &data = message["data"];
         data["clientId"] = client_id;
         data["data"] = bench::message_payload();
         data["messageId"] = floor_message_id.fetch_add(1) + 1;
         data["type"] = "string";
         message["type"] = "message";
         return message;
     }},
};

void allocation_figure(benchmark::State &state, std::uint64_t allocations)
{
    state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocations),
                                                         benchmark::Counter::kAvgIterations);
}

// swallow: the kernel is left out (see SwallowSends); otherwise every frame
// really goes through loopback to the sink.
void request_library(benchmark::State &state, const RequestKind *kind, bool swallow)
{
    OutboundRig &r = rig();
    std::unique_ptr<bench::SwallowSends> quiet(swallow ? new bench::SwallowSends() : nullptr);
    {
        bench::TraceAllocations trace;
        kind->request(r);
    }
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        if (kind->request(r) != pirk::ERROR_NONE) {
            state.SkipWithError("the request was not sent");
            break;
        }
    }
    allocation_figure(state, bench::thread_allocations() - before);
}

void request_floor(benchmark::State &state, const RequestKind *kind, bool swallow)
{
    OutboundRig &r = rig();
    std::unique_ptr<bench::SwallowSends> quiet(swallow ? new bench::SwallowSends() : nullptr);
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        std::string text = kind->envelope().dump();
        if (!bench::raw_write_frame(r.raw, text.data(), text.size())) {
            state.SkipWithError("the raw write failed");
            break;
        }
    }
    allocation_figure(state, bench::thread_allocations() - before);
}

// The envelope alone, built and dumped: what the JSON library costs.
void request_dump(benchmark::State &state, const RequestKind *kind)
{
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        std::string text = kind->envelope().dump();
        benchmark::DoNotOptimize(text);
    }
    allocation_figure(state, bench::thread_allocations() - before);
}

// How long a store of one sending thread takes to reach the other, one
// way, measured by the two threads of a two-thread run passing a value back
// and forth before they send. The host machine decides it: two virtual
// processors may share a core, a cache or neither, and where the threads
// land changes from one repetition to the next. Every frame that one thread
// writes for another pays it several times over (the frame handed over, its
// bytes, its result handed back), so the two-thread rows follow it.
class Handoff {
public:
    // Called by both threads of a two-thread run; the one-way time in ns,
    // or 0 when the partner did not come within a second.
    double measure(int thread_index)
    {
        const unsigned ticket = arrivals.fetch_add(1);
        const std::uint64_t base = static_cast<std::uint64_t>(ticket / 2 + 1) << 32;
        const bench::Clock::time_point limit = bench::Clock::now() + std::chrono::seconds(1);
        while (arrivals.load() < (ticket / 2 + 1) * 2)
            if (bench::Clock::now() > limit)
                return 0;
        const bench::Clock::time_point start = bench::Clock::now();
        for (std::uint64_t i = 0; i < rounds; ++i) {
            if (thread_index == 0)
                ball.store(base + 2 * i + 1);
            const std::uint64_t expected = base + 2 * i + (thread_index == 0 ? 2 : 1);
            while (ball.load() != expected)
                if (bench::Clock::now() > limit)
                    return 0;
            if (thread_index == 1)
                ball.store(base + 2 * i + 2);
        }
        return std::chrono::duration<double, std::nano>(bench::Clock::now() - start).count() / (2 * rounds);
    }

private:
    static constexpr std::uint64_t rounds = 2000;
    std::atomic<unsigned> arrivals{0};
    alignas(64) std::atomic<std::uint64_t> ball{0};
};

Handoff handoff;

// The handoff as a counter of a two-thread run. Left out when
// OLV_PIRK_BENCH_HANDOFF is 0: the CSV report of scripts/bench.sh's switch
// runs wants the same counters in every row.
void handoff_figure(benchmark::State &state)
{
    static const bool wanted = [] {
        const char *setting = std::getenv("OLV_PIRK_BENCH_HANDOFF");
        return !setting || std::string(setting) != "0";
    }();
    if (wanted && state.threads() == 2)
        state.counters["handoff_ns"] =
            benchmark::Counter(handoff.measure(state.thread_index()), benchmark::Counter::kAvgThreads);
}

// Application messages per second, from one or several game threads at once.
void throughput_library(benchmark::State &state)
{
    OutboundRig &r = rig();
    handoff_figure(state);
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        if (r.client.send_message(pirk::PirkClient::STRING, bench::message_payload()) !=
            pirk::ERROR_NONE) {
            state.SkipWithError("the message was not sent");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    allocation_figure(state, bench::thread_allocations() - before);
}

// The same bytes, already serialised, written as frames on a plain socket.
void throughput_floor(benchmark::State &state)
{
    OutboundRig &r = rig();
    std::string text = request_kinds[3].envelope().dump();
    for (auto _ : state) {
        if (!bench::raw_write_frame(r.raw, text.data(), text.size())) {
            state.SkipWithError("the raw write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor for sends from several threads written together: the messages
// of eight senders, already serialised (each with a message id of its own),
// written eight frames to one gathered sendmsg() from one thread.
void throughput_gathered_floor(benchmark::State &state)
{
    OutboundRig &r = rig();
    constexpr std::size_t batch = 8;
    std::string texts[batch];
    for (std::string &text : texts)
        text = request_kinds[3].envelope().dump();
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        if (!bench::raw_write_frames(r.raw, texts, batch)) {
            state.SkipWithError("the raw write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
    allocation_figure(state, bench::thread_allocations() - before);
}

// The floor for sends from several threads at once, with nothing of the
// library: the fewest steps a sender can take to have its frame written
// together with those of other threads and to learn that it was. Each
// message takes an id from one shared counter (written into the sender's own
// copy of the text, as a sender must build its message), then the sender
// takes a one-flag lock or, finding it held, pushes its frame on a list for
// the holder. The holder writes its own frame and every listed one in one
// gathered sendmsg() and marks each written; a waiting sender spins on its
// frame and, after a few microseconds, takes a free lock and writes the list
// itself. What two, four or eight threads get here beside one thread is what
// combining can give on the machine at hand; the library's rows are judged
// against one thread of the library, and this shows how far that can go.
class RawCombiner {
public:
    explicit RawCombiner(int socket) : fd(socket) {}

    // Returns once the frame was written, or false when the write failed.
    bool send(const std::string &text)
    {
        Waiting frame;
        frame.text = &text;
        if (!held.exchange(true, std::memory_order_acquire))
            return write_as_holder(&frame);
        Waiting *top = list.load(std::memory_order_relaxed);
        do {
            frame.next = top;
        } while (!list.compare_exchange_weak(top, &frame, std::memory_order_release, std::memory_order_relaxed));
        for (int spin = 0;; ++spin) {
            const int state = frame.state.load(std::memory_order_acquire);
            if (state != waiting)
                return state == written;
            if (spin > 200 && !held.load(std::memory_order_relaxed) &&
                !held.exchange(true, std::memory_order_acquire)) {
                // The frame is written by now, or still listed for this write.
                write_as_holder(nullptr);
                return frame.state.load() == written;
            }
            relax();
        }
    }

private:
    static constexpr int waiting = 0, written = 1, failed = 2;
    static void relax()
    {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }
    struct Waiting {
        const std::string *text = nullptr;
        Waiting *next = nullptr;
        std::atomic<int> state{waiting};
    };

    // Writes `own` (may be null) and the listed frames, oldest first, marks
    // each, and frees the lock; false when a write failed.
    bool write_as_holder(Waiting *own)
    {
        Waiting *newest = list.exchange(nullptr, std::memory_order_acquire);
        Waiting *oldest = nullptr;
        while (newest) {
            Waiting *next = newest->next;
            newest->next = oldest;
            oldest = newest;
            newest = next;
        }
        bool ok = true;
        Waiting *pending = own;
        if (own)
            own->next = oldest;
        else
            pending = oldest;
        while (pending) {
            constexpr std::size_t most = 64;
            Waiting *batch[most];
            const std::string *texts[most];
            std::size_t count = 0;
            for (; pending && count < most; pending = pending->next) {
                batch[count] = pending;
                texts[count++] = pending->text;
            }
            ok = ok && bench::raw_write_frames(fd, texts, count);
            for (std::size_t i = 0; i < count; ++i)
                if (batch[i] != own)
                    batch[i]->state.store(ok ? written : failed, std::memory_order_release);
        }
        held.store(false, std::memory_order_release);
        return ok;
    }

    const int fd;
    alignas(64) std::atomic<bool> held{false};
    alignas(64) std::atomic<Waiting *> list{nullptr};
};

RawCombiner &raw_combiner()
{
    static RawCombiner combiner(rig().raw);
    return combiner;
}

std::atomic<std::uint64_t> combined_message_id{100000000000};

// Messages a second through the raw combiner, from one or several threads.
void throughput_combined_floor(benchmark::State &state)
{
    RawCombiner &combiner = raw_combiner();
    handoff_figure(state);
    // The message with a 12-digit id, and where the id's digits are.
    const std::uint64_t first = combined_message_id.load();
    nlohmann::json message = request_kinds[3].envelope();
    message["data"]["messageId"] = first;
    std::string text = message.dump();
    const std::size_t digits = text.find(std::to_string(first));
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        std::uint64_t id = combined_message_id.fetch_add(1) + 1;
        for (std::size_t i = digits + 12; i-- > digits; id /= 10)
            text[i] = static_cast<char>('0' + id % 10);
        if (!combiner.send(text)) {
            state.SkipWithError("the raw write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    allocation_figure(state, bench::thread_allocations() - before);
}

// One frame through the link's send (its lock and the framed socket) beside
// the raw gathered write of the same bytes.
void link_send_library(benchmark::State &state)
{
    OutboundRig &r = rig();
    std::string text = request_kinds[3].envelope().dump();
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        if (r.link.send(text.data(), static_cast<unsigned int>(text.size())) <= 0) {
            state.SkipWithError("the link's send failed");
            break;
        }
    }
    allocation_figure(state, bench::thread_allocations() - before);
}

void link_send_floor(benchmark::State &state)
{
    OutboundRig &r = rig();
    std::string text = request_kinds[3].envelope().dump();
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        if (!bench::raw_write_frame(r.raw, text.data(), text.size())) {
            state.SkipWithError("the raw write failed");
            break;
        }
    }
    allocation_figure(state, bench::thread_allocations() - before);
}

}  // namespace

void register_outbound_benchmarks()
{
    for (const RequestKind &kind : request_kinds) {
        std::string base = std::string("outbound/") + kind.name;
        benchmark::RegisterBenchmark((base + "/socket/lib").c_str(), request_library, &kind, false);
        benchmark::RegisterBenchmark((base + "/socket/floor").c_str(), request_floor, &kind, false);
        benchmark::RegisterBenchmark((base + "/nosyscall/lib").c_str(), request_library, &kind, true);
        benchmark::RegisterBenchmark((base + "/nosyscall/floor").c_str(), request_floor, &kind, true);
        benchmark::RegisterBenchmark((base + "/dump").c_str(), request_dump, &kind);
    }
    benchmark::RegisterBenchmark("throughput/message/lib", throughput_library)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark("throughput/message/floor", throughput_floor)->Threads(1)->UseRealTime();
    benchmark::RegisterBenchmark("throughput/combined/floor", throughput_combined_floor)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark("throughput/gathered/floor", throughput_gathered_floor)
        ->Threads(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("link/send/lib", link_send_library);
    benchmark::RegisterBenchmark("link/send/floor", link_send_floor);
}

void release_outbound_rig()
{
    rig_instance.reset();
}
