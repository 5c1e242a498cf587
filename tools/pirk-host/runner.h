#ifndef PIRK_HOST_RUNNER_H
#define PIRK_HOST_RUNNER_H

#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "host.h"

namespace pirk_host {

// How one scenario file ended.
struct ScenarioRun {
    bool passed = false;
    int line = 0;          // the line that failed, 0 when it passed
    std::string failure;   // "file:line: what went wrong", empty when it passed
    double seconds = 0;    // how long it ran
};

// Plays a parsed and checked scenario on `host`, line by line, printing each
// as "scenario <n>: <line>" through `say`. The first command that fails (a
// check that does not match, a wait that runs out, a send without a game, a
// message of the game that the host refused) ends it, and so does
// `interrupted` when it answers true before a line.
ScenarioRun run_scenario(Host &host, const std::string &path,
                         const std::vector<ScenarioLine> &lines,
                         const std::function<void(const std::string &)> &say,
                         const std::function<bool()> &interrupted = nullptr);

}  // namespace pirk_host

#endif
