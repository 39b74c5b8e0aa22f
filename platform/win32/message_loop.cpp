// The message loop's wait on Win32. Each hidden window is a real
// message-only window, so Winsock (WSAAsyncSelect) and the notification icon
// can post to it; what the system posts is taken into our queue by the
// window's procedure while the queue waits, and handed out by Get and Peek in
// order with what the program posted itself.
#include <atomic>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/message_queue_state.h"

#include "platform/win32/windows_api.h"
#include "platform/win32/hidden_window.h"

namespace kelvo {

namespace {

std::atomic<HWND> lastWindow{nullptr};
std::atomic<bool> shutdownRequested{false};
std::atomic<MessageQueue*> signalQueue{nullptr};

// What the system posted to our windows (Winsock, the icon), taken in by the
// window procedure on the main thread and sorted by the queue's next poll.
std::vector<Message> systemNotifications;

// The wait also looks at the listening socket itself: a waiting connection
// whose FD_ACCEPT never came (Wine loses some under load) is taken in all the
// same. Often while clients arrive, seldom once they have stopped.
constexpr int kBusyAcceptCheckMs = 10;
constexpr int kIdleAcceptCheckMs = 500;
constexpr ULONGLONG kBusyAcceptMs = 1000;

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

HWND WindowOf(WindowHandle window)
{
    return static_cast<HWND>(window->systemWindow);
}

bool HasBytesWaiting(SocketHandle socket)
{
    u_long waiting = 0;
    return ioctlsocket(SocketOf(socket), FIONREAD, &waiting) == 0 && waiting > 0;
}

bool IsReadableNow(SocketHandle socket)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(SocketOf(socket), &readable);
    timeval now{0, 0};
    return select(0, &readable, nullptr, nullptr, &now) == 1;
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
    auto* record = new WindowRecord{procedure, true, nullptr};
    HWND handle = CreateWindowExA(0, className, title != nullptr ? title : "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, record);
    if (handle == nullptr) {
        delete record;
        return nullptr;
    }
    record->systemWindow = handle;
    lastWindow = handle;
    return record;
}

void ReleaseWindow(WindowHandle window)
{
    if (window == nullptr) return;
    if (HWND handle = WindowOf(window); handle != nullptr) {
        SetWindowLongPtrA(handle, GWLP_USERDATA, 0);
        HWND expected = handle;
        lastWindow.compare_exchange_strong(expected, nullptr);
        ::DestroyWindow(handle);
    }
    delete window;
}

// All but the wake event is guarded by the queue's mutex.
struct MessageQueue::Backend {
    // The queue's auto-reset wake event.
    HANDLE wake = nullptr;
    // True while this queue watches the console's control events.
    bool watchingSignals = false;
    // The listening socket's notification; held: quiet until resumed.
    struct Listening {
        SocketHandle socket = kInvalidSocket;
        WindowHandle window = nullptr;
        unsigned message = 0;
        bool held = false;
        // Delivered and not accepted from since: Winsock posts nothing more
        // until then, and neither does the look at the socket.
        bool delivered = false;
    } listening;
    // When the listening socket last had a connection waiting.
    ULONGLONG lastAccept = 0;
    // Since when a connection has been found waiting with no notification
    // (0: none is); after a check interval, its notification is taken as lost.
    ULONGLONG waitingSince = 0;
    // What the last wait took in from the windows' procedure.
    std::vector<Message> arrived;
    // Connections delivered by the last intake, whose selection ends once
    // the mutex is released.
    std::vector<std::pair<SocketHandle, HWND>> toQuiet;
};

MessageQueue::MessageQueue() : state_(std::make_unique<State>()), backend_(std::make_unique<Backend>())
{
    backend_->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

MessageQueue::~MessageQueue()
{
    StopWatchingSignals();
    if (backend_->wake != nullptr) CloseHandle(backend_->wake);
}

void MessageQueue::Wake()
{
    SetEvent(backend_->wake);
}

// Waits for the wake event or a system message for this thread's windows,
// then dispatches every system message pending, so that the windows'
// procedure takes in what Winsock and the icon posted.
void MessageQueue::WaitForSources(int timeoutMs)
{
    // The windows' notifications belong to the main queue. What a nested
    // loop (a menu, a message box) took in is sorted at once.
    const bool main = this == &Main();
    if (main && !systemNotifications.empty()) timeoutMs = 0;
    Backend::Listening listening;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        listening = backend_->listening;
    }
    const bool accepting = main && listening.window != nullptr && !listening.held && !listening.delivered;
    const int checkMs =
        GetTickCount64() - backend_->lastAccept < kBusyAcceptMs ? kBusyAcceptCheckMs : kIdleAcceptCheckMs;
    if (accepting && (timeoutMs < 0 || timeoutMs > checkMs)) timeoutMs = checkMs;
    HANDLE wake = backend_->wake;
    MsgWaitForMultipleObjectsEx(1, &wake, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs), QS_ALLINPUT,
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
    if (!main) return;
    backend_->arrived.swap(systemNotifications);
    if (!accepting) return;
    Backend& backend = *backend_;
    for (const Message& notification : backend.arrived)
        if (notification.message == listening.message && notification.wParam == SocketOf(listening.socket)) {
            backend.lastAccept = GetTickCount64();
            backend.waitingSince = 0;
            return;
        }
    if (!IsReadableNow(listening.socket)) {
        backend.waitingSince = 0;
        return;
    }
    ULONGLONG now = GetTickCount64();
    backend.lastAccept = now;
    if (backend.waitingSince == 0) backend.waitingSince = now;
    if (now - backend.waitingSince < static_cast<ULONGLONG>(kBusyAcceptCheckMs)) return;
    backend.waitingSince = 0;
    backend.arrived.push_back({listening.window, listening.message,
                                     static_cast<std::uintptr_t>(SocketOf(listening.socket)),
                                     static_cast<std::intptr_t>(WSAMAKESELECTREPLY(FD_ACCEPT, 0))});
}

// Sorts what the windows took in: the listening socket's word, a selected
// connection's (one delivery per selection) and the program's own messages.
void MessageQueue::TakeInSources()
{
    Backend& backend = *backend_;
    for (const Message& notification : backend.arrived) {
        SocketHandle socket = SocketHandleOf(static_cast<SOCKET>(notification.wParam));
        Backend::Listening& listening = backend.listening;
        if (notification.message == listening.message && listening.window != nullptr && socket == listening.socket) {
            // Posted before a hold took effect: the connection waits.
            if (listening.held) continue;
            listening.delivered = true;
            state_->messages.push_back(notification);
            continue;
        }
        auto watch = connectionWatches.find({this, socket});
        if (watch == connectionWatches.end() || watch->second.message != notification.message) {
            // Late word of a connection no longer watched means nothing.
            if (connectionMessages.count({this, notification.message}) == 0) state_->messages.push_back(notification);
            continue;
        }
        if (!watch->second.armed) continue;
        watch->second.armed = false;
        backend.toQuiet.push_back({socket, WindowOf(watch->second.window)});
        // A hang-up with bytes left to read is delivered as bytes first.
        std::uint32_t event = WSAGETSELECTEVENT(notification.lParam);
        std::uint32_t error = WSAGETSELECTERROR(notification.lParam);
        std::uint32_t delivered = (event & FD_READ) || HasBytesWaiting(socket) ? kSocketEventRead : kSocketEventClose;
        state_->messages.push_back({watch->second.window, watch->second.message, notification.wParam,
                                    static_cast<std::intptr_t>(delivered | (error << 16))});
    }
    backend.arrived.clear();
    if (backend.watchingSignals && shutdownRequested.exchange(false)) state_->shutdownRequested = true;
}

void MessageQueue::FinishPoll()
{
    std::vector<std::pair<SocketHandle, HWND>> toQuiet;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        toQuiet.swap(backend_->toQuiet);
    }
    // One delivery per selection: Winsock would post again after each read.
    for (const auto& [socket, window] : toQuiet) WSAAsyncSelect(SocketOf(socket), window, 0, 0);
}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr || WindowOf(window) == nullptr) return -1;
    // Makes the socket non-blocking too; Winsock disarms after each FD_ACCEPT
    // until the next accept, exactly the contract.
    if (WSAAsyncSelect(SocketOf(socket), WindowOf(window), message, FD_ACCEPT) != 0) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex);
    backend_->listening = {socket, window, message, false, false};
    return 0;
}

