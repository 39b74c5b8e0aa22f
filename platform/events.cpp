#include "platform/events.h"

#include <chrono>

#include "platform/time.h"

namespace kelvo {

Event::Event(EventReset reset, bool initiallySet) : reset_(reset), set_(initiallySet) {}

void Event::Set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool Event::IsSet() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

bool Event::Wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs < 0) {
        changed_.wait(lock, [this] { return set_; });
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; })) {
        return false;
    }
    if (reset_ == EventReset::kAuto) set_ = false;
    return true;
}

int FirstSetEvent(Event* const* events, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (events[i]->IsSet()) return static_cast<int>(i);
    return -1;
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
