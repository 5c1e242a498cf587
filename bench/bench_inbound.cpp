// Inbound frames, two ways. "inbound/...": the session's handler alone, fed
// the frame directly, beside the JSON library's parse of the same bytes,
// which every handling must pay. "inbound_read/...": the whole read path, the
// frames written by a host on loopback and read by the started session's link,
// beside a plain reader (one recv for what is there, the frames cut from its
// buffer) that parses the same bytes.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bench_suites.h"
#include "pirk_client.h"
#include "pirk_session.h"

namespace {

struct InboundCase {
    const char *name;
    // The frames handled in turn; two alternate, one repeats.
    std::vector<std::string> frames;
    // Handled once before timing, so the clients are known.
    std::string setup;
    // What the game must hear per frame, to prove the work was done.
    int messages_per_frame;
    int changes_per_frame;
    int clients;
};

// What the game hears, counted so that a benchmark can tell that the frames
// really reached it.
struct Heard {
    std::uint64_t messages = 0;
    std::uint64_t device_changes = 0;
};

void install_callbacks(Heard &heard, const std::shared_ptr<pirk::PirkClient> &client)
{
    client->on_message_received(
        [&heard](pirk::PirkClient::MessageType, const char *) { ++heard.messages; });
    client->on_devices_changed([&heard] { ++heard.device_changes; });
    client->on_state_changed([](pirk::PirkClient::State) {});
}

void set_figures(benchmark::State &state, const InboundCase &c, std::uint64_t allocations)
{
    state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocations),
                                                         benchmark::Counter::kAvgIterations);
    state.counters["frame_bytes"] = static_cast<double>(c.frames[0].size());
    if (c.clients > 0)
        state.counters["clients"] = c.clients;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(c.frames[0].size()));
}

void inbound_library(benchmark::State &state, const InboundCase &c)
{
    Heard heard;
    {
        // Never started: the frames are handed in directly, as the link's
        // reader would hand them in.
        pirk::PirkSession session("127.0.0.1", bench::free_port());
        session.on_client_added(
            [&heard](std::shared_ptr<pirk::PirkClient> client) { install_callbacks(heard, client); });
        session.on_data_received(c.setup.data(), static_cast<unsigned int>(c.setup.size()));
        {
            bench::TraceAllocations trace;
            session.on_data_received(c.frames[0].data(), static_cast<unsigned int>(c.frames[0].size()));
        }
        // The traced call stands in for the first timed one.
        std::size_t next = c.frames.size() > 1 ? 1 : 0;
        heard = Heard();

        std::uint64_t before = bench::thread_allocations();
        for (auto _ : state) {
            const std::string &frame = c.frames[next];
            next = (next + 1) % c.frames.size();
            session.on_data_received(frame.data(), static_cast<unsigned int>(frame.size()));
        }
        std::uint64_t allocations = bench::thread_allocations() - before;
        set_figures(state, c, allocations);

        std::uint64_t frames = static_cast<std::uint64_t>(state.iterations());
        if (heard.messages != frames * static_cast<std::uint64_t>(c.messages_per_frame))
            state.SkipWithError("the game did not receive every message");
        // Alternating lists start with the one that differs from the setup
        // list, so every frame changes every client.
        if (c.changes_per_frame > 0 &&
            heard.device_changes != frames * static_cast<std::uint64_t>(c.changes_per_frame))
            state.SkipWithError("the game did not hear every device change");
        if (c.changes_per_frame == 0 && heard.device_changes != 0)
            state.SkipWithError("an unchanged list reported a change");
        session.stop();
    }
}

void inbound_parse(benchmark::State &state, const InboundCase &c)
{
    std::size_t next = 0;
    std::uint64_t before = bench::thread_allocations();
    for (auto _ : state) {
        const std::string &frame = c.frames[next];
        next = (next + 1) % c.frames.size();
        const char *begin = frame.data();
        nlohmann::json value = nlohmann::json::parse(begin, begin + frame.size(), nullptr, false);
        benchmark::DoNotOptimize(value);
    }
    set_figures(state, c, bench::thread_allocations() - before);
}

// --- The read path ------------------------------------------------------------

// Frames go in batches; a list makes no event the benchmark could wait for
// when nothing changed, so each batch of lists ends with one application
// message, whose cost (and allocations, measured alone) is taken out of the
// figures.
int batch_size()
{
    return bench::quick ? 2 : 64;
}

// On separate cache lines: the benchmark's thread spins on `messages` while
// the link's reader counts every device change, and sharing a line would
// make each count wait for the spinning core.
struct ReadHeard {
    alignas(64) std::atomic<std::uint64_t> messages{0};
    alignas(64) std::atomic<std::uint64_t> device_changes{0};
};

