#ifndef OLV_PIRK_TESTS_STOP_LINK_H
#define OLV_PIRK_TESTS_STOP_LINK_H

#include <cstdio>
#include <cstdlib>
#include <future>

#include "pirk_simulator_communication.h"
#include "test_host.h"

namespace pirk_test {

// disconnect() with a bound: a link that never stops ends the run with a
// message instead of hanging it.
inline void stop(pirk::PirkCommunication &link)
{
    auto done = std::async(std::launch::async, [&link] { link.disconnect(); });
    if (done.wait_for(wait_limit) != std::future_status::ready) {
        std::fprintf(stderr, "disconnect() did not return within %lld ms\n",
                     static_cast<long long>(wait_limit.count()));
        std::abort();
    }
    done.get();
}

// Stops a link when it goes out of scope, so that a failed assertion never
// leaves its threads running into objects that are gone.
struct StopOnExit {
    pirk::PirkCommunication &link;
    ~StopOnExit() { stop(link); }
};

}  // namespace pirk_test

#endif
