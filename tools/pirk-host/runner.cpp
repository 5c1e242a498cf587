/*
 * Runs the lines of a scenario through Host::execute() in order, stops at the first failure and
 * gives back how it ended.
 */
#include "runner.h"

#include <chrono>

namespace pirk_host {

ScenarioRun run_scenario(Host &host, const std::string &path,
                         const std::vector<ScenarioLine> &lines,
                         const std::function<void(const std::string &)> &say,
                         const std::function<bool()> &interrupted)
{
    const auto started = std::chrono::steady_clock::now();
    ScenarioRun run;
    auto fail = [&](int line, const std::string &why) {
        run.line = line;
        run.failure = path + ":" + std::to_string(line) + ": " + why;
    };
    // The last line handed to the host, which gets the blame for a fault found after the loop; 0
    // if none was.
    int last = 0;
    for (const ScenarioLine &line : lines) {
        // Looked at between lines only: a line that is already running is not cut short by this.
        if (interrupted && interrupted()) {
            fail(line.line, "stopped by a signal before this line ran");
            break;
        }
        say("scenario " + std::to_string(line.line) + ": " + line.text);
        // Ends the run without reaching the host, and the lines after it are not run.
        if (line.command.kind == CommandKind::quit)
            break;
        last = line.line;
        std::string error = host.execute(line.command);
        // A message refused while this command ran, or before it, is this
        // line's fault: it is the last the scenario knows had run.
        if (error.empty())
            error = host.take_fault();
        if (!error.empty()) {
            fail(line.line, error);
            break;
        }
    }
    // Catches a message refused after the last line had returned, which would otherwise let the
    // run pass.
    if (run.failure.empty()) {
        const std::string error = host.take_fault();
        if (!error.empty())
            fail(last, error);
    }
    run.passed = run.failure.empty();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    say(run.passed ? "scenario finished" : "scenario failed");
    return run;
}

}  // namespace pirk_host
