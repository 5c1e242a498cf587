#include "bench_report.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// What is read off a run.
enum class Metric { time, items_per_second, counter };
// How a figure is judged against its floor or its bound.
// none: the figure itself must be 0 (a floor, if any, is shown beside it).
enum class Target { ratio_at_most, ratio_at_least, below, zero_extra, none, report };

struct Figure {
    std::string label;
    std::string lib;    // function name, with "#threads" when not 1
    std::string floor;  // empty: no floor
    Metric metric;
    std::string counter;  // for Metric::counter
    Target target;
    double bound;
    const char *unit;  // "ns", "us", "/s", "%", "" (a count)
};

std::vector<Figure> figures()
{
    std::vector<Figure> table;
    struct InboundRow {
        const char *name;
        const char *label;
        double bound;
    };
    const InboundRow inbound[] = {
        {"message", "application message", 1.3},
        {"list10_unchanged", "list of 10, unchanged", 1.3},
        {"list50_unchanged", "list of 50, unchanged", 1.1},
        {"list10_changing", "list of 10, state and devices change", 1.3},
        {"list50_changing", "list of 50, state and devices change", 1.3},
    };
    for (const InboundRow &c : inbound) {
        std::string base = std::string("inbound_read/") + c.name;
        table.push_back({std::string("inbound, read from the socket: ") + c.label + " (vs plain reader + parse)",
                         base + "/lib", base + "/floor", Metric::time, "", Target::ratio_at_most, c.bound, "ns"});
    }
    for (const InboundRow &c : inbound) {
        std::string base = std::string("inbound/") + c.name;
        table.push_back({std::string("inbound, handler alone: ") + c.label + " (vs parse)", base + "/lib",
                         base + "/floor", Metric::time, "", Target::ratio_at_most, c.bound, "ns"});
    }
    const char *kinds[][2] = {
        {"variable", "variable"},
        {"layout", "layout"},
        {"layout_all", "layout, every client"},
        {"message", "message"},
    };
    for (auto &k : kinds) {
        std::string base = std::string("outbound/") + k[0];
        table.push_back({std::string("outbound: ") + k[1] + ", to loopback (vs build+dump+write)",
                         base + "/socket/lib", base + "/socket/floor", Metric::time, "",
                         Target::ratio_at_most, 1.2, "ns"});
        table.push_back({std::string("outbound: ") + k[1] + ", up to the kernel (vs build+dump)",
                         base + "/nosyscall/lib", base + "/nosyscall/floor", Metric::time, "",
                         Target::ratio_at_most, 1.2, "ns"});
    }
    table.push_back({"link: send of one frame (vs gathered sendmsg)", "link/send/lib", "link/send/floor",
                     Metric::time, "", Target::report, 0, "ns"});
    for (const char *path : {"capi", "session"}) {
        std::string lib = std::string("roundtrip/") + path + "/lib";
        std::string label = std::string("round trip through the ") +
                            (std::string(path) == "capi" ? "C interface" : "session");
        table.push_back({label + ", median (vs plain sockets)", lib, "roundtrip/raw/floor", Metric::counter,
                         "p50_us", Target::ratio_at_most, 1.5, "us"});
        table.push_back({label + ", p99 (vs plain sockets)", lib, "roundtrip/raw/floor", Metric::counter, "p99_us",
                         Target::report, 0, "us"});
        table.push_back({label + ", round trips >= 20 ms", lib, "roundtrip/raw/floor", Metric::counter,
                         "stalls", Target::below, 0.5, ""});
    }
    table.push_back({"throughput: messages from 1 thread (vs raw framed writes)", "throughput/message/lib",
                     "throughput/message/floor", Metric::items_per_second, "", Target::ratio_at_least, 0.8,
                     "/s"});
    for (const char *threads : {"2", "4", "8"})
        table.push_back({std::string("throughput: messages from ") + threads +
                             " threads together (vs the library, 1 thread)",
                         std::string("throughput/message/lib#") + threads, "throughput/message/lib",
                         Metric::items_per_second, "", Target::ratio_at_least, 1.0, "/s"});
    table.push_back({"throughput: 2 threads, one-way handoff between them (the machine's)",
                     "throughput/message/lib#2", "", Metric::counter, "handoff_ns", Target::report, 0, "ns"});
    // What combining can give on the machine: the raw combiner's own rows,
    // and the library's beside them.
    for (const char *threads : {"2", "4", "8"}) {
        table.push_back({std::string("throughput: raw combined writes from ") + threads +
                             " threads together (vs the same, 1 thread)",
                         std::string("throughput/combined/floor#") + threads, "throughput/combined/floor",
                         Metric::items_per_second, "", Target::report, 0, "/s"});
        table.push_back({std::string("throughput: messages from ") + threads +
                             " threads together (vs raw combined writes, as many threads)",
                         std::string("throughput/message/lib#") + threads,
                         std::string("throughput/combined/floor#") + threads, Metric::items_per_second, "",
                         Target::report, 0, "/s"});
    }
    table.push_back({"throughput: messages from 8 threads (vs raw gathered writes, 8 frames a call)",
                     "throughput/message/lib#8", "throughput/gathered/floor", Metric::items_per_second, "",
                     Target::report, 0, "/s"});
    table.push_back({"reconnect: host listens to \"connect\" received, median", "reconnect/lib", "",
                     Metric::counter, "p50_us", Target::below, 3000, "us"});
    table.push_back({"reconnect: p99", "reconnect/lib", "", Metric::counter, "p99_us", Target::report, 0, "us"});
    table.push_back({"idle: CPU share while retrying every 1 ms, the default (one core = 100%)",
                     "idle/retrying_1ms/lib", "", Metric::counter, "cpu_percent", Target::report, 0, "%"});
    table.push_back({"idle: connection attempts per second, retrying every 1 ms", "idle/retrying_1ms/lib", "",
                     Metric::counter, "attempts_per_s", Target::report, 0, "/s"});
    table.push_back({"idle: CPU share while retrying every 250 ms (connect_retry_ms)", "idle/retrying_250ms/lib",
                     "", Metric::counter, "cpu_percent", Target::below, 0.1, "%"});
    table.push_back({"idle: connection attempts per second, retrying every 250 ms", "idle/retrying_250ms/lib", "",
                     Metric::counter, "attempts_per_s", Target::report, 0, "/s"});
    for (const char *mode : {"threads", "queued"}) {
        std::string lib = std::string("idle/flapping_host/") + mode + "/lib";
        std::string label = std::string("host that accepts and closes at once, ") + mode + " dispatch" +
                            (std::string(mode) == "queued" ? " (game never pumps)" : "");
        table.push_back({label + ": CPU share", lib, "", Metric::counter, "cpu_percent", Target::below, 5, "%"});
        table.push_back({label + ": connections per second", lib, "", Metric::counter, "connections_per_s",
                         Target::report, 0, "/s"});
        table.push_back({label + ": resident memory growth over 3 s, KiB", lib, "", Metric::counter,
                         "memory_growth_kib", Target::below, 1024, ""});
        table.push_back({label + ": events left queued", lib, "", Metric::counter, "queued_events",
                         Target::below, 4.5, ""});
    }
    table.push_back({"release with a connection up, host closes on the end of the stream: median", "release/closing_host/lib",
                     "", Metric::counter, "p50_ms", Target::report, 0, "ms"});
    table.push_back({"release, host that neither reads nor closes: slowest", "release/silent_host/lib", "",
                     Metric::counter, "max_ms", Target::below, 1000, "ms"});
    for (const InboundRow &c : inbound) {
        std::string base = std::string("inbound_read/") + c.name;
        table.push_back({std::string("allocations per frame, read from the socket: ") + c.label +
                             " (vs plain reader + parse)",
                         base + "/lib", base + "/floor", Metric::counter, "allocs_per_op", Target::zero_extra, 0, ""});
    }
    for (const InboundRow &c : inbound) {
        std::string base = std::string("inbound/") + c.name;
        table.push_back({std::string("allocations per frame, handler alone: ") + c.label + " (vs parse)",
                         base + "/lib", base + "/floor", Metric::counter, "allocs_per_op", Target::zero_extra, 0,
                         ""});
    }
    for (auto &k : kinds) {
        std::string base = std::string("outbound/") + k[0];
        table.push_back({std::string("allocations per request, ") + k[1] + " (beside build+dump)",
                         base + "/nosyscall/lib", base + "/nosyscall/floor", Metric::counter, "allocs_per_op",
                         Target::none, 0, ""});
    }
    for (const char *threads : {"1", "2", "4", "8"}) {
        std::string key = std::string("throughput/message/lib") + (std::string(threads) == "1" ? "" : "#") +
                          (std::string(threads) == "1" ? "" : threads);
        table.push_back({std::string("allocations per request, messages from ") + threads +
                             (std::string(threads) == "1" ? " thread" : " threads"),
                         key, "", Metric::counter, "allocs_per_op", Target::none, 0, ""});
    }
    table.push_back({"allocations per frame, link's reader", "link/reader/lib", "", Metric::counter,
                     "allocs_per_op", Target::zero_extra, 0, ""});
    table.push_back({"allocations per frame, link's send", "link/send/lib", "", Metric::counter,
                     "allocs_per_op", Target::zero_extra, 0, ""});
    return table;
}

