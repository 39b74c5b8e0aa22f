// A thread's own objects: made at their first use on each thread, destroyed
// as a thread StartThread started ends, before JoinThread returns.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace kelvo {
namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted {
    Counted() { ++made; }
    ~Counted() { ++destroyed; }
    std::string text;
};

struct OtherTag;

TEST(ThreadOwned, EachThreadHasItsOwnUntilItEnds)
{
    made = 0;
    destroyed = 0;
    Counted* ours = &ThreadOwned<Counted>();
    EXPECT_EQ(&ThreadOwned<Counted>(), ours);
    const Counted* seen[3] = {};
    ThreadHandle thread = nullptr;
    ASSERT_EQ(StartThread(
                  [&seen] {
                      seen[0] = &ThreadOwned<Counted>();
                      seen[1] = &ThreadOwned<Counted>();
                      seen[2] = &ThreadOwned<Counted, OtherTag>();
                      ThreadOwned<Counted>().text.assign(100, 'x');
                  },
                  0, &thread),
              0);
    JoinThread(thread);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_NE(seen[0], ours);
    // The thread's two are gone; this thread's own stays.
    EXPECT_EQ(made.load(), 3);
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(&ThreadOwned<Counted>(), ours);
}

}  // namespace
}  // namespace kelvo
