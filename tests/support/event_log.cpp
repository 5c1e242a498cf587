#include "event_log.h"

namespace pirk_test {

void EventLog::add(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back({std::move(text), std::this_thread::get_id()});
    changed.notify_all();
}

bool EventLog::wait_for_count(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return log.size() >= count; });
}

bool EventLog::wait_until(const std::function<bool(const std::vector<std::string> &)> &predicate,
                          std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        std::vector<std::string> texts;
        for (const Event &event : log)
            texts.push_back(event.text);
        return predicate(texts);
    });
}

std::vector<std::string> EventLog::texts()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> texts;
    for (const Event &event : log)
        texts.push_back(event.text);
    return texts;
}

std::vector<EventLog::Event> EventLog::events()
{
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

}  // namespace pirk_test
