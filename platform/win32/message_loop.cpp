// The main thread's messages on Win32. Each hidden window is a real
// message-only window, so Winsock (WSAAsyncSelect) and the notification icon
// can post to it; what the system posts is taken into our queue by the
// window's procedure while the queue waits, and handed out by Get and Peek in
// order with what the program posted itself.
#include "platform/message_loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/time.h"

#include "platform/win32/windows_api.h"
#include "platform/win32/hidden_window.h"

namespace kelvo {

struct WindowRecord {
    HWND handle;
    WindowProcedure procedure;
    bool alive;
};

namespace {

std::atomic<HWND> lastWindow{nullptr};
std::atomic<bool> shutdownRequested{false};
std::atomic<MessageQueue*> signalQueue{nullptr};

// What the system posted to our windows (Winsock, the icon), taken in by the
// window procedure on the main thread and sorted by the queue's next poll.
std::vector<Message> systemNotifications;

// A parked connection's notification: one delivery per selection. Kept once
// disarmed, so that what Winsock posted before the cancel is recognised and
// dropped; a socket number the system reuses takes the entry over.
struct ConnectionWatch {
    WindowHandle window;
    unsigned message;
    bool armed;
};
std::map<std::pair<const MessageQueue*, SocketHandle>, ConnectionWatch> connectionWatches;
std::set<std::pair<const MessageQueue*, unsigned>> connectionMessages;

bool HasBytesWaiting(SocketHandle socket)
{
    u_long waiting = 0;
    return ioctlsocket(SocketOf(socket), FIONREAD, &waiting) == 0 && waiting > 0;
}

LRESULT CALLBACK HiddenWindowProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return TRUE;
    }
    auto* record = reinterpret_cast<WindowRecord*>(GetWindowLongPtrA(handle, GWLP_USERDATA));
    // Notifications (sockets, the icon) come as the program's own message
    // numbers: they join the queue at its next poll. kMessageDestroy is delivered
    // by DestroyWindow.
    if (record != nullptr && message >= WM_USER && message < 0xC000) {
        systemNotifications.push_back(
            {record, message, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam)});
        MessageQueue::Main().Wake();
        return 0;
    }
    return DefWindowProcA(handle, message, wParam, lParam);
}

// Ctrl+C, Ctrl+Break and closing the console act as "Shutdown": the queue's
// owner is woken and runs the callback on its own thread.
BOOL WINAPI OnConsoleControl(DWORD)
{
    shutdownRequested = true;
    MessageQueue* queue = signalQueue.load();
    if (queue != nullptr) queue->Wake();
    return TRUE;
}

}  // namespace

HWND CurrentHiddenWindow()
{
    return lastWindow.load();
}

WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProcedure procedure)
{
    if (className == nullptr || className[0] == '\0' || procedure == nullptr) return nullptr;
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = HiddenWindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className;
    // A second window of the same class finds it registered already.
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    auto* record = new WindowRecord{nullptr, procedure, true};
    HWND handle = CreateWindowExA(0, className, title != nullptr ? title : "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, record);
    if (handle == nullptr) {
        delete record;
        return nullptr;
    }
    record->handle = handle;
    lastWindow = handle;
    return record;
}

void DestroyWindow(WindowHandle window)
{
    if (window == nullptr || !window->alive) return;
    window->alive = false;
    window->procedure(window, kMessageDestroy, 0, 0);
}

bool IsWindowAlive(WindowHandle window)
{
    return window != nullptr && window->alive;
}

void ReleaseWindow(WindowHandle window)
{
    if (window == nullptr) return;
    if (window->handle != nullptr) {
        SetWindowLongPtrA(window->handle, GWLP_USERDATA, 0);
        HWND expected = window->handle;
        lastWindow.compare_exchange_strong(expected, nullptr);
        ::DestroyWindow(window->handle);
    }
    delete window;
}

std::intptr_t DispatchWindowMessage(const Message& message)
{
    if (message.window == nullptr) return 0;
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

struct MessageQueue::State {
    struct Timer {
        WindowHandle window;
        std::uintptr_t id;
        std::uint64_t dueMs;
    };

    std::mutex mutex_;
    std::deque<Message> messages_;
    bool quit_ = false;
    int quitCode_ = 0;
    // The queue's auto-reset wake event.
    HANDLE wake_ = nullptr;
    // True while this queue watches the console's control events.
    bool watchingSignals_ = false;
    std::function<void()> onSignal_;
    SocketHandle armedSocket_ = kInvalidSocket;
    bool armed_ = false;
    bool held_ = false;
    WindowHandle notifyWindow_ = nullptr;
    unsigned notifyMessage_ = 0;
    std::vector<Timer> timers_;
};

MessageQueue::MessageQueue() : state_(std::make_unique<State>())
{
    state_->wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

MessageQueue::~MessageQueue()
{
    StopWatchingSignals();
    if (state_->wake_ != nullptr) CloseHandle(state_->wake_);
}

MessageQueue& MessageQueue::Main()
{
    static MessageQueue queue;
    return queue;
}

void MessageQueue::Post(const Message& message)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        state_->messages_.push_back(message);
    }
    Wake();
}

void MessageQueue::PostQuit(int exitCode)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        state_->quit_ = true;
        state_->quitCode_ = exitCode;
    }
    Wake();
}