void MessageQueue::RearmAcceptNotification(SocketHandle socket)
{
    // Winsock re-enables FD_ACCEPT itself when the socket is accepted from.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (socket == backend_->listening.socket) backend_->listening.delivered = false;
}

void MessageQueue::HoldAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend::Listening& listening = backend_->listening;
    if (socket != listening.socket || listening.window == nullptr || listening.held) return;
    listening.held = true;
    WSAAsyncSelect(SocketOf(socket), WindowOf(listening.window), 0, 0);
}

void MessageQueue::ResumeAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend::Listening& listening = backend_->listening;
    if (socket != listening.socket || listening.window == nullptr || !listening.held) return;
    listening.held = false;
    listening.delivered = false;
    // Selecting again posts at once when a connection is already waiting.
    WSAAsyncSelect(SocketOf(socket), WindowOf(listening.window), listening.message, FD_ACCEPT);
}

void MessageQueue::DisarmAcceptNotification()
{
    Backend::Listening listening;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::swap(listening, backend_->listening);
    }
    if (listening.socket != kInvalidSocket && listening.window != nullptr && WindowOf(listening.window) != nullptr)
        WSAAsyncSelect(SocketOf(listening.socket), WindowOf(listening.window), 0, 0);
}

int MessageQueue::SelectSocketEvents(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr || WindowOf(window) == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        connectionWatches[{this, socket}] = {window, message, true};
        connectionMessages.insert({this, message});
    }
    if (WSAAsyncSelect(SocketOf(socket), WindowOf(window), message, FD_READ | FD_CLOSE) != 0) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        connectionWatches[{this, socket}].armed = false;
        return -1;
    }
    // Winsock posts at once for bytes already waiting, but a peer that hung
    // up before the selection may go unreported: that is looked at here.
    if (IsReadableNow(socket) && !HasBytesWaiting(socket))
        PostMessageA(WindowOf(window), message, static_cast<WPARAM>(SocketOf(socket)), WSAMAKESELECTREPLY(FD_CLOSE, 0));
    return 0;
}

