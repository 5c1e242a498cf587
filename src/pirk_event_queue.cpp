#include "pirk_event_queue.h"

#include <utility>

namespace pirk {

bool EventQueue::push_frame(const void *data, unsigned int size)
{
    const std::size_t cost = size + event_cost;
    MutexLock lock(mutex);
    if (!closed && !events.empty() && bytes + cost > budget) {
        ++waits;
        while (!closed && !events.empty() && bytes + cost > budget)
            room.wait(lock);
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

void EventQueue::push_event(QueuedEvent::Kind kind, Error error)
{
    MutexLock lock(mutex);
    if (closed)
        return;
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
        MutexLock lock(mutex);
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
        MutexLock lock(mutex);
        closed = true;
        discarded.swap(events);
        bytes = 0;
        count.store(0, std::memory_order_release);
    }
    room.notify_all();
}

std::size_t EventQueue::charged_bytes() const
{
    MutexLock lock(mutex);
    return bytes;
}

std::size_t EventQueue::reader_waits() const
{
    MutexLock lock(mutex);
    return waits;
}

}  // namespace pirk