void MessageQueue::Wake()
{
    SetEvent(state_->wake_);
}

bool MessageQueue::Peek(Message* message)
{
    PollSources(0);
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (state_->messages_.empty()) return false;
    *message = state_->messages_.front();
    state_->messages_.pop_front();
    return true;
}

bool MessageQueue::Get(Message* message, int* exitCode)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex_);
            if (!state_->messages_.empty()) {
                *message = state_->messages_.front();
                state_->messages_.pop_front();
                return true;
            }
            if (state_->quit_) {
                state_->quit_ = false;
                if (exitCode != nullptr) *exitCode = state_->quitCode_;
                return false;
            }
        }
        PollSources(-1);
    }
}

void MessageQueue::WaitForActivity(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        if (!state_->messages_.empty() || state_->quit_) return;
    }
    PollSources(timeoutMs);
}

// Waits for the wake event, a system message for this thread's windows or
// the next timer, then takes in every system message pending, posts the
// timers that are due and runs the shutdown callback when a console control
// event came.
void MessageQueue::PollSources(int timeoutMs)
{
    int wait = timeoutMs;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        if (!state_->timers_.empty()) {
            std::uint64_t now = TickCountMs();
            std::uint64_t earliest = state_->timers_.front().dueMs;
            for (const State::Timer& timer : state_->timers_) earliest = std::min(earliest, timer.dueMs);
            int untilDue = earliest <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(earliest - now, 1u << 30));
            if (wait < 0 || untilDue < wait) wait = untilDue;
        }
    }
    // The windows' notifications belong to the main queue. What a nested
    // loop (a menu, a message box) took in is sorted at once.
    const bool main = this == &Main();
    if (main && !systemNotifications.empty()) wait = 0;
    HANDLE wake = state_->wake_;
    MsgWaitForMultipleObjectsEx(1, &wake, wait < 0 ? INFINITE : static_cast<DWORD>(wait), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG system{};
    while (PeekMessageA(&system, nullptr, 0, 0, PM_REMOVE)) {
        if (system.message == WM_QUIT) {
            PostQuit(static_cast<int>(system.wParam));
            continue;
        }
        TranslateMessage(&system);
        ::DispatchMessageA(&system);
    }
    std::vector<Message> arrived;
    if (main) arrived.swap(systemNotifications);
    std::vector<std::pair<SocketHandle, HWND>> toQuiet;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        for (const Message& notification : arrived) {
            SocketHandle socket = SocketHandleOf(static_cast<SOCKET>(notification.wParam));
            if (notification.message == state_->notifyMessage_ && state_->notifyWindow_ != nullptr && socket == state_->armedSocket_) {
                // Posted before a hold took effect: the connection waits.
                if (state_->held_) continue;
                state_->messages_.push_back(notification);
                continue;
            }
            auto watch = connectionWatches.find({this, socket});
            if (watch == connectionWatches.end() || watch->second.message != notification.message) {
                // Late word of a connection no longer watched means nothing.
                if (connectionMessages.count({this, notification.message}) == 0) state_->messages_.push_back(notification);
                continue;
            }
            if (!watch->second.armed) continue;
            watch->second.armed = false;
            toQuiet.push_back({socket, watch->second.window->handle});
            // A hang-up with bytes left to read is delivered as bytes first.
            std::uint32_t event = WSAGETSELECTEVENT(notification.lParam);
            std::uint32_t error = WSAGETSELECTERROR(notification.lParam);
            std::uint32_t delivered = (event & FD_READ) || HasBytesWaiting(socket) ? kSocketEventRead : kSocketEventClose;
            state_->messages_.push_back({watch->second.window, watch->second.message, notification.wParam,
                                 static_cast<std::intptr_t>(delivered | (error << 16))});
        }
        if (!state_->timers_.empty()) {
            std::uint64_t now = TickCountMs();
            for (std::size_t i = 0; i < state_->timers_.size();) {
                if (state_->timers_[i].dueMs > now) {
                    ++i;
                    continue;
                }
                state_->messages_.push_back({state_->timers_[i].window, kMessageTimer, state_->timers_[i].id, 0});
                state_->timers_.erase(state_->timers_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // One delivery per selection: Winsock would post again after each read.
    for (const auto& [socket, window] : toQuiet) WSAAsyncSelect(SocketOf(socket), window, 0, 0);
    if (state_->watchingSignals_ && shutdownRequested.exchange(false) && state_->onSignal_) state_->onSignal_();
}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr || window->handle == nullptr) return -1;
    // Makes the socket non-blocking too; Winsock disarms after each FD_ACCEPT
    // until the next accept, exactly the contract.
    if (WSAAsyncSelect(SocketOf(socket), window->handle, message, FD_ACCEPT) != 0) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex_);
    state_->armedSocket_ = socket;
    state_->notifyWindow_ = window;
    state_->notifyMessage_ = message;
    state_->armed_ = true;
    state_->held_ = false;
    return 0;
}

