#include "platform/message_loop.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>
#include <cerrno>
#include <csignal>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/time.h"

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
    window->procedure(window, kMessageDestroy, 0, 0);
}

bool IsWindowAlive(WindowHandle window)
{
    return window != nullptr && window->alive;
}

void ReleaseWindow(WindowHandle window)
{
    delete window;
}

std::intptr_t DispatchWindowMessage(const Message& message)
{
    if (message.window == nullptr) return 0;
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

namespace {

// What an epoll entry stands for, in the high half of its key.
constexpr std::uint32_t kWakeSource = 1;
constexpr std::uint32_t kSignalSource = 2;
constexpr std::uint32_t kListeningSource = 3;
constexpr std::uint32_t kConnectionSource = 4;
constexpr int kEventsPerWait = 256;

std::uint64_t Key(std::uint32_t source, int fd)
{
    return (static_cast<std::uint64_t>(source) << 32) | static_cast<std::uint32_t>(fd);
}

int AddToWait(int epollFd, int fd, std::uint32_t source, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = Key(source, fd);
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : -1;
}

}  // namespace

struct MessageQueue::State {
    struct SocketWatch {
        WindowHandle window = nullptr;
        unsigned message = 0;
        bool armed = false;
    };
    struct Timer {
        WindowHandle window;
        std::uintptr_t id;
        std::uint64_t dueMs;
    };

    std::mutex mutex_;
    std::deque<Message> messages_;
    bool quit_ = false;
    int quitCode_ = 0;
    // Set while the main thread is in (or about to enter) its wait: only then
    // does a post need to wake it.
    bool waiting_ = false;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::function<void()> onSignal_;
    SocketHandle armedSocket_ = kInvalidSocket;
    bool armed_ = false;
    bool held_ = false;
    bool listeningInterest_ = false;
    WindowHandle notifyWindow_ = nullptr;
    unsigned notifyMessage_ = 0;
    std::vector<SocketWatch> watches_;  // by descriptor
    std::vector<Timer> timers_;
};

MessageQueue::MessageQueue() : state_(std::make_unique<State>())
{
    state_->epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    state_->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    AddToWait(state_->epollFd_, state_->wakeFd_, kWakeSource, EPOLLIN);
}

MessageQueue::~MessageQueue()
{
    StopWatchingSignals();
    if (state_->wakeFd_ >= 0) close(state_->wakeFd_);
    if (state_->epollFd_ >= 0) close(state_->epollFd_);
}

MessageQueue& MessageQueue::Main()
{
    static MessageQueue queue;
    return queue;
}

void MessageQueue::Post(const Message& message)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        state_->messages_.push_back(message);
        wake = state_->waiting_;
    }
    if (wake) Wake();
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
    std::uint64_t one = 1;
    ssize_t ignored = write(state_->wakeFd_, &one, sizeof one);
    (void)ignored;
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
            // From here on a post wakes the wait below, so none is missed.
            state_->waiting_ = true;
        }
        PollSources(-1);
    }
}

void MessageQueue::WaitForActivity(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        if (!state_->messages_.empty() || state_->quit_) return;
        state_->waiting_ = true;
    }
    PollSources(timeoutMs);
}

// Waits on the wake counter, the signals, the listening socket, the selected
// connections and the next timer; turns what it finds into messages or the
// signal callback.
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
    epoll_event events[kEventsPerWait];
    int count = epoll_wait(state_->epollFd_, events, kEventsPerWait, wait);
    bool signalled = false;
    std::unique_lock<std::mutex> lock(state_->mutex_);
    state_->waiting_ = false;
    for (int i = 0; i < count; ++i) {
        std::uint32_t source = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
        std::uint32_t ready = events[i].events;
        if (source == kWakeSource) {
            std::uint64_t value;
            ssize_t ignored = read(state_->wakeFd_, &value, sizeof value);
            (void)ignored;
        } else if (source == kSignalSource) {
            signalled = true;
        } else if (source == kListeningSource) {
            // The one-shot interest is spent: the socket stays quiet until re-armed.
            state_->listeningInterest_ = false;
            if (!state_->armed_ || fd != state_->armedSocket_) continue;
            state_->armed_ = false;
            std::uint32_t error = (ready & EPOLLERR) ? static_cast<std::uint32_t>(PendingSocketError(fd)) : 0;
            state_->messages_.push_back({state_->notifyWindow_, state_->notifyMessage_, static_cast<std::uintptr_t>(fd),
                                 static_cast<std::intptr_t>(kSocketEventAccept | (error << 16))});
        } else if (source == kConnectionSource) {
            if (fd < 0 || static_cast<std::size_t>(fd) >= state_->watches_.size()) continue;
            State::SocketWatch& watch = state_->watches_[static_cast<std::size_t>(fd)];
            if (!watch.armed) continue;
            watch.armed = false;
            // A hang-up with nothing left to read is a close; bytes come first.
            int waiting = 0;
            bool hungUp = (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
                          (ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0);
            std::uint32_t event = hungUp || !(ready & EPOLLIN) ? kSocketEventClose : kSocketEventRead;
            std::uint32_t error = (ready & EPOLLERR) ? static_cast<std::uint32_t>(PendingSocketError(fd)) : 0;
            state_->messages_.push_back({watch.window, watch.message, static_cast<std::uintptr_t>(fd),
                                 static_cast<std::intptr_t>(event | (error << 16))});
        }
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
    if (signalled) {
        signalfd_siginfo info;
        while (read(state_->signalFd_, &info, sizeof info) == sizeof info) {
        }
        std::function<void()> onSignal = state_->onSignal_;
        // The callback shuts the server down through this queue.
        lock.unlock();
        if (onSignal) onSignal();
    }
}

// Called with the lock held.
void MessageQueue::SetListeningInterest(bool wanted)
{
    epoll_event event{};
    event.events = EPOLLONESHOT | (wanted ? EPOLLIN : 0u);
    event.data.u64 = Key(kListeningSource, state_->armedSocket_);
    if (epoll_ctl(state_->epollFd_, EPOLL_CTL_MOD, state_->armedSocket_, &event) == 0) state_->listeningInterest_ = wanted;
}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr) return -1;
    if (SetSocketNonBlocking(socket) != 0) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (AddToWait(state_->epollFd_, socket, kListeningSource, EPOLLONESHOT) != 0) return -1;
    state_->armedSocket_ = socket;
    state_->notifyWindow_ = window;
    state_->notifyMessage_ = message;
    state_->armed_ = true;
    state_->held_ = false;
    state_->listeningInterest_ = false;
    SetListeningInterest(true);
    return state_->listeningInterest_ ? 0 : -1;
}

