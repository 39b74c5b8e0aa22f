/*
 * Checks what a wait on an Event sees and takes: first on one thread with zero and short timeouts,
 * then with a worker that trades sets with the main thread, then with three waiters on a single
 * set. The waits are bounded, so a lost wake-up can't block for ever.
 */
#include "platform/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

constexpr int kLongWaitMs = 5000;  // a bound for waits that must end at once

TEST(EventTest, AnAutoEventIsTakenByOneWaitAndAManualOneStays)
{
    struct Case {
        EventReset reset;
        bool setAfterOneWait;
    };
    for (const Case& c : {Case{EventReset::kAuto, false}, Case{EventReset::kManual, true}}) {
        Event event(c.reset, false);
        EXPECT_FALSE(event.IsSet());
        EXPECT_FALSE(event.Wait(0));
        EXPECT_FALSE(event.Wait(5));
        event.Set();
        EXPECT_TRUE(event.IsSet());
        EXPECT_TRUE(event.Wait(0));
        // The wait just before took the auto event's set, so this look and the next wait expect
        // false; the manual event stays set until Reset.
        EXPECT_EQ(event.IsSet(), c.setAfterOneWait);
        EXPECT_EQ(event.Wait(0), c.setAfterOneWait);
        event.Reset();
        EXPECT_FALSE(event.IsSet());
    }
}

// Sets that race waits that are just going to sleep: each set wakes its
// waiter, and each auto-reset set is taken exactly once.
TEST(EventTest, EverySetReachesAWaiterThatIsGoingToSleep)
{
    constexpr int kRounds = 5000;
    Event job(EventReset::kAuto, false);
    Event done(EventReset::kAuto, false);
    std::atomic<int> taken{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!job.Wait(kLongWaitMs)) return;
            taken.fetch_add(1);
            done.Set();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        job.Set();
        // Waiting for done before the next round keeps two sets of job from merging into one,
        // which would leave taken short of kRounds.
        ASSERT_TRUE(done.Wait(kLongWaitMs)) << "round " << i;
    }
    worker.join();
    EXPECT_EQ(taken.load(), kRounds);
    EXPECT_FALSE(job.IsSet());
}

TEST(EventTest, OneAutoSetReleasesOneOfSeveralWaiters)
{
    Event event(EventReset::kAuto, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // A set stays until a wait takes it, so a thread that starts late can still be the one
            // released. The other two run out their 300 ms.
            if (event.Wait(300)) released.fetch_add(1);
        });
    event.Set();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace kelvo
