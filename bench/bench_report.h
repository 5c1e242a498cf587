#ifndef OLV_PIRK_BENCH_REPORT_H
#define OLV_PIRK_BENCH_REPORT_H

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Prints every run as Google Benchmark's console does and keeps its figures;
// print_table() then sets each library figure beside its floor, with the
// ratio and whether it meets its target.
class TableReporter : public benchmark::ConsoleReporter {
public:
    explicit TableReporter(OutputOptions options) : benchmark::ConsoleReporter(options) {}

    bool ReportContext(const Context &context) override;
    void ReportRuns(const std::vector<Run> &reports) override;

    // In a quick run the figures mean nothing, and no target is judged.
    void print_table(bool quick) const;
    // Benchmarks that reported an error, with the error.
    const std::vector<std::string> &failed() const { return failures; }

private:
    struct Result {
        bool aggregate = false;
        double time_ns = 0;
        std::map<std::string, double> counters;
    };

    bool value(const std::string &key, int metric, const std::string &counter, double &out) const;
    static bool lookup(const Result &result, const std::string &name, double &out);

    std::map<std::string, Result> results;
    std::vector<std::string> failures;
};

#endif
