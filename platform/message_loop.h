#pragma once
// The main thread's window messages: a queue with post, blocking get,
// non-blocking peek and dispatch to a window procedure; timers; the shutdown
// signals. One wait of the system serves them all. Sockets are not watched
// here: the workers wait on them themselves (readiness_set.h).
#include <cstdint>
#include <functional>
#include <memory>

namespace kelvo {

// The message numbers are those of Windows, under names of our own
// (<windows.h> makes its names macros).
inline constexpr unsigned kMessageDestroy = 2;
inline constexpr unsigned kMessageQuit = 0x0012;
inline constexpr unsigned kMessageTimer = 0x0113;
inline constexpr unsigned kMessageUser = 0x0400;
inline constexpr unsigned kMessageRightButtonDown = 516;
inline constexpr unsigned kMessageLeftButtonDown = 513;

struct WindowRecord;
using WindowHandle = WindowRecord*;
using WindowProcedure = std::intptr_t (*)(WindowHandle window, unsigned message, std::uintptr_t wParam,
                                          std::intptr_t lParam);

struct Message {
    WindowHandle window;
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Creates a hidden window whose messages go to procedure. Returns null when
// the class name is empty or the procedure missing.
[[nodiscard]] WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProcedure procedure);
// Sends kMessageDestroy to the window's procedure at once, the first time only.
void DestroyWindow(WindowHandle window);
[[nodiscard]] bool IsWindowAlive(WindowHandle window);
// Frees the record; call after the loop has ended.
void ReleaseWindow(WindowHandle window);

class MessageQueue {
public:
    MessageQueue();
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // The queue of the process's main thread.
    static MessageQueue& Main();

    // Any thread may post; the message is kept until taken.
    void Post(const Message& message);
    void PostQuit(int exitCode);
    // Blocks until a message arrives; false for the quit message, whose code
    // goes to *exitCode.
    [[nodiscard]] bool Get(Message* message, int* exitCode);
    // Takes one message without waiting; false when none is pending.
    [[nodiscard]] bool Peek(Message* message);
    // Blocks until a message may be pending, Wake() was called, or timeoutMs
    // passed (< 0: no limit). Takes nothing off the queue.
    void WaitForActivity(int timeoutMs);
    void Wake();

    // Posts {window, kMessageTimer, id, 0} once, dueInMs from now; setting the
    // same window and id again moves it.
    void SetTimer(WindowHandle window, std::uintptr_t id, int dueInMs);
    void KillTimer(WindowHandle window, std::uintptr_t id);

    // The system's requests to end the process (SIGTERM, SIGINT and SIGHUP on
    // POSIX) run onSignal on the main thread from inside Get or Peek. On POSIX
    // it blocks those signals for the calling thread and every thread it
    // starts later.
    [[nodiscard]] int WatchShutdownSignals(std::function<void()> onSignal);
    // The system's request to reopen files that rotation moved away (SIGUSR1
    // on POSIX) runs onReopen on the main thread from inside Get or Peek; the
    // process goes on. Blocks the signal as WatchShutdownSignals does. -1 on a
    // system without such a request (Windows).
    [[nodiscard]] int WatchReopenSignal(std::function<void()> onReopen);
    // Ends the watch of both kinds of signal.
    void StopWatchingSignals();

private:
    // The queue itself, the same on every system: its messages, the quit
    // request, the timers (message_queue_state.h).
    struct State;
    // What the backend adds: its wait and the sources it watches.
    struct Backend;

    // Waits up to timeoutMs (< 0: no limit), or until the next timer is due,
    // for the backend's sources; then queues what they reported and the
    // timers that are due, and runs the shutdown callback when one was asked.
    void PollSources(int timeoutMs);
    // The backend's part of a poll. WaitForSources blocks without the mutex;
    // TakeInSources runs with it held and turns what the wait found into
    // messages.
    void WaitForSources(int timeoutMs);
    void TakeInSources();

    std::unique_ptr<State> state_;
    std::unique_ptr<Backend> backend_;
};

[[nodiscard]] std::intptr_t DispatchWindowMessage(const Message& message);

}  // namespace kelvo