bool wait_until(const std::atomic<std::uint64_t> &counter, std::uint64_t target)
{
    bench::Clock::time_point limit = bench::Clock::now() + std::chrono::seconds(10);
    while (counter.load(std::memory_order_acquire) < target) {
        if (bench::Clock::now() > limit)
            return false;
    }
    return true;
}

// The bytes of one batch: `batch` frames of the case in turn, then the
// closing message unless the frames are messages themselves.
std::string batch_bytes(const InboundCase &c, int batch, bool &closed)
{
    std::string bytes;
    for (int i = 0; i < batch; ++i)
        bytes += bench::framed(c.frames[static_cast<std::size_t>(i) % c.frames.size()]);
    closed = c.messages_per_frame == 0;
    if (closed)
        bytes += bench::framed(bench::inbound_message(bench::first_client_id()));
    return bytes;
}

// The per-frame figures of a batch run: time from the manual timer, and the
// allocations counted on every thread, less those of the closing messages.
void read_figures(benchmark::State &state, const InboundCase &c, int batch, double allocations,
                  double closing_allocations)
{
    const double frames = static_cast<double>(state.iterations()) * batch;
    const double per_frame = frames > 0 ? (allocations - closing_allocations * static_cast<double>(state.iterations())) / frames : 0;
    state.counters["allocs_per_op"] = per_frame;
    state.counters["frame_bytes"] = static_cast<double>(c.frames[0].size());
    if (c.clients > 0)
        state.counters["clients"] = c.clients;
}

// The timed batches of a read run: each writes `bytes` on `host` and waits
// until `messages` has counted the messages it brings, `per_batch` of them.
// The time is counted per frame of the batch.
void time_batches(benchmark::State &state, int host, const std::string &bytes, int batch,
                  const std::atomic<std::uint64_t> &messages, std::uint64_t expected,
                  std::uint64_t per_batch, const char *failure)
{
    for (auto _ : state) {
        expected += per_batch;
        bench::Clock::time_point start = bench::Clock::now();
        if (!bench::raw_write_all(host, bytes.data(), bytes.size()) || !wait_until(messages, expected)) {
            state.SkipWithError(failure);
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count() / batch);
    }
}

void inbound_read_library(benchmark::State &state, const InboundCase &c)
{
    const int batch = batch_size();
    unsigned short port = 0;
    int listener = bench::raw_listen(0, port);
    if (listener < 0) {
        state.SkipWithError("cannot listen on a free port");
        return;
    }
    ReadHeard heard;
    pirk::PirkSession session("127.0.0.1", port);
    session.on_client_added([&heard](std::shared_ptr<pirk::PirkClient> client) {
        client->on_message_received(
            [&heard](pirk::PirkClient::MessageType, const char *) { heard.messages.fetch_add(1, std::memory_order_release); });
        client->on_devices_changed([&heard] { heard.device_changes.fetch_add(1, std::memory_order_release); });
        client->on_state_changed([](pirk::PirkClient::State) {});
    });
    if (session.start() != pirk::ERROR_NONE) {
        state.SkipWithError("the session did not start");
        bench::raw_close(listener);
        return;
    }
    int host = bench::raw_accept(listener);
    bench::PlainReader greeting(host);
    const char *data = nullptr;
    std::size_t size = 0;
    const std::string closing = bench::framed(bench::inbound_message(bench::first_client_id()));
    bool ok = greeting.next(data, size) && bench::raw_write_all(host, bench::framed(c.setup).data(), bench::framed(c.setup).size());
    // The closing message alone, once to warm up and once counted.
    ok = ok && bench::raw_write_all(host, closing.data(), closing.size()) && wait_until(heard.messages, 1);
    bench::count_process_allocations(true);
    std::uint64_t before = bench::process_allocations();
    ok = ok && bench::raw_write_all(host, closing.data(), closing.size()) && wait_until(heard.messages, 2);
    const double closing_allocations = static_cast<double>(bench::process_allocations() - before);
    bool closed = false;
    const std::string bytes = batch_bytes(c, batch, closed);
    // One batch untimed, so that the clients are in the state the batches
    // leave them in.
    std::uint64_t expected = heard.messages.load() + (closed ? 1 : static_cast<std::uint64_t>(batch));
    ok = ok && bench::raw_write_all(host, bytes.data(), bytes.size()) && wait_until(heard.messages, expected);
    if (!ok) {
        bench::count_process_allocations(false);
        state.SkipWithError("the session did not take the frames");
        session.stop();
        bench::raw_close(host);
        bench::raw_close(listener);
        return;
    }
    const std::uint64_t changes_before = heard.device_changes.load();
    before = bench::process_allocations();
    time_batches(state, host, bytes, batch, heard.messages, expected,
                 closed ? 1 : static_cast<std::uint64_t>(batch), "the session stopped taking frames");
    const double allocations = static_cast<double>(bench::process_allocations() - before);
    bench::count_process_allocations(false);
    read_figures(state, c, batch, allocations, closed ? closing_allocations : 0);
    const std::uint64_t changes = heard.device_changes.load() - changes_before;
    const std::uint64_t frames = static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(batch);
    if (c.changes_per_frame > 0 && changes != frames * static_cast<std::uint64_t>(c.changes_per_frame))
        state.SkipWithError("the game did not hear every device change");
    if (c.changes_per_frame == 0 && changes != 0)
        state.SkipWithError("an unchanged list reported a change");
    session.stop();
    bench::raw_close(host);
    bench::raw_close(listener);
}

