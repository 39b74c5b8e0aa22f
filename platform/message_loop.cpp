#include "platform/message_loop.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kelvo {

struct WindowRecord {
    std::string className;
    std::string title;
    WindowProcedure procedure;
    bool alive;
};

WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProcedure procedure)
{
    if (className == nullptr || className[0] == '\0' || procedure == nullptr) return nullptr;
    return new WindowRecord{className, title ? title : "", procedure, true};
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
    delete window;
}

std::intptr_t DispatchMessage(const Message& message)
{
    if (message.window == nullptr) return 0;
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

MessageQueue::MessageQueue()
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MessageQueue::~MessageQueue()
{
    StopWatchingSignals();
    if (wakeFd_ >= 0) close(wakeFd_);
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
    std::uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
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

// Waits on the wake counter, the armed socket and the signals; turns what it
// finds into messages or signal callbacks.
void MessageQueue::PollSources(int timeoutMs)
{
    pollfd entries[3];
    nfds_t count = 0;
    entries[count++] = {wakeFd_, POLLIN, 0};
    int signalIndex = -1;
    int socketIndex = -1;
    if (signalFd_ >= 0) {
        signalIndex = static_cast<int>(count);
        entries[count++] = {signalFd_, POLLIN, 0};
    }
    SocketHandle socket = kInvalidSocket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_) socket = armedSocket_;
    }
    if (socket != kInvalidSocket) {
        socketIndex = static_cast<int>(count);
        entries[count++] = {socket, POLLIN, 0};
    }
    int result = poll(entries, count, timeoutMs);
    if (result <= 0) return;
    if (entries[0].revents & POLLIN) {
        std::uint64_t value;
        ssize_t ignored = read(wakeFd_, &value, sizeof value);
        (void)ignored;
    }
    if (socketIndex >= 0 && entries[socketIndex].revents != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_ && armedSocket_ == socket) {
            armed_ = false;
            std::uint32_t error = (entries[socketIndex].revents & (POLLERR | POLLNVAL)) ? kSocketOtherError : 0;
            messages_.push_back({notifyWindow_, notifyMessage_, static_cast<std::uintptr_t>(socket),
                                 static_cast<std::intptr_t>(FD_ACCEPT | (error << 16))});
        }
    }
    if (signalIndex >= 0 && (entries[signalIndex].revents & POLLIN)) {
        signalfd_siginfo info;
        while (read(signalFd_, &info, sizeof info) == sizeof info) {
        }
        if (onSignal_) onSignal_();
    }
}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr) return -1;
    if (SetSocketNonBlocking(socket) != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armedSocket_ = socket;
        notifyWindow_ = window;
        notifyMessage_ = message;
        armed_ = true;
    }
    Wake();
    return 0;
}

void MessageQueue::RearmAcceptNotification(SocketHandle socket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket != armedSocket_ || notifyWindow_ == nullptr) return;
        armed_ = true;
    }
    Wake();
}

void MessageQueue::DisarmAcceptNotification()
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    armedSocket_ = kInvalidSocket;
    notifyWindow_ = nullptr;
}

int MessageQueue::WatchShutdownSignals(std::function<void()> onSignal)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return -1;
    onSignal_ = std::move(onSignal);
    signalFd_ = fd;
    return 0;
}

void MessageQueue::StopWatchingSignals()
{
    if (signalFd_ >= 0) close(signalFd_);
    signalFd_ = -1;
    onSignal_ = nullptr;
}

}  // namespace kelvo