void MessageQueue::RearmAcceptNotification(SocketHandle)
{
    // Winsock re-enables FD_ACCEPT itself when the socket is accepted from.
}

void MessageQueue::HoldAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (socket != state_->armedSocket_ || state_->notifyWindow_ == nullptr || state_->held_) return;
    state_->held_ = true;
    WSAAsyncSelect(SocketOf(socket), state_->notifyWindow_->handle, 0, 0);
}

void MessageQueue::ResumeAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (socket != state_->armedSocket_ || state_->notifyWindow_ == nullptr || !state_->held_) return;
    state_->held_ = false;
    // Selecting again posts at once when a connection is already waiting.
    WSAAsyncSelect(SocketOf(socket), state_->notifyWindow_->handle, state_->notifyMessage_, FD_ACCEPT);
}

void MessageQueue::DisarmAcceptNotification()
{
    SocketHandle socket = kInvalidSocket;
    WindowHandle window = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        socket = state_->armedSocket_;
        window = state_->notifyWindow_;
        state_->armed_ = false;
        state_->held_ = false;
        state_->armedSocket_ = kInvalidSocket;
        state_->notifyWindow_ = nullptr;
    }
    if (socket != kInvalidSocket && window != nullptr && window->handle != nullptr)
        WSAAsyncSelect(SocketOf(socket), window->handle, 0, 0);
}

int MessageQueue::SelectSocketEvents(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr || window->handle == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        connectionWatches[{this, socket}] = {window, message, true};
        connectionMessages.insert({this, message});
    }
    if (WSAAsyncSelect(SocketOf(socket), window->handle, message, FD_READ | FD_CLOSE) != 0) {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        connectionWatches[{this, socket}].armed = false;
        return -1;
    }
    // Winsock posts at once for bytes already waiting, but a peer that hung
    // up before the selection may go unreported: that is looked at here.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(SocketOf(socket), &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) == 1 && !HasBytesWaiting(socket))
        PostMessageA(window->handle, message, static_cast<WPARAM>(SocketOf(socket)), WSAMAKESELECTREPLY(FD_CLOSE, 0));
    return 0;
}

bool MessageQueue::CancelSocketEvents(SocketHandle socket)
{
    bool wasArmed = false;
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        auto watch = connectionWatches.find({this, socket});
        if (watch == connectionWatches.end()) return false;
        wasArmed = watch->second.armed;
        watch->second.armed = false;
        window = watch->second.window->handle;
    }
    if (wasArmed) WSAAsyncSelect(SocketOf(socket), window, 0, 0);
    return wasArmed;
}

void MessageQueue::SetTimer(WindowHandle window, std::uintptr_t id, int dueInMs)
{
    std::uint64_t due = TickCountMs() + static_cast<std::uint64_t>(dueInMs < 0 ? 0 : dueInMs);
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        auto found = std::find_if(state_->timers_.begin(), state_->timers_.end(),
                                  [&](const State::Timer& timer) { return timer.window == window && timer.id == id; });
        if (found != state_->timers_.end())
            found->dueMs = due;
        else
            state_->timers_.push_back({window, id, due});
    }
    // A wait already begun must learn of the earlier deadline.
    Wake();
}

void MessageQueue::KillTimer(WindowHandle window, std::uintptr_t id)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    std::erase_if(state_->timers_, [&](const State::Timer& timer) { return timer.window == window && timer.id == id; });
}

int MessageQueue::WatchShutdownSignals(std::function<void()> onSignal)
{
    state_->onSignal_ = std::move(onSignal);
    signalQueue = this;
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        signalQueue = nullptr;
        state_->onSignal_ = nullptr;
        return -1;
    }
    state_->watchingSignals_ = true;
    return 0;
}

void MessageQueue::StopWatchingSignals()
{
    if (state_->watchingSignals_) {
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
        MessageQueue* self = this;
        signalQueue.compare_exchange_strong(self, nullptr);
    }
    state_->watchingSignals_ = false;
    state_->onSignal_ = nullptr;
}

}  // namespace kelvo
