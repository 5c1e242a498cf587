// The benchmark program. `--quick` runs every benchmark briefly, to prove
// that they still work; every other argument goes to Google Benchmark. The
// exit status is 1 when a benchmark could not run, never because of a figure.
// `--trace-allocations` prints the stack of every allocation that one call
// of each library path makes before it is timed; pick the path with
// --benchmark_filter.

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "bench_support.h"
#include "bench_suites.h"

int main(int argc, char **argv)
{
    std::vector<char *> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            bench::quick = true;
        else if (std::strcmp(argv[i], "--trace-allocations") == 0)
            bench::trace_allocations = true;
        else
            arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());

    register_inbound_benchmarks();
    register_outbound_benchmarks();
    register_round_trip_benchmarks();
    register_link_benchmarks();

    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    // Colours only on a terminal, so that a saved run reads cleanly.
    TableReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    release_outbound_rig();
    reporter.print_table(bench::quick);

    // A benchmark that cannot run is broken, except the one that needs the
    // host service's port while something else holds it.
    bool broken = false;
    for (const std::string &failure : reporter.failed())
        broken = broken || failure.find("port 5516 is taken") == std::string::npos;
    return broken ? 1 : 0;
}