void MessageQueue::RearmAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (socket != state_->armedSocket_ || state_->notifyWindow_ == nullptr) return;
    state_->armed_ = true;
    if (!state_->held_ && !state_->listeningInterest_) SetListeningInterest(true);
}

void MessageQueue::HoldAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (socket != state_->armedSocket_ || state_->notifyWindow_ == nullptr) return;
    state_->held_ = true;
    if (state_->listeningInterest_) SetListeningInterest(false);
}

void MessageQueue::ResumeAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (socket != state_->armedSocket_ || state_->notifyWindow_ == nullptr) return;
    state_->held_ = false;
    if (state_->armed_ && !state_->listeningInterest_) SetListeningInterest(true);
}

void MessageQueue::DisarmAcceptNotification()
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (state_->armedSocket_ != kInvalidSocket) epoll_ctl(state_->epollFd_, EPOLL_CTL_DEL, state_->armedSocket_, nullptr);
    state_->armed_ = false;
    state_->held_ = false;
    state_->listeningInterest_ = false;
    state_->armedSocket_ = kInvalidSocket;
    state_->notifyWindow_ = nullptr;
}

int MessageQueue::SelectSocketEvents(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket < 0 || window == nullptr) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex_);
    std::size_t index = static_cast<std::size_t>(socket);
    if (index >= state_->watches_.size()) state_->watches_.resize(std::max<std::size_t>(index + 1, state_->watches_.size() * 2));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = Key(kConnectionSource, socket);
    // A descriptor watched before keeps its spent registration; a new one
    // (or one closed since) is added.
    if (epoll_ctl(state_->epollFd_, EPOLL_CTL_MOD, socket, &event) != 0 &&
        (errno != ENOENT || epoll_ctl(state_->epollFd_, EPOLL_CTL_ADD, socket, &event) != 0))
        return -1;
    state_->watches_[index] = {window, message, true};
    return 0;
}

bool MessageQueue::CancelSocketEvents(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    if (socket < 0 || static_cast<std::size_t>(socket) >= state_->watches_.size()) return false;
    State::SocketWatch& watch = state_->watches_[static_cast<std::size_t>(socket)];
    bool wasArmed = watch.armed;
    watch.armed = false;
    if (wasArmed) epoll_ctl(state_->epollFd_, EPOLL_CTL_DEL, socket, nullptr);
    return wasArmed;
}

void MessageQueue::SetTimer(WindowHandle window, std::uintptr_t id, int dueInMs)
{
    std::uint64_t due = TickCountMs() + static_cast<std::uint64_t>(dueInMs < 0 ? 0 : dueInMs);
    bool wake;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        auto found = std::find_if(state_->timers_.begin(), state_->timers_.end(),
                                  [&](const State::Timer& timer) { return timer.window == window && timer.id == id; });
        if (found != state_->timers_.end())
            found->dueMs = due;
        else
            state_->timers_.push_back({window, id, due});
        wake = state_->waiting_;
    }
    // A wait already begun must learn of the earlier deadline.
    if (wake) Wake();
}

void MessageQueue::KillTimer(WindowHandle window, std::uintptr_t id)
{
    std::lock_guard<std::mutex> lock(state_->mutex_);
    std::erase_if(state_->timers_, [&](const State::Timer& timer) { return timer.window == window && timer.id == id; });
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
    if (AddToWait(state_->epollFd_, fd, kSignalSource, EPOLLIN) != 0) {
        close(fd);
        return -1;
    }
    state_->onSignal_ = std::move(onSignal);
    state_->signalFd_ = fd;
    return 0;
}

void MessageQueue::StopWatchingSignals()
{
    if (state_->signalFd_ >= 0) {
        epoll_ctl(state_->epollFd_, EPOLL_CTL_DEL, state_->signalFd_, nullptr);
        close(state_->signalFd_);
    }
    state_->signalFd_ = -1;
    state_->onSignal_ = nullptr;
}

}  // namespace kelvo
