/*
 * Runs the main thread's window messages on one epoll wait. Other threads append messages under
 * mutex_ and, when the main thread is waiting, bump an eventfd that ends the wait. PollSources is
 * where ready sockets and due timers become queued messages and where a shutdown signal becomes a
 * callback; Get and Peek then take messages from the front, and the caller dispatches them to the
 * window's procedure. Socket and timer notifications are one-shot, so their user has to ask again
 * after each delivery. Messages and timers hold plain window pointers, so a window's record must
 * outlive them.
 */
#include "platform/message_loop.h"

#include <algorithm>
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
    // A null title is stored as an empty string, while a missing class name or procedure yields no
    // window.
    if (className == nullptr || className[0] == '\0' || procedure == nullptr) return nullptr;
    return new WindowRecord{className, title ? title : "", procedure, true};
}

void DestroyWindow(WindowHandle window)
{
    if (window == nullptr || !window->alive) return;
    // Cleared before the call, so a procedure that destroys its own window again returns at once
    // instead of recursing. The record itself stays allocated until ReleaseWindow.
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
    // A message without a window has nobody to handle it and counts as answered with 0. The alive
    // flag is not consulted, so messages queued before a window was destroyed still reach its
    // procedure.
    if (message.window == nullptr) return 0;
    return message.window->procedure(message.window, message.message, message.wParam, message.lParam);
}

namespace {

// What an epoll entry stands for, in the high half of its key.
constexpr std::uint32_t kWakeSource = 1;
constexpr std::uint32_t kSignalSource = 2;
constexpr std::uint32_t kListeningSource = 3;
constexpr std::uint32_t kConnectionSource = 4;
// Bounds one batch only: descriptors beyond it stay ready in epoll and are reported by the next
// wait.
constexpr int kEventsPerWait = 256;

std::uint64_t Key(std::uint32_t source, int fd)
{
    // Source 4 with descriptor 7 gives 0x0000000400000007. The cast to 32 bits keeps a negative
    // descriptor from spreading its sign bits over the source.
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

MessageQueue::MessageQueue()
{
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Registered without one-shot, so an unread wake keeps the descriptor ready and a wake sent
    // before the wait begins still ends it.
    AddToWait(epollFd_, wakeFd_, kWakeSource, EPOLLIN);
}

MessageQueue::~MessageQueue()
{
    // Has to come before epollFd_ is closed, because it removes the signal descriptor from that
    // epoll set.
    StopWatchingSignals();
    if (wakeFd_ >= 0) close(wakeFd_);
    if (epollFd_ >= 0) close(epollFd_);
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
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
        // Read under the same lock as the push: either the waiter sees this message before it sets
        // waiting_, or this thread sees waiting_ set and wakes it.
        wake = waiting_;
    }
    if (wake) Wake();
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
    // An eventfd adds up what is written, so several wakes before the next poll merge into one and
    // a single read clears them.
    std::uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

bool MessageQueue::Peek(Message* message)
{
    // Polls even when messages are already queued, so due timers and shutdown signals are noticed
    // by a caller that never blocks. The signal callback may therefore run in here.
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
            // Messages are looked at before the quit request, so whatever is still queued is
            // handed out before Get returns false.
            if (!messages_.empty()) {
                *message = messages_.front();
                messages_.pop_front();
                return true;
            }
            if (quit_) {
                // The request is used up here; a later Get blocks again until there is a message
                // or a new PostQuit.
                quit_ = false;
                if (exitCode != nullptr) *exitCode = quitCode_;
                return false;
            }
            // From here on a post wakes the wait below, so none is missed.
            waiting_ = true;
        }
        PollSources(-1);
    }
}

