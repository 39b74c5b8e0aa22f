// The main thread's messages on Win32. Each hidden window is a real
// message-only window, so Winsock (WSAAsyncSelect) and the notification icon
// can post to it; what the system posts is taken into our queue by the
// window's procedure while the queue waits, and handed out by Get and Peek in
// order with what the program posted itself.
#include "platform/message_loop.h"

#include <atomic>
#include <string>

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

LRESULT CALLBACK HiddenWindowProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return TRUE;
    }
    auto* record = reinterpret_cast<WindowRecord*>(GetWindowLongPtrA(handle, GWLP_USERDATA));
    // Notifications (sockets, the icon) come as the program's own message
    // numbers: they join the queue. WM_DESTROY is delivered by DestroyWindow.
    if (record != nullptr && message >= WM_USER && message < 0xC000) {
        MessageQueue::Main().Post(
            {record, message, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam)});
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
    window->procedure(window, WM_DESTROY, 0, 0);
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

std::intptr_t DispatchMessage(const Message& message)
{
    if (message.window == nullptr) return 0;
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

// wakeFd_ holds the queue's auto-reset wake event.
MessageQueue::MessageQueue()
{
    wakeFd_ = IntOf(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

MessageQueue::~MessageQueue()
{
    StopWatchingSignals();
    if (wakeFd_ != 0) CloseHandle(HandleOf(wakeFd_));
}

MessageQueue& MessageQueue::Main()
{
    static MessageQueue queue;
    return queue;
}

void MessageQueue::Post(const Message& message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
    }
    Wake();
}

void MessageQueue::PostQuit(int exitCode)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        quitCode_ = exitCode;
    }
    Wake();
}

void MessageQueue::Wake()
{
    SetEvent(HandleOf(wakeFd_));
}

bool MessageQueue::Peek(Message* message)
{
    PollSources(0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return false;
    *message = messages_.front();
    messages_.pop_front();
    return true;
}

bool MessageQueue::Get(Message* message, int* exitCode)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!messages_.empty()) {
                *message = messages_.front();
                messages_.pop_front();
                return true;
            }
            if (quit_) {
                quit_ = false;
                if (exitCode != nullptr) *exitCode = quitCode_;
                return false;
            }
        }
        PollSources(-1);
    }
}

void MessageQueue::WaitForActivity(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty() || quit_) return;
    }
    PollSources(timeoutMs);
}

// Waits for the wake event or a system message for this thread's windows,
// then takes in every system message pending and runs the shutdown callback
// when a console control event came.
void MessageQueue::PollSources(int timeoutMs)
{
    HANDLE wake = HandleOf(wakeFd_);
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
    if (signalFd_ > 0 && shutdownRequested.exchange(false) && onSignal_) onSignal_();
}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr || window->handle == nullptr) return -1;
    // Makes the socket non-blocking too; Winsock disarms after each FD_ACCEPT
    // until the next accept, exactly the contract.
    if (WSAAsyncSelect(static_cast<SOCKET>(static_cast<unsigned>(socket)), window->handle, message, FD_ACCEPT) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    armedSocket_ = socket;
    notifyWindow_ = window;
    notifyMessage_ = message;
    armed_ = true;
    return 0;
}

void MessageQueue::RearmAcceptNotification(SocketHandle)
{
    // Winsock re-enables FD_ACCEPT itself when the socket is accepted from.
}

void MessageQueue::DisarmAcceptNotification()
{
    SocketHandle socket = kInvalidSocket;
    WindowHandle window = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socket = armedSocket_;
        window = notifyWindow_;
        armed_ = false;
        armedSocket_ = kInvalidSocket;
        notifyWindow_ = nullptr;
    }
    if (socket != kInvalidSocket && window != nullptr && window->handle != nullptr)
        WSAAsyncSelect(static_cast<SOCKET>(static_cast<unsigned>(socket)), window->handle, 0, 0);
}

// signalFd_ is 1 while this queue watches the console's control events.
int MessageQueue::WatchShutdownSignals(std::function<void()> onSignal)
{
    onSignal_ = std::move(onSignal);
    signalQueue = this;
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        signalQueue = nullptr;
        onSignal_ = nullptr;
        return -1;
    }
    signalFd_ = 1;
    return 0;
}

void MessageQueue::StopWatchingSignals()
{
    if (signalFd_ > 0) {
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
        MessageQueue* self = this;
        signalQueue.compare_exchange_strong(self, nullptr);
    }
    signalFd_ = -1;
    onSignal_ = nullptr;
}

}  // namespace kelvo
