#ifndef OLV_PIRK_PIRK_EVENT_QUEUE_H
#define OLV_PIRK_PIRK_EVENT_QUEUE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "pirk_error.h"

namespace pirk {

// What a queued session has yet to handle on the game's thread: the frames
// the reader received and the connection events of the connect thread, in
// the order they happened.
struct QueuedEvent {
    enum Kind { FRAME, CONNECTION_UP, CONNECTION_LOST, CONNECT_FAILED };
    Kind kind = FRAME;
    std::string frame;        // FRAME: the payload, copied
    Error error = ERROR_NONE;  // CONNECT_FAILED: the result of the "connect"
};

// A bounded queue with two producers, the reader (frames, may wait) and the
// connect thread (connection events, never waits), and one consumer (the
// pump). Frames count against a byte budget: past it the reader waits, so it
// stops reading and the host's further frames wait in the socket, held back
// by TCP's flow control; nothing is dropped. Connection events never wait:
// the connect thread must not block on the game. Instead the events queued
// after the last frame are merged, so that a host that comes and goes while
// the game does not pump cannot make them grow: such a run holds at most
// one lost and one up event (lost, up, lost becomes lost; up, lost, up
// becomes up) and each failed "connect" result once. The game still hears
// that the connection went down, and how it stands now; no event moves
// across a frame, so the order with the frames stays as it happened.
// Its mutex is taken under the link's callback mutex and under nothing else
// (src/LOCKING.md).
class EventQueue {
public:
    explicit EventQueue(std::size_t budget) : budget(budget) {}

    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    // Copies the frame in, waiting while the budget is spent. A frame is
    // always taken into an empty queue, whatever its size. False, with
    // nothing queued, once the queue is closed, also when close() ends the
    // wait.
    bool push_frame(const void *data, unsigned int size);
    // Queues a connection event at once, merged with those queued after the
    // last frame (see above); dropped once the queue is closed.
    void push_event(QueuedEvent::Kind kind, Error error = ERROR_NONE);
    // Takes the oldest event; false when there is none.
    bool pop(QueuedEvent &event);

    // Discards everything queued and refuses what comes later; wakes a
    // reader that waits for room. Cannot be undone.
    void close();

    // One atomic load: whether anything is queued.
    bool empty() const { return count.load(std::memory_order_acquire) == 0; }
    std::size_t size() const { return count.load(std::memory_order_acquire); }

    // What tests watch: the bytes charged to the budget, and how often the
    // reader had to wait for room.
    std::size_t charged_bytes() const;
    std::size_t reader_waits() const;

private:
    // Each event also costs its bookkeeping, so that a flood of tiny frames
    // is bounded as well.
    static constexpr std::size_t event_cost = 64;

    // Folds the event into those queued after the last frame: true when it
    // needs no entry of its own. Called under mutex.
    bool merge_event(QueuedEvent::Kind kind, Error error);

    const std::size_t budget;
    mutable std::mutex mutex;
    std::condition_variable room;
    std::deque<QueuedEvent> events;  // guarded by mutex
    std::size_t bytes = 0;           // guarded by mutex
    std::size_t waits = 0;           // guarded by mutex
    bool closed = false;             // guarded by mutex
    std::atomic<std::size_t> count{0};
};

}  // namespace pirk

#endif
