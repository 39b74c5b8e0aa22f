// The message loop's wait on POSIX: one epoll set holds the wake counter
// (an eventfd), the shutdown signals and the reopen signal (a signalfd
// each), the listening socket and
// the selected connections, the last two with one-shot interests.
#include <algorithm>
#include <initializer_list>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "platform/message_queue_state.h"

namespace kelvo {

WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProcedure procedure)
{
    static_cast<void>(title);
    if (className == nullptr || className[0] == '\0' || procedure == nullptr) return nullptr;
    return new WindowRecord{procedure, true, nullptr};
}

void ReleaseWindow(WindowHandle window)
{
    delete window;
}

namespace {

// What an epoll entry stands for, in the high half of its key.
constexpr std::uint32_t kWakeSource = 1;
constexpr std::uint32_t kSignalSource = 2;
constexpr std::uint32_t kListeningSource = 3;
constexpr std::uint32_t kConnectionSource = 4;
constexpr std::uint32_t kReopenSource = 5;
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

// All but the descriptors themselves and what the last wait found is guarded
// by the queue's mutex.
struct MessageQueue::Backend {
    struct SocketWatch {
        WindowHandle window = nullptr;
        unsigned message = 0;
        bool armed = false;
    };

    int epollFd = -1;
    int wakeFd = -1;
    int signalFd = -1;
    int reopenFd = -1;
    epoll_event events[kEventsPerWait];
    int eventCount = 0;
    // The listening socket's notification.
    struct Listening {
        SocketHandle socket = kInvalidSocket;
        WindowHandle window = nullptr;
        unsigned message = 0;
        bool armed = false;     // delivered the next time the socket is readable
        bool held = false;      // quiet until resumed, whatever accept does
        bool interest = false;  // the one-shot epoll interest is set
    } listening;
    std::vector<SocketWatch> watches;  // by descriptor

    // Called with the mutex held.
    void SetListeningInterest(bool wanted)
    {
        epoll_event event{};
        event.events = EPOLLONESHOT | (wanted ? EPOLLIN : 0u);
        event.data.u64 = Key(kListeningSource, listening.socket);
        if (epoll_ctl(epollFd, EPOLL_CTL_MOD, listening.socket, &event) == 0) listening.interest = wanted;
    }
};

MessageQueue::MessageQueue() : state_(std::make_unique<State>()), backend_(std::make_unique<Backend>())
{
    backend_->epollFd = epoll_create1(EPOLL_CLOEXEC);
    backend_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    AddToWait(backend_->epollFd, backend_->wakeFd, kWakeSource, EPOLLIN);
}

MessageQueue::~MessageQueue()
{
    StopWatchingSignals();
    if (backend_->wakeFd >= 0) close(backend_->wakeFd);
    if (backend_->epollFd >= 0) close(backend_->epollFd);
}

void MessageQueue::Wake()
{
    std::uint64_t one = 1;
    ssize_t ignored = write(backend_->wakeFd, &one, sizeof one);
    (void)ignored;
}

void MessageQueue::WaitForSources(int timeoutMs)
{
    int count = epoll_wait(backend_->epollFd, backend_->events, kEventsPerWait, timeoutMs);
    backend_->eventCount = count < 0 ? 0 : count;
}

// Turns what the wait found on the wake counter, the signals, the listening
// socket and the selected connections into messages or a shutdown request.
void MessageQueue::TakeInSources()
{
    Backend& backend = *backend_;
    for (int i = 0; i < backend.eventCount; ++i) {
        std::uint32_t source = static_cast<std::uint32_t>(backend.events[i].data.u64 >> 32);
        int fd = static_cast<int>(backend.events[i].data.u64 & 0xFFFFFFFFu);
        std::uint32_t ready = backend.events[i].events;
        if (source == kWakeSource) {
            std::uint64_t value;
            ssize_t ignored = read(backend.wakeFd, &value, sizeof value);
            (void)ignored;
        } else if (source == kSignalSource) {
            signalfd_siginfo info;
            while (read(backend.signalFd, &info, sizeof info) == sizeof info) {
            }
            state_->shutdownRequested = true;
        } else if (source == kReopenSource) {
            signalfd_siginfo info;
            while (read(backend.reopenFd, &info, sizeof info) == sizeof info) {
            }
            state_->reopenRequested = true;
        } else if (source == kListeningSource) {
            // The one-shot interest is spent: the socket stays quiet until re-armed.
            Backend::Listening& listening = backend.listening;
            listening.interest = false;
            if (!listening.armed || fd != listening.socket) continue;
            listening.armed = false;
            std::uint32_t error = (ready & EPOLLERR) ? static_cast<std::uint32_t>(PendingSocketError(fd)) : 0;
            state_->messages.push_back({listening.window, listening.message, static_cast<std::uintptr_t>(fd),
                                        static_cast<std::intptr_t>(kSocketEventAccept | (error << 16))});
        } else if (source == kConnectionSource) {
            if (fd < 0 || static_cast<std::size_t>(fd) >= backend.watches.size()) continue;
            Backend::SocketWatch& watch = backend.watches[static_cast<std::size_t>(fd)];
            if (!watch.armed) continue;
            watch.armed = false;
            // A hang-up with nothing left to read is a close; bytes come first.
            int waiting = 0;
            bool hungUp = (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
                          (ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0);
            std::uint32_t event = hungUp || !(ready & EPOLLIN) ? kSocketEventClose : kSocketEventRead;
            std::uint32_t error = (ready & EPOLLERR) ? static_cast<std::uint32_t>(PendingSocketError(fd)) : 0;
            state_->messages.push_back({watch.window, watch.message, static_cast<std::uintptr_t>(fd),
                                        static_cast<std::intptr_t>(event | (error << 16))});
        }
    }
    backend.eventCount = 0;
}

void MessageQueue::FinishPoll() {}

int MessageQueue::ArmAcceptNotification(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket == kInvalidSocket || window == nullptr) return -1;
    if (SetSocketNonBlocking(socket) != 0) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (AddToWait(backend_->epollFd, socket, kListeningSource, EPOLLONESHOT) != 0) return -1;
    backend_->listening = {socket, window, message, true, false, false};
    backend_->SetListeningInterest(true);
    return backend_->listening.interest ? 0 : -1;
}

void MessageQueue::RearmAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend::Listening& listening = backend_->listening;
    if (socket != listening.socket || listening.window == nullptr) return;
    listening.armed = true;
    if (!listening.held && !listening.interest) backend_->SetListeningInterest(true);
}

