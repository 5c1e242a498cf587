// End to end: a host sends an application message, the game's message
// callback answers from inside, and the host receives the answer. Beside it,
// the same bytes bounced between two plain sockets on loopback by a thread
// that does nothing else.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bench_suites.h"
#include "olv_pirk.h"
#include "pirk_client.h"
#include "pirk_session.h"

namespace {

// A round trip of this length or more is what Nagle's algorithm meeting a
// delayed acknowledgement looks like (40 ms on Linux), not scheduling noise.
constexpr double stall_us = 20000;

int round_trips()
{
    return bench::quick ? 20 : 20000;
}

// The answer as the library writes it, for the raw floor to send back.
std::string answer_frame()
{
    nlohmann::json message;
    nlohmann::json &data = message["data"];
    data["clientId"] = bench::first_client_id();
    data["data"] = bench::message_payload();
    data["messageId"] = 1000000;
    data["type"] = "string";
    message["type"] = "message";
    return message.dump();
}

// The host's end of one connection, on a plain socket: sends the message,
// waits for the answer, and times each round trip.
class Pinger {
public:
    explicit Pinger(int fd) : fd(fd), reader(fd) {}
    ~Pinger() { close(); }
    Pinger(const Pinger &) = delete;
    Pinger &operator=(const Pinger &) = delete;

    // Reads one frame; false when the connection ended.
    bool read(std::string *text = nullptr)
    {
        const char *data = nullptr;
        std::size_t size = 0;
        if (!reader.next(data, size))
            return false;
        if (text)
            text->assign(data, size);
        return true;
    }
    bool write(const std::string &text) { return bench::raw_write_frame(fd, text.data(), text.size()); }
    void close()
    {
        if (fd >= 0)
            bench::raw_close(fd);
        fd = -1;
    }

    void run(benchmark::State &state)
    {
        const std::string ping = bench::inbound_message(bench::first_client_id());
        // The first answer is checked, the next ones warm the path up.
        std::string answer;
        if (!write(ping) || !read(&answer) || answer.find("\"type\":\"message\"") == std::string::npos) {
            state.SkipWithError("no answer to the first message");
            return;
        }
        for (int i = 0; i < 200; ++i) {
            if (!write(ping) || !read()) {
                state.SkipWithError("the connection ended while warming up");
                return;
            }
        }
        std::vector<double> samples;
        samples.reserve(static_cast<std::size_t>(state.max_iterations));
        for (auto _ : state) {
            bench::Clock::time_point start = bench::Clock::now();
            if (!write(ping) || !read()) {
                state.SkipWithError("the connection ended");
                break;
            }
            bench::Clock::duration took = bench::Clock::now() - start;
            state.SetIterationTime(std::chrono::duration<double>(took).count());
            samples.push_back(bench::micros(took));
        }
        double stalls = 0;
        for (double sample : samples)
            stalls += sample >= stall_us ? 1 : 0;
        state.counters["p50_us"] = bench::quantile(samples, 0.50);
        state.counters["p99_us"] = bench::quantile(samples, 0.99);
        state.counters["max_us"] = samples.empty() ? 0 : samples.back();
        state.counters["stalls"] = stalls;
    }

private:
    int fd;
    bench::PlainReader reader;
};

// The host's side of a connection made by the library: takes the "connect"
// and hands over a client list of one client, to which messages then go.
std::unique_ptr<Pinger> greet(int listener)
{
    std::unique_ptr<Pinger> host(new Pinger(bench::raw_accept(listener)));
    if (!host->read() || !host->write(bench::client_list(1, 0)))
        return nullptr;
    return host;
}

// The game, written against the C interface: it answers every message with
// the same text from inside its message callback.
void capi_on_message(olv_pirk_client *client, int, const char *data)
{
    olv_pirk_client_send_message(client, OLV_PIRK_STRING, data);
}

void capi_on_added(olv_pirk_client *client)
{
    olv_pirk_client_set_on_message_received(client, capi_on_message);
}

// Through the shared library and its C interface, which always reaches the
// host service's own port; it is skipped when that port is taken.
void round_trip_capi(benchmark::State &state)
{
    unsigned short bound = 0;
    int listener = bench::raw_listen(5516, bound);
    if (listener < 0) {
        state.SkipWithError("port 5516 is taken: another host service or test runs");
        return;
    }
    olv_pirk_init("bench", capi_on_added, nullptr, nullptr);
    std::unique_ptr<Pinger> host = greet(listener);
    if (host)
        host->run(state);
    else
        state.SkipWithError("the library did not connect");
    olv_pirk_release();
    bench::raw_close(listener);
}

// The same game written against the session itself, on a free port.
void round_trip_session(benchmark::State &state)
{
    unsigned short port = 0;
    int listener = bench::raw_listen(0, port);
    if (listener < 0) {
        state.SkipWithError("cannot listen on a free port");
        return;
    }
    pirk::PirkSession session("127.0.0.1", port);
    session.on_client_added([](std::shared_ptr<pirk::PirkClient> client) {
        // The record outlives its callbacks; a shared pointer here would
        // keep it alive for ever.
        pirk::PirkClient *record = client.get();
        client->on_message_received([record](pirk::PirkClient::MessageType, const char *data) {
            record->send_message(pirk::PirkClient::STRING, data);
        });
    });
    if (session.start() != pirk::ERROR_NONE) {
        state.SkipWithError("the session did not start");
        bench::raw_close(listener);
        return;
    }
    std::unique_ptr<Pinger> host = greet(listener);
    if (host)
        host->run(state);
    else
        state.SkipWithError("the session did not connect");
    session.stop();
    bench::raw_close(listener);
}

// The floor: two plain sockets on loopback, no class of the library. The far
// one reads as a hand-written reader does (one recv for what is there) and
// answers every frame with the bytes the library answers with, in one
// gathered send.
void round_trip_floor(benchmark::State &state)
{
    unsigned short port = 0;
    int listener = bench::raw_listen(0, port);
    if (listener < 0) {
        state.SkipWithError("cannot listen on a free port");
        return;
    }
    int far = bench::raw_connect(port);
    Pinger host(bench::raw_accept(listener));
    const std::string answer = answer_frame();
    std::thread echo([far, &answer] {
        bench::PlainReader reader(far);
        const char *data = nullptr;
        std::size_t size = 0;
        while (reader.next(data, size)) {
            if (!bench::raw_write_frame(far, answer.data(), answer.size()))
                break;
        }
    });
    host.run(state);
    host.close();
    echo.join();
    bench::raw_close(far);
    bench::raw_close(listener);
}

}  // namespace

void register_round_trip_benchmarks()
{
    benchmark::RegisterBenchmark("roundtrip/capi/lib", round_trip_capi)
        ->Iterations(round_trips())
        ->UseManualTime();
    benchmark::RegisterBenchmark("roundtrip/session/lib", round_trip_session)
        ->Iterations(round_trips())
        ->UseManualTime();
    benchmark::RegisterBenchmark("roundtrip/raw/floor", round_trip_floor)
        ->Iterations(round_trips())
        ->UseManualTime();
}
