#pragma once
// Auto- and manual-reset events over a mutex and a condition variable. The
// state itself is atomic: a test, a set with nobody waiting and a wait that
// finds the event set take no lock and make no system call.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kelvo {

enum class EventReset { kAuto, kManual };

class Event {
public:
    Event(EventReset reset, bool initiallySet);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Tests without waiting; an auto-reset event is not consumed.
    [[nodiscard]] bool IsSet() const;
    // Waits until set (timeoutMs < 0: no limit); an auto-reset event is
    // consumed by the wait that takes it. True when it was set.
    [[nodiscard]] bool Wait(int timeoutMs = -1);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Consumes the state as a wait that returns true does.
    bool Take();

    EventReset reset_;
    std::atomic<bool> set_;
    // Threads inside the locked part of Wait; a set with none skips the lock.
    std::atomic<int> waiters_{0};
};

// Waits until all are set or timeoutMs passed; true when all were set.
[[nodiscard]] bool WaitForAllEvents(Event* const* events, std::size_t count, int timeoutMs);

}  // namespace kelvo
