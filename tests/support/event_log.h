#ifndef OLV_PIRK_TESTS_EVENT_LOG_H
#define OLV_PIRK_TESTS_EVENT_LOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace pirk_test {

// Records callbacks as text, with the thread each ran on, so that a test can
// wait for a number of them and then check the whole sequence.
class EventLog {
public:
    struct Event {
        std::string text;
        std::thread::id thread;
    };

    void add(std::string text);
    // Waits until at least `count` events are recorded.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = wait_limit);
    // Waits until the predicate holds over the texts recorded so far.
    bool wait_until(const std::function<bool(const std::vector<std::string> &)> &predicate,
                    std::chrono::milliseconds timeout = wait_limit);
    std::vector<std::string> texts();
    std::vector<Event> events();
    void clear();

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> log;  // guarded by mutex
};

}  // namespace pirk_test

#endif