std::string format(double value, const char *unit)
{
    char text[64];
    std::string u = unit;
    if (u == "ns") {
        if (value >= 10000)
            std::snprintf(text, sizeof text, "%.1f us", value / 1000);
        else
            std::snprintf(text, sizeof text, "%.0f ns", value);
    } else if (u == "us") {
        if (value >= 10000)
            std::snprintf(text, sizeof text, "%.2f ms", value / 1000);
        else
            std::snprintf(text, sizeof text, "%.1f us", value);
    } else if (u == "ms") {
        std::snprintf(text, sizeof text, "%.1f ms", value);
    } else if (u == "/s") {
        std::snprintf(text, sizeof text, "%.0f/s", value);
    } else if (u == "%") {
        std::snprintf(text, sizeof text, "%.2f %%", value);
    } else {
        std::snprintf(text, sizeof text, "%.1f", value);
    }
    return text;
}

std::string format_bound(const Figure &f)
{
    char text[64];
    switch (f.target) {
    case Target::ratio_at_most:
        std::snprintf(text, sizeof text, "<= %.1fx", f.bound);
        return text;
    case Target::ratio_at_least:
        std::snprintf(text, sizeof text, ">= %.1fx", f.bound);
        return text;
    case Target::below:
        return f.bound < 1 && std::string(f.unit).empty() ? std::string("none") : "< " + format(f.bound, f.unit);
    case Target::zero_extra:
        return "no extra";
    case Target::none:
        return "0";
    case Target::report:
        return "report";
    }
    return "";
}

}  // namespace

