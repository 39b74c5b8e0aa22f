// The main thread's queue, its timers and the windows' dispatch, the same on
// every system. How the queue waits and what it watches while it waits
// (the shutdown signals, the system's own window messages) are the backend's,
// in its message_loop.cpp.
#include <algorithm>
#include <utility>

#include "platform/message_queue_state.h"
#include "platform/time.h"

namespace kelvo {

void DestroyWindow(WindowHandle window)
{
    if (window == nullptr || !window->alive) return;
    // Marks the window dead first, so a nested DestroyWindow from inside the procedure does
    // nothing and the destroy message is sent once.
    window->alive = false;
    window->procedure(window, kMessageDestroy, 0, 0);
}

bool IsWindowAlive(WindowHandle window)
{
    return window != nullptr && window->alive;
}

std::intptr_t DispatchWindowMessage(const Message& message)
{
    if (message.window == nullptr) return 0;
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

MessageQueue& MessageQueue::Main()
{
    // Built on the first call, which the language makes safe against several threads arriving
    // together.
    static MessageQueue queue;
    return queue;
}

void MessageQueue::Post(const Message& message)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->messages.push_back(message);
        // Sampled under the lock that guards the push, so a post either is seen by the waiter's
        // check or sees the waiter and wakes it.
        wake = state_->waiting;
    }
    if (wake) Wake();
}

void MessageQueue::PostQuit(int exitCode)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
        state_->quitCode = exitCode;
    }
    // Wakes without looking at the waiting flag; a wake with nobody waiting costs at most one
    // early return.
    Wake();
}

bool MessageQueue::Peek(Message* message)
{
    // Brings in sources and due timers first, without blocking, and takes no lock around the call
    // because PollSources locks the mutex itself.
    PollSources(0);
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->messages.empty()) return false;
    *message = state_->messages.front();
    state_->messages.pop_front();
    return true;
}

bool MessageQueue::Get(Message* message, int* exitCode)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->messages.empty()) {
                *message = state_->messages.front();
                state_->messages.pop_front();
                return true;
            }
            // Reached only with an empty queue, so messages posted before or after PostQuit are
            // delivered ahead of the quit result.
            if (state_->quit) {
                state_->quit = false;
                if (exitCode != nullptr) *exitCode = state_->quitCode;
                return false;
            }
            // From here on a post wakes the wait below, so none is missed.
            state_->waiting = true;
        }
        PollSources(-1);
    }
}

void MessageQueue::WaitForActivity(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->messages.empty() || state_->quit) return;
        state_->waiting = true;
    }
    // May return with nothing queued, for instance after a bare Wake, so callers have to check for
    // themselves.
    PollSources(timeoutMs);
}

void MessageQueue::PollSources(int timeoutMs)
{
    int wait = timeoutMs;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->timers.empty()) {
            std::uint64_t now = TickCountMs();
            std::uint64_t earliest = state_->timers.front().dueMs;
            for (const State::Timer& timer : state_->timers) earliest = std::min(earliest, timer.dueMs);
            int untilDue = earliest <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(earliest - now, 1u << 30));
            if (wait < 0 || untilDue < wait) wait = untilDue;
        }
    }
    WaitForSources(wait);
    std::function<void()> onSignal;
    std::function<void()> onReopen;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->waiting = false;
        TakeInSources();
        if (!state_->timers.empty()) {
            std::uint64_t now = TickCountMs();
            for (std::size_t i = 0; i < state_->timers.size();) {
                if (state_->timers[i].dueMs > now) {
                    ++i;
                    continue;
                }
                state_->messages.push_back({state_->timers[i].window, kMessageTimer, state_->timers[i].id, 0});
                state_->timers.erase(state_->timers.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (std::exchange(state_->shutdownRequested, false)) onSignal = state_->onSignal;
        if (std::exchange(state_->reopenRequested, false)) onReopen = state_->onReopen;
    }
    if (onReopen) onReopen();
    // The callback shuts the server down through this queue.
    if (onSignal) onSignal();
}

void MessageQueue::SetTimer(WindowHandle window, std::uintptr_t id, int dueInMs)
{
    // A negative delay counts as zero, which makes the timer due at the next poll.
    std::uint64_t due = TickCountMs() + static_cast<std::uint64_t>(dueInMs < 0 ? 0 : dueInMs);
    bool wake;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto found = std::find_if(state_->timers.begin(), state_->timers.end(),
                                  [&](const State::Timer& timer) { return timer.window == window && timer.id == id; });
        // Window and id together name a timer, so setting a pending one again moves its deadline
        // instead of adding a second.
        if (found != state_->timers.end())
            found->dueMs = due;
        else
            state_->timers.push_back({window, id, due});
        wake = state_->waiting;
    }
    // A wait already begun must learn of the earlier deadline.
    if (wake) Wake();
}

void MessageQueue::KillTimer(WindowHandle window, std::uintptr_t id)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Removes pending timers only; a timer message already in the queue is still delivered.
    std::erase_if(state_->timers, [&](const State::Timer& timer) { return timer.window == window && timer.id == id; });
}

}  // namespace kelvo
