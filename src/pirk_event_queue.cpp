#include "pirk_event_queue.h"

#include <cstddef>
#include <utility>

namespace pirk {

bool EventQueue::push_frame(const void *data, unsigned int size)
{
    const std::size_t cost = size + event_cost;
    std::unique_lock<std::mutex> lock(mutex);
    if (!closed && !events.empty() && bytes + cost > budget) {
        ++waits;
        room.wait(lock, [&] { return closed || events.empty() || bytes + cost <= budget; });
    }
    if (closed)
        return false;
    QueuedEvent event;
    event.kind = QueuedEvent::FRAME;
    event.frame.assign(static_cast<const char *>(data), size);
    events.push_back(std::move(event));
    bytes += cost;
    count.store(events.size(), std::memory_order_release);
    return true;
}

bool EventQueue::merge_event(QueuedEvent::Kind kind, Error error)
{
    // The connection events queued after the last frame, newest first. Only
    // they can merge: an event never moves across a frame.
    std::size_t newest_change = events.size();  // the last up or lost
    std::size_t older_change = events.size();   // the one before it
    for (std::size_t i = events.size(); i-- > 0;) {
        const QueuedEvent &queued = events[i];
        if (queued.kind == QueuedEvent::FRAME)
            break;
        if (queued.kind == QueuedEvent::CONNECT_FAILED) {
            if (kind == QueuedEvent::CONNECT_FAILED && queued.error == error)
                return true;  // the game hears of it once
            continue;
        }
        if (newest_change == events.size())
            newest_change = i;
        else if (older_change == events.size())
            older_change = i;
    }
    if (kind == QueuedEvent::CONNECT_FAILED || older_change == events.size())
        return false;
    // Lost, up, lost becomes lost; up, lost, up becomes up. The game still
    // hears that the connection went down and how it stands now, and the
    // connection that came and went in between is forgotten.
    if (events[older_change].kind != kind || events[newest_change].kind == kind)
        return false;
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(newest_change));
    bytes -= event_cost;
    return true;
}

void EventQueue::push_event(QueuedEvent::Kind kind, Error error)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closed)
        return;
    if (merge_event(kind, error)) {
        count.store(events.size(), std::memory_order_release);
        return;
    }
    QueuedEvent event;
    event.kind = kind;
    event.error = error;
    events.push_back(std::move(event));
    bytes += event_cost;
    count.store(events.size(), std::memory_order_release);
}

bool EventQueue::pop(QueuedEvent &event)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty())
            return false;
        event = std::move(events.front());
        events.pop_front();
        bytes -= event.kind == QueuedEvent::FRAME ? event.frame.size() + event_cost : event_cost;
        count.store(events.size(), std::memory_order_release);
    }
    room.notify_one();
    return true;
}

void EventQueue::close()
{
    std::deque<QueuedEvent> discarded;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        discarded.swap(events);
        bytes = 0;
        count.store(0, std::memory_order_release);
    }
    room.notify_all();
}

std::size_t EventQueue::charged_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

std::size_t EventQueue::reader_waits() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return waits;
}

}  // namespace pirk