bool TableReporter::ReportContext(const Context &context)
{
    return benchmark::ConsoleReporter::ReportContext(context);
}

void TableReporter::ReportRuns(const std::vector<Run> &reports)
{
    for (const Run &run : reports) {
        if (run.error_occurred) {
            failures.push_back(run.benchmark_name() + ": " + run.error_message);
            continue;
        }
        // With repetitions, the median of them stands for the figure.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
            continue;
        std::string key = run.run_name.function_name;
        if (run.threads != 1)
            key += "#" + std::to_string(run.threads);
        if (run.run_type == Run::RT_Iteration && results.count(key) && results[key].aggregate)
            continue;
        Result &result = results[key];
        result.aggregate = run.run_type == Run::RT_Aggregate;
        result.time_ns = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                         benchmark::GetTimeUnitMultiplier(run.time_unit);
        result.counters.clear();
        for (const auto &counter : run.counters)
            result.counters[counter.first] = counter.second.value;
    }
    benchmark::ConsoleReporter::ReportRuns(reports);
}

bool TableReporter::value(const std::string &key, int metric, const std::string &counter, double &out) const
{
    auto found = results.find(key);
    if (found == results.end())
        return false;
    switch (static_cast<Metric>(metric)) {
    case Metric::time:
        out = found->second.time_ns;
        return true;
    case Metric::items_per_second:
        return lookup(found->second, "items_per_second", out);
    case Metric::counter:
        return lookup(found->second, counter, out);
    }
    return false;
}

bool TableReporter::lookup(const Result &result, const std::string &name, double &out)
{
    auto found = result.counters.find(name);
    if (found == result.counters.end())
        return false;
    out = found->second;
    return true;
}

void TableReporter::print_table(bool quick) const
{
    std::printf("\n| Figure | Library | Floor | Ratio | Target | Met |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Figure &f : figures()) {
        double lib = 0;
        double floor = 0;
        bool has_lib = value(f.lib, static_cast<int>(f.metric), f.counter, lib);
        bool has_floor = !f.floor.empty() && value(f.floor, static_cast<int>(f.metric), f.counter, floor);
        if (!has_lib) {
            std::printf("| %s | not run | | | %s | |\n", f.label.c_str(), format_bound(f).c_str());
            continue;
        }
        std::string floor_text = has_floor ? format(floor, f.unit) : "";
        std::string ratio_text;
        double ratio = 0;
        if (has_floor && floor > 0 && f.target != Target::zero_extra && f.target != Target::below &&
            f.target != Target::none) {
            ratio = lib / floor;
            char text[32];
            std::snprintf(text, sizeof text, "%.2fx", ratio);
            ratio_text = text;
        }
        const char *met = "";
        switch (f.target) {
        case Target::ratio_at_most:
            met = has_floor ? (ratio <= f.bound ? "yes" : "NO") : "";
            break;
        case Target::ratio_at_least:
            met = has_floor ? (ratio >= f.bound ? "yes" : "NO") : "";
            break;
        case Target::below:
            met = lib < f.bound ? "yes" : "NO";
            break;
        case Target::zero_extra: {
            double extra = lib - (has_floor ? floor : 0);
            char text[32];
            std::snprintf(text, sizeof text, "%+.1f", extra);
            ratio_text = text;
            met = extra < 0.5 ? "yes" : "NO";
            break;
        }
        case Target::none:
            met = lib < 0.5 ? "yes" : "NO";
            break;
        case Target::report:
            met = "-";
            break;
        }
        std::printf("| %s | %s | %s | %s | %s | %s |\n", f.label.c_str(), format(lib, f.unit).c_str(),
                    floor_text.c_str(), ratio_text.c_str(), format_bound(f).c_str(),
                    quick ? "(quick run)" : met);
    }
    for (const std::string &failure : failures)
        std::printf("benchmark failed: %s\n", failure.c_str());
    std::fflush(stdout);
}
