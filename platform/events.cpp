#include "platform/events.h"

#include <chrono>

#include "platform/time.h"

namespace kelvo {

Event::Event(EventReset reset, bool initiallySet) : reset_(reset), set_(initiallySet) {}

bool Event::Take()
{
    if (reset_ == EventReset::kManual) return set_.load();
    bool expected = true;
    return set_.compare_exchange_strong(expected, false);
}

void Event::Set()
{
    set_.store(true);
    // A waiter counts itself before it tests the state, and a set stores the
    // state before it reads the count (both sequentially consistent): either
    // the waiter sees the state, or this sees the waiter. Taking the lock
    // before the notification means the waiter is then inside its wait.
    if (waiters_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

void Event::Reset()
{
    set_.store(false);
}

bool Event::IsSet() const
{
    return set_.load();
}

bool Event::Wait(int timeoutMs)
{
    if (Take()) return true;
    if (timeoutMs == 0) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    waiters_.fetch_add(1);
    bool taken = true;
    if (timeoutMs < 0)
        changed_.wait(lock, [this] { return Take(); });
    else
        taken = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return Take(); });
    waiters_.fetch_sub(1);
    return taken;
}

bool WaitForAllEvents(Event* const* events, std::size_t count, int timeoutMs)
{
    std::uint64_t deadline = TickCountMs() + static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t now = TickCountMs();
        int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
        if (!events[i]->IsSet() && !events[i]->Wait(remaining)) return false;
        // A manual-reset event stays set after the wait; an auto-reset one is put back.
        events[i]->Set();
    }
    return true;
}

}  // namespace kelvo