// The plain reader: parses every frame and looks at its type, as any handler
// must before it can do anything, and counts the messages.
void inbound_read_floor(benchmark::State &state, const InboundCase &c)
{
    const int batch = batch_size();
    unsigned short port = 0;
    int listener = bench::raw_listen(0, port);
    if (listener < 0) {
        state.SkipWithError("cannot listen on a free port");
        return;
    }
    int far = bench::raw_connect(port);
    int host = bench::raw_accept(listener);
    std::atomic<std::uint64_t> messages{0};
    std::thread reader([far, &messages] {
        bench::PlainReader in(far);
        const char *data = nullptr;
        std::size_t size = 0;
        while (in.next(data, size)) {
            nlohmann::json value = nlohmann::json::parse(data, data + size, nullptr, false);
            if (value.is_object()) {
                auto type = value.find("type");
                if (type != value.end() && type->is_string() && type->get_ref<const std::string &>() == "message")
                    messages.fetch_add(1, std::memory_order_release);
            }
        }
    });
    const std::string closing = bench::framed(bench::inbound_message(bench::first_client_id()));
    bool ok = bench::raw_write_all(host, closing.data(), closing.size()) && wait_until(messages, 1);
    bench::count_process_allocations(true);
    std::uint64_t before = bench::process_allocations();
    ok = ok && bench::raw_write_all(host, closing.data(), closing.size()) && wait_until(messages, 2);
    const double closing_allocations = static_cast<double>(bench::process_allocations() - before);
    bool closed = false;
    const std::string bytes = batch_bytes(c, batch, closed);
    std::uint64_t expected = messages.load() + (closed ? 1 : static_cast<std::uint64_t>(batch));
    ok = ok && bench::raw_write_all(host, bytes.data(), bytes.size()) && wait_until(messages, expected);
    before = bench::process_allocations();
    if (ok) {
        time_batches(state, host, bytes, batch, messages, expected,
                     closed ? 1 : static_cast<std::uint64_t>(batch), "the plain reader stopped");
    } else {
        state.SkipWithError("the plain reader did not take the frames");
    }
    const double allocations = static_cast<double>(bench::process_allocations() - before);
    bench::count_process_allocations(false);
    read_figures(state, c, batch, allocations, closed ? closing_allocations : 0);
    ::shutdown(host, SHUT_RDWR);
    reader.join();
    bench::raw_close(host);
    bench::raw_close(far);
    bench::raw_close(listener);
}

}  // namespace

void register_inbound_benchmarks()
{
    std::string small_a = bench::client_list(10, 0);
    std::string small_b = bench::client_list(10, 1);
    std::string large_a = bench::client_list(50, 0);
    std::string large_b = bench::client_list(50, 1);

    static std::vector<InboundCase> cases = {
        {"message", {bench::inbound_message(bench::first_client_id())}, small_a, 1, 0, 0},
        {"list10_unchanged", {small_a}, small_a, 0, 0, 10},
        {"list50_unchanged", {large_a}, large_a, 0, 0, 50},
        // Every client changes its state and its devices with every list.
        {"list10_changing", {small_b, small_a}, small_a, 0, 10, 10},
        {"list50_changing", {large_b, large_a}, large_a, 0, 50, 50},
    };
    for (const InboundCase &c : cases) {
        std::string base = std::string("inbound/") + c.name;
        benchmark::RegisterBenchmark((base + "/lib").c_str(), inbound_library, c);
        benchmark::RegisterBenchmark((base + "/floor").c_str(), inbound_parse, c);
    }
    for (const InboundCase &c : cases) {
        std::string base = std::string("inbound_read/") + c.name;
        // The timer counts per frame, so a batch takes batch_size() times the
        // time it counts: the minimum time is cut by as much, or a run would
        // last that much longer than the others.
        const double min_time = (bench::quick ? 0.002 : 0.2) / batch_size();
        benchmark::RegisterBenchmark((base + "/lib").c_str(), inbound_read_library, c)
            ->UseManualTime()
            ->MinTime(min_time);
        benchmark::RegisterBenchmark((base + "/floor").c_str(), inbound_read_floor, c)
            ->UseManualTime()
            ->MinTime(min_time);
    }
}
