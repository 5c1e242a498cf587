#ifndef OLV_PIRK_REQUEST_COUNT_H
#define OLV_PIRK_REQUEST_COUNT_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace pirk {

// Counts the requests of the game under way, so that whoever frees a session
// can wait for those that may still be inside it (see
// PirkSession::RequestScope). No lock: an atomic increment and decrement per
// request, and one more load.
//
// A request counts in one of two counters, picked by the parity of a
// generation that every wait moves on first; requests that begin during a
// wait count in the other counter and cannot keep it from ending. The parity
// comes round again, so a request that read the generation and was then held
// up until a wait had passed could count in the counter of a later wait that
// has already looked the other way. It therefore reads the generation again
// after it counted itself and, when it moved, takes the count back and
// counts again. Everything is sequentially consistent, like the session
// pointers it pairs with: a request whose second read still sees its
// generation counted itself before any later wait moved it on, and that wait
// sees the count; a request counted afterwards reads the pointer the waiter
// cleared first.
class RequestCount {
public:
    // Counts one request and returns what leave() takes. `between` runs after
    // each read of the generation and before the count: tests hold a request
    // up there.
    template <typename Between>
    unsigned int enter(Between &&between)
    {
        for (;;) {
            const unsigned int seen = generation.load();
            between();
            const unsigned int slot = seen & 1u;
            in_flight[slot].fetch_add(1);
            if (generation.load() == seen)
                return slot;
            in_flight[slot].fetch_sub(1);
        }
    }
    unsigned int enter()
    {
        return enter([] {});
    }
    void leave(unsigned int slot) { in_flight[slot].fetch_sub(1); }

    // A wait in two steps, for tests: begin_wait() moves the generation on and
    // names the counter of the requests counted before it, which drained()
    // then tells empty.
    unsigned int begin_wait() { return generation.fetch_add(1) & 1u; }
    bool drained(unsigned int slot) const { return in_flight[slot].load() == 0; }
    // Returns once every request counted before the call has left.
    void wait()
    {
        const unsigned int slot = begin_wait();
        while (!drained(slot))
            std::this_thread::yield();
    }

private:
    std::atomic<unsigned int> generation{0};
    std::atomic<std::uint64_t> in_flight[2] = {{0}, {0}};
};

}  // namespace pirk

#endif
