#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo {
namespace {

constexpr std::uintptr_t kGuardTimer = 99;  // ends a Get that would otherwise wait for ever
constexpr int kGuardMs = 5000;

std::intptr_t Ignore(WindowHandle, unsigned, std::uintptr_t, std::intptr_t)
{
    return 0;
}

class MessageLoopTest : public ::testing::Test {
protected:
    void SetUp() override { window = CreateHiddenWindow("Test", "", Ignore); }
    void TearDown() override { ReleaseWindow(window); }

    // The next message, or the guard timer's when nothing came in time.
    Message Next()
    {
        queue.SetTimer(window, kGuardTimer, kGuardMs);
        Message message{};
        // EXPECT and not ASSERT, which can't be used in a function that returns a value. If Get
        // fails, the caller gets the zeroed message.
        EXPECT_TRUE(queue.Get(&message, nullptr));
        // Left running, the guard could turn up later as a message the test didn't ask for.
        queue.KillTimer(window, kGuardTimer);
        return message;
    }
    // True when nothing is pending within a short look.
    bool NothingPending()
    {
        Message message{};
        queue.WaitForActivity(50);
        return !queue.Peek(&message);
    }

    MessageQueue queue;
    WindowHandle window = nullptr;
};

TEST_F(MessageLoopTest, TimerFiresOnceAndCanBeMovedOrKilled)
{
    queue.SetTimer(window, 1, 20);
    queue.SetTimer(window, 2, 10000);
    // Had the move been ignored, the second Next would return the guard, 99, after 5000 ms, as
    // timer 2 would be due only at 10000.
    queue.SetTimer(window, 2, 30);  // moved earlier
    queue.SetTimer(window, 3, 10);
    // Due at 10 ms, timer 3 would come before timer 1 if it were still alive.
    queue.KillTimer(window, 3);
    Message first = Next();
    Message second = Next();
    EXPECT_EQ(first.message, kMessageTimer);
    EXPECT_EQ(first.wParam, 1u);
    EXPECT_EQ(second.message, kMessageTimer);
    EXPECT_EQ(second.wParam, 2u);
    // The look lasts 50 ms, long enough for a repeating 20 or 30 ms timer to show itself.
    EXPECT_TRUE(NothingPending());
}

TEST_F(MessageLoopTest, EveryPostFromAnotherThreadWakesTheWait)
{
    // A post that raced the wait's start would leave Get waiting for the
    // guard timer instead.
    constexpr int kPosts = 2000;
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) {
            // The running number travels in wParam, so the reader can check the order as well as
            // the count.
            queue.Post({window, kMessageUser, static_cast<std::uintptr_t>(i), 0});
            if (i % 7 == 0) std::this_thread::yield();
        }
    });
    int received = 0;
    while (received < kPosts) {
        Message message = Next();
        // Anything else is the guard timer, meaning a post went missing. Leaving the loop still
        // reaches the join, and the count below then fails.
        if (message.message != kMessageUser) break;
        EXPECT_EQ(message.wParam, static_cast<std::uintptr_t>(received));
        ++received;
    }
    poster.join();
    EXPECT_EQ(received, kPosts);
}

}  // namespace
}  // namespace kelvo