void MessageQueue::HoldAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend::Listening& listening = backend_->listening;
    if (socket != listening.socket || listening.window == nullptr) return;
    listening.held = true;
    if (listening.interest) backend_->SetListeningInterest(false);
}

void MessageQueue::ResumeAcceptNotification(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend::Listening& listening = backend_->listening;
    if (socket != listening.socket || listening.window == nullptr) return;
    listening.held = false;
    if (listening.armed && !listening.interest) backend_->SetListeningInterest(true);
}

void MessageQueue::DisarmAcceptNotification()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (backend_->listening.socket != kInvalidSocket)
        epoll_ctl(backend_->epollFd, EPOLL_CTL_DEL, backend_->listening.socket, nullptr);
    backend_->listening = {};
}

int MessageQueue::SelectSocketEvents(SocketHandle socket, WindowHandle window, unsigned message)
{
    if (socket < 0 || window == nullptr) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend& backend = *backend_;
    std::size_t index = static_cast<std::size_t>(socket);
    if (index >= backend.watches.size())
        backend.watches.resize(std::max<std::size_t>(index + 1, backend.watches.size() * 2));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = Key(kConnectionSource, socket);
    // A descriptor watched before keeps its spent registration; a new one
    // (or one closed since) is added.
    if (epoll_ctl(backend.epollFd, EPOLL_CTL_MOD, socket, &event) != 0 &&
        (errno != ENOENT || epoll_ctl(backend.epollFd, EPOLL_CTL_ADD, socket, &event) != 0))
        return -1;
    backend.watches[index] = {window, message, true};
    return 0;
}

bool MessageQueue::CancelSocketEvents(SocketHandle socket)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    Backend& backend = *backend_;
    if (socket < 0 || static_cast<std::size_t>(socket) >= backend.watches.size()) return false;
    Backend::SocketWatch& watch = backend.watches[static_cast<std::size_t>(socket)];
    bool wasArmed = watch.armed;
    watch.armed = false;
    if (wasArmed) epoll_ctl(backend.epollFd, EPOLL_CTL_DEL, socket, nullptr);
    return wasArmed;
}

namespace {

// Blocks the signals for this thread and those it starts, and reads them
// through a descriptor in the wait: -1 or the descriptor.
int WatchSignalSet(int epollFd, std::initializer_list<int> numbers, std::uint32_t source)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : numbers) sigaddset(&signals, number);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return -1;
    if (AddToWait(epollFd, fd, source, EPOLLIN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void StopWatchingSignalSet(int epollFd, int& fd)
{
    if (fd >= 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    }
    fd = -1;
}

}  // namespace

int MessageQueue::WatchShutdownSignals(std::function<void()> onSignal)
{
    int fd = WatchSignalSet(backend_->epollFd, {SIGTERM, SIGINT, SIGHUP}, kSignalSource);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onSignal = std::move(onSignal);
    backend_->signalFd = fd;
    return 0;
}

int MessageQueue::WatchReopenSignal(std::function<void()> onReopen)
{
    int fd = WatchSignalSet(backend_->epollFd, {SIGUSR1}, kReopenSource);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onReopen = std::move(onReopen);
    backend_->reopenFd = fd;
    return 0;
}

void MessageQueue::StopWatchingSignals()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    StopWatchingSignalSet(backend_->epollFd, backend_->signalFd);
    StopWatchingSignalSet(backend_->epollFd, backend_->reopenFd);
    state_->onSignal = nullptr;
    state_->onReopen = nullptr;
}

}  // namespace kelvo
