#pragma once
// The main thread's window messages: a queue with post, blocking get,
// non-blocking peek and dispatch to a window procedure; accept notifications
// for a listening socket; the shutdown signals.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/sockets.h"

namespace kelvo {

inline constexpr unsigned WM_DESTROY = 2;
inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_RBUTTONDOWN = 516;
inline constexpr unsigned WM_LBUTTONDOWN = 513;
inline constexpr std::uint32_t FD_ACCEPT = 8;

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
WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProcedure procedure);
// Sends WM_DESTROY to the window's procedure at once, the first time only.
void DestroyWindow(WindowHandle window);
bool IsWindowAlive(WindowHandle window);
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

    void Post(const Message& message);
    void PostQuit(int exitCode);
    // Blocks until a message arrives; false for the quit message, whose code
    // goes to *exitCode.
    bool Get(Message* message, int* exitCode);
    // Takes one message without waiting; false when none is pending.
    bool Peek(Message* message);
    // Blocks until a message may be pending, Wake() was called, or timeoutMs
    // passed (< 0: no limit). Takes nothing off the queue.
    void WaitForActivity(int timeoutMs);
    void Wake();

    // While armed, a readable listening socket is delivered once as
    // {window, message, socket, FD_ACCEPT | error << 16} and disarmed until
    // the next accept on it re-arms it.
    int ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message);
    void RearmAcceptNotification(SocketHandle socket);
    void DisarmAcceptNotification();

    // SIGTERM, SIGINT and SIGHUP run onSignal on the main thread from inside
    // Get or Peek. Blocks those signals for the calling thread and every
    // thread it starts later.
    int WatchShutdownSignals(std::function<void()> onSignal);
    void StopWatchingSignals();

private:
    void PollSources(int timeoutMs);

    std::mutex mutex_;
    std::deque<Message> messages_;
    bool quit_ = false;
    int quitCode_ = 0;
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::function<void()> onSignal_;
    SocketHandle armedSocket_ = kInvalidSocket;
    bool armed_ = false;
    WindowHandle notifyWindow_ = nullptr;
    unsigned notifyMessage_ = 0;
};

std::intptr_t DispatchMessage(const Message& message);

}  // namespace kelvo
