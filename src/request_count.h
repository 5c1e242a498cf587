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
// A request counts in one of two sets of counters, picked by the parity of a
// generation that every wait moves on first; requests that begin during a
// wait count in the other set and cannot keep it from ending. The parity
// comes round again, so a request that read the generation and was then held
// up until a wait had passed could count in the set of a later wait that has
// already looked the other way. It therefore reads the generation again after
// it counted itself and, when it moved, takes the count back and counts
// again. Everything is sequentially consistent, like the session pointers it
// pairs with: a request whose second read still sees its generation counted
// itself before any later wait moved it on, and that wait sees the count; a
// request counted afterwards reads the pointer the waiter cleared first.
//
// Each set is split in shards, one cache line each, so that threads sending
// at the same time do not pass one line back and forth; a request counts in
// the shard its caller names, and a wait sums the shards of its set (each
// counter on its own is either seen by the waiter or sees the cleared
// pointer).
class RequestCount {
public:
    static constexpr unsigned int shards = 8;

    // Counts one request in `shard` (below `shards`) and returns what leave()
    // takes. `between` runs after each read of the generation and before the
    // count: tests hold a request up there.
    template <typename Between>
    unsigned int enter(unsigned int shard, Between &&between)
    {
        for (;;) {
            const unsigned int seen = generation.load();
            between();
            const unsigned int slot = (seen & 1u) | (shard << 1);
            counter(slot).fetch_add(1);
            if (generation.load() == seen)
                return slot;
            counter(slot).fetch_sub(1);
        }
    }
    unsigned int enter(unsigned int shard)
    {
        return enter(shard, [] {});
    }
    void leave(unsigned int slot) { counter(slot).fetch_sub(1); }

    // A wait in two steps, for tests: begin_wait() moves the generation on and
    // names the set of the requests counted before it, which drained() then
    // tells empty.
    unsigned int begin_wait() { return generation.fetch_add(1) & 1u; }
    bool drained(unsigned int set) const
    {
        std::uint64_t in_flight = 0;
        for (const Counter &shard : counters[set])
            in_flight += shard.count.load();
        return in_flight == 0;
    }
    // Returns once every request counted before the call has left.
    void wait()
    {
        const unsigned int set = begin_wait();
        while (!drained(set))
            std::this_thread::yield();
    }

private:
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> count{0};
    };

    std::atomic<std::uint64_t> &counter(unsigned int slot) { return counters[slot & 1u][slot >> 1].count; }

    alignas(64) std::atomic<unsigned int> generation{0};
    Counter counters[2][shards];
};

}  // namespace pirk

#endif