bool MessageQueue::CancelSocketEvents(SocketHandle socket)
{
    bool wasArmed = false;
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto watch = connectionWatches.find({this, socket});
        if (watch == connectionWatches.end()) return false;
        wasArmed = watch->second.armed;
        watch->second.armed = false;
        window = WindowOf(watch->second.window);
    }
    if (wasArmed) WSAAsyncSelect(SocketOf(socket), window, 0, 0);
    return wasArmed;
}

int MessageQueue::WatchShutdownSignals(std::function<void()> onSignal)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->onSignal = std::move(onSignal);
    }
    signalQueue = this;
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        signalQueue = nullptr;
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->onSignal = nullptr;
        return -1;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    backend_->watchingSignals = true;
    return 0;
}

int MessageQueue::WatchReopenSignal(std::function<void()> onReopen)
{
    // Windows has no such request: the logs follow a moved file by its name.
    static_cast<void>(onReopen);
    return -1;
}

void MessageQueue::StopWatchingSignals()
{
    bool watching;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        watching = backend_->watchingSignals;
        backend_->watchingSignals = false;
        state_->onSignal = nullptr;
    }
    if (watching) {
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
        MessageQueue* self = this;
        signalQueue.compare_exchange_strong(self, nullptr);
    }
}

}  // namespace kelvo
