// Inbound frames: the session's handling of one frame, beside the JSON
// library's parse of the same bytes, which every handling must pay.

#include <memory>
#include <string>
#include <vector>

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

}  // namespace

void register_inbound_benchmarks()
{
    int largest = bench::largest_client_list();
    std::string small_a = bench::client_list(10, 0);
    std::string small_b = bench::client_list(10, 1);
    std::string large_a = bench::client_list(largest, 0);
    std::string large_b = bench::client_list(largest, 1);

    static std::vector<InboundCase> cases = {
        {"message", {bench::inbound_message(bench::first_client_id())}, small_a, 1, 0, 0},
        {"list10_unchanged", {small_a}, small_a, 0, 0, 10},
        {"listmax_unchanged", {large_a}, large_a, 0, 0, largest},
        // Every client changes its state and its devices with every list.
        {"list10_changing", {small_b, small_a}, small_a, 0, 10, 10},
        {"listmax_changing", {large_b, large_a}, large_a, 0, largest, largest},
    };
    for (const InboundCase &c : cases) {
        std::string base = std::string("inbound/") + c.name;
        benchmark::RegisterBenchmark((base + "/lib").c_str(), inbound_library, c);
        benchmark::RegisterBenchmark((base + "/floor").c_str(), inbound_parse, c);
    }
}
