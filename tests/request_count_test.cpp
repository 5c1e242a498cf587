#include "request_count.h"

#include <gtest/gtest.h>

// The count that lets release wait for requests racing it, driven one step at
// a time on one thread: a wait is begun, then asked whether it could end.

namespace {

using pirk::RequestCount;

TEST(RequestCount, AWaitEndsWhenTheRequestsBeforeItHaveLeftWhateverBeganSince)
{
    RequestCount count;
    // Counted in shards of their own: the wait sums them.
    const unsigned int before = count.enter(3);
    const unsigned int wait = count.begin_wait();
    EXPECT_FALSE(count.drained(wait));
    // Begun during the wait: it reads the pointer the waiter cleared, so it
    // must not hold the wait up.
    const unsigned int during = count.enter(5);
    EXPECT_FALSE(count.drained(wait));
    count.leave(before);
    EXPECT_TRUE(count.drained(wait));

    // The next wait is for the request begun during the first.
    const unsigned int next = count.begin_wait();
    EXPECT_FALSE(count.drained(next));
    count.leave(during);
    EXPECT_TRUE(count.drained(next));
}

// A request reads the generation, is held up while a whole wait passes (one
// release), and counts itself after the next session has been published; it
// may then be inside that session, so the next release must wait for it. The
// generation's parity has come round by then: counted by what it first read,
// the request would sit in the counter that the second wait does not look at.
TEST(RequestCount, ARequestHeldUpAcrossAWholeWaitIsWaitedForByTheNext)
{
    RequestCount count;
    bool held_up = false;
    const unsigned int request = count.enter(0, [&] {
        if (held_up)
            return;
        held_up = true;
        // The first release waits here, between the request's read and its
        // count, and finds nothing to wait for.
        EXPECT_TRUE(count.drained(count.begin_wait()));
    });
    ASSERT_TRUE(held_up);

    const unsigned int second_release = count.begin_wait();
    EXPECT_FALSE(count.drained(second_release)) << "the second release would free the session under the request";
    count.leave(request);
    EXPECT_TRUE(count.drained(second_release));
}

}  // namespace