void MessageQueue::WaitForActivity(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty() || quit_) return;
        waiting_ = true;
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
        std::lock_guard<std::mutex> lock(mutex_);
        if (!timers_.empty()) {
            std::uint64_t now = TickCountMs();
            std::uint64_t earliest = timers_.front().dueMs;
            for (const Timer& timer : timers_) earliest = std::min(earliest, timer.dueMs);
            // The cap of 2^30 ms, about 12 days, keeps the value inside an int. A wait cut short
            // by it finds nothing due, and Get simply goes round again.
            int untilDue = earliest <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(earliest - now, 1u << 30));
            // With a timer due in 40 ms, a timeout of -1 becomes 40, while a timeout of 10 stays
            // 10.
            if (wait < 0 || untilDue < wait) wait = untilDue;
        }
    }
    epoll_event events[kEventsPerWait];
    // Waits without the mutex so that other threads can post meanwhile. On failure count is -1,
    // the event loop is skipped and the timers are still served.
    int count = epoll_wait(epollFd_, events, kEventsPerWait, wait);
    bool signalled = false;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = false;
    for (int i = 0; i < count; ++i) {
        std::uint32_t source = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
        std::uint32_t ready = events[i].events;
        if (source == kWakeSource) {
            std::uint64_t value;
            // Resets the counter; left unread, it would make each following wait return at once.
            ssize_t ignored = read(wakeFd_, &value, sizeof value);
            (void)ignored;
        } else if (source == kSignalSource) {
            signalled = true;
        } else if (source == kListeningSource) {
            // The one-shot interest is spent: the socket stays quiet until re-armed.
            listeningInterest_ = false;
            // The socket may have been disarmed between the wait and taking the lock; such a late
            // event is dropped.
            if (!armed_ || fd != armedSocket_) continue;
            armed_ = false;
            // The error sits above the low 16 bits: event 8 with error 104 is posted as 8 + 104 *
            // 65536 = 6815752.
            std::uint32_t error = (ready & EPOLLERR) ? static_cast<std::uint32_t>(PendingSocketError(fd)) : 0;
            messages_.push_back({notifyWindow_, notifyMessage_, static_cast<std::uintptr_t>(fd),
                                 static_cast<std::intptr_t>(FD_ACCEPT | (error << 16))});
        } else if (source == kConnectionSource) {
            if (fd < 0 || static_cast<std::size_t>(fd) >= watches_.size()) continue;
            SocketWatch& watch = watches_[static_cast<std::size_t>(fd)];
            // A cancel that won the race for the lock has cleared the flag, and skipping here
            // keeps its promise that nothing will be delivered.
            if (!watch.armed) continue;
            watch.armed = false;
            // A hang-up with nothing left to read is a close; bytes come first.
            int waiting = 0;
            // If the peer sends 10 bytes and closes, the first notification is a read; once those
            // are consumed and the socket is selected again, 0 bytes wait and it is a close.
            bool hungUp = (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
                          (ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0);
            std::uint32_t event = hungUp || !(ready & EPOLLIN) ? FD_CLOSE : FD_READ;
            std::uint32_t error = (ready & EPOLLERR) ? static_cast<std::uint32_t>(PendingSocketError(fd)) : 0;
            messages_.push_back({watch.window, watch.message, static_cast<std::uintptr_t>(fd),
                                 static_cast<std::intptr_t>(event | (error << 16))});
        }
    }
    if (!timers_.empty()) {
        std::uint64_t now = TickCountMs();
        for (std::size_t i = 0; i < timers_.size();) {
            if (timers_[i].dueMs > now) {
                ++i;
                continue;
            }
            messages_.push_back({timers_[i].window, WM_TIMER, timers_[i].id, 0});
            // Removing the entry makes the timer one-shot. The next entry slides into position i,
            // so i does not advance.
            timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (signalled) {
        signalfd_siginfo info;
        // Empties the non-blocking descriptor, so several signals received together lead to one
        // callback.
        while (read(signalFd_, &info, sizeof info) == sizeof info) {
        }
        // Works on a copy, since the callback may call StopWatchingSignals, which clears onSignal_
        // while it would still be running.
        std::function<void()> onSignal = onSignal_;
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
    event.data.u64 = Key(kListeningSource, armedSocket_);
    // The flag changes only when epoll accepted the change, so it follows what the kernel was
    // really told.
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, armedSocket_, &event) == 0) listeningInterest_ = wanted;
}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr) return -1;
    if (SetSocketNonBlocking(socket) != 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Added with no readiness events at first; SetListeningInterest then turns on EPOLLIN. Adding
    // fails for a socket still registered, so disarm it before arming it again.
    if (AddToWait(epollFd_, socket, kListeningSource, EPOLLONESHOT) != 0) return -1;
    armedSocket_ = socket;
    notifyWindow_ = window;
    notifyMessage_ = message;
    armed_ = true;
    held_ = false;
    listeningInterest_ = false;
    SetListeningInterest(true);
    return listeningInterest_ ? 0 : -1;
}

