#pragma once
// Internal to the message loop: what a queue keeps the same way on every
// system. The backend adds its wait and its sources (MessageQueue::Backend)
// and turns what they report into messages under the same mutex.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/message_loop.h"

namespace kelvo {

struct WindowRecord {
    WindowProcedure procedure;
    bool alive;
    // The system's own window behind it, where the backend makes one.
    void* systemWindow;
};

struct MessageQueue::State {
    struct Timer {
        WindowHandle window;
        std::uintptr_t id;
        std::uint64_t dueMs;
    };

    // Guards everything here and the backend's sources.
    std::mutex mutex;
    std::deque<Message> messages;
    bool quit = false;
    int quitCode = 0;
    // Set while the main thread is in (or about to enter) its wait: only then
    // does a post need to wake it.
    bool waiting = false;
    std::vector<Timer> timers;
    // Set by the backend's intake when the system asked the process to end;
    // onSignal then runs once the mutex is released.
    bool shutdownRequested = false;
    std::function<void()> onSignal;
    // The same for the request to reopen files; onReopen runs first.
    bool reopenRequested = false;
    std::function<void()> onReopen;
};

}  // namespace kelvo
