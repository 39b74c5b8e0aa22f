// The message loop's wait on Win32. Each hidden window is a real
// message-only window, so the notification icon can post to it; what the
// system posts is taken into our queue by the window's procedure while the
// queue waits, and handed out by Get and Peek in order with what the program
// posted itself.
#include <atomic>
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

// What the system posted to our windows (the icon), taken in by the window
// procedure on the main thread and handed out by the queue's next poll.
std::vector<Message> systemNotifications;

HWND WindowOf(WindowHandle window)
{
    return static_cast<HWND>(window->systemWindow);
}

LRESULT CALLBACK HiddenWindowProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return TRUE;
    }
    auto* record = reinterpret_cast<WindowRecord*>(GetWindowLongPtrA(handle, GWLP_USERDATA));
    // Notifications (the icon's) come as the program's own message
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
    // What the last wait took in from the windows' procedure.
    std::vector<Message> arrived;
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
// procedure takes in what the icon posted.
void MessageQueue::WaitForSources(int timeoutMs)
{
    // The windows' notifications belong to the main queue. What a nested
    // loop (a menu, a message box) took in is handed out at once.
    const bool main = this == &Main();
    if (main && !systemNotifications.empty()) timeoutMs = 0;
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
    if (main) backend_->arrived.swap(systemNotifications);
}

void MessageQueue::TakeInSources()
{
    Backend& backend = *backend_;
    for (const Message& notification : backend.arrived) state_->messages.push_back(notification);
    backend.arrived.clear();
    if (backend.watchingSignals && shutdownRequested.exchange(false)) state_->shutdownRequested = true;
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