void MessageQueue::RearmAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket != armedSocket_ || notifyWindow_ == nullptr) return;
    // Remembered even while held, so that ResumeAcceptNotification knows a notification is wanted.
    armed_ = true;
    if (!held_ && !listeningInterest_) SetListeningInterest(true);
}

void MessageQueue::HoldAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket != armedSocket_ || notifyWindow_ == nullptr) return;
    held_ = true;
    if (listeningInterest_) SetListeningInterest(false);
}

void MessageQueue::ResumeAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket != armedSocket_ || notifyWindow_ == nullptr) return;
    held_ = false;
    // If armed_ is false, the last notification was delivered and no re-arm has followed, so
    // listening waits for RearmAcceptNotification.
    if (armed_ && !listeningInterest_) SetListeningInterest(true);
}

void MessageQueue::DisarmAcceptNotification()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (armedSocket_ != kInvalidSocket) epoll_ctl(epollFd_, EPOLL_CTL_DEL, armedSocket_, nullptr);
    armed_ = false;
    held_ = false;
    listeningInterest_ = false;
    armedSocket_ = kInvalidSocket;
    notifyWindow_ = nullptr;
}

int MessageQueue::SelectSocketEvents(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket < 0 || window == nullptr) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t index = static_cast<std::size_t>(socket);
    // The table is indexed by descriptor and at least doubles: from 8 entries, descriptor 8 grows
    // it to 16 and descriptor 40 to 41.
    if (index >= watches_.size()) watches_.resize(std::max<std::size_t>(index + 1, watches_.size() * 2));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = Key(kConnectionSource, socket);
    // A descriptor watched before keeps its spent registration; a new one
    // (or one closed since) is added.
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, socket, &event) != 0 &&
        (errno != ENOENT || epoll_ctl(epollFd_, EPOLL_CTL_ADD, socket, &event) != 0))
        return -1;
    // An event that fires right after the epoll call cannot be examined before this is set,
    // because PollSources needs the mutex held here.
    watches_[index] = {window, message, true};
    return 0;
}

bool MessageQueue::CancelSocketEvents(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket < 0 || static_cast<std::size_t>(socket) >= watches_.size()) return false;
    SocketWatch& watch = watches_[static_cast<std::size_t>(socket)];
    bool wasArmed = watch.armed;
    watch.armed = false;
    // A notification already delivered leaves its spent registration in place, which the next
    // SelectSocketEvents modifies instead of adding.
    if (wasArmed) epoll_ctl(epollFd_, EPOLL_CTL_DEL, socket, nullptr);
    return wasArmed;
}

void MessageQueue::SetTimer(WindowHandle window, std::uintptr_t id, int dueInMs)
{
    std::uint64_t due = TickCountMs() + static_cast<std::uint64_t>(dueInMs < 0 ? 0 : dueInMs);
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(timers_.begin(), timers_.end(),
                                  [&](const Timer& timer) { return timer.window == window && timer.id == id; });
        if (found != timers_.end())
            found->dueMs = due;
        else
            timers_.push_back({window, id, due});
        wake = waiting_;
    }
    // A wait already begun must learn of the earlier deadline.
    if (wake) Wake();
}

void MessageQueue::KillTimer(WindowHandle window, std::uintptr_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not withdraw a timer message already queued, so the procedure may still receive one
    // after this call.
    std::erase_if(timers_, [&](const Timer& timer) { return timer.window == window && timer.id == id; });
}

int MessageQueue::WatchShutdownSignals(std::function<void()> onSignal)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Blocking stops the default action from ending the process and leaves the signals to
    // signalfd. Threads inherit the mask, so call this before starting others.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return -1;
    if (AddToWait(epollFd_, fd, kSignalSource, EPOLLIN) != 0) {
        close(fd);
        return -1;
    }
    onSignal_ = std::move(onSignal);
    signalFd_ = fd;
    return 0;
}

// The signals stay blocked for the thread afterwards. Calling it twice is harmless, as the
// destructor may do after an explicit stop.
void MessageQueue::StopWatchingSignals()
{
    if (signalFd_ >= 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, signalFd_, nullptr);
        close(signalFd_);
    }
    signalFd_ = -1;
    onSignal_ = nullptr;
}

}  // namespace kelvo
