// The message loop's wait on POSIX: one epoll set holds the wake counter
// (an eventfd), and the shutdown signals and the reopen signal (a signalfd
// each).
#include <atomic>
#include <initializer_list>
#include <csignal>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/message_queue_state.h"

namespace kelvo {

namespace {

// Set when the main queue's wait could not be made: without it no message
// can reach a window.
std::atomic<bool> mainWaitMissing{false};

}  // namespace

WindowHandle CreateHiddenWindow(const char* className, const char* title, WindowProcedure procedure)
{
    static_cast<void>(title);
    if (className == nullptr || className[0] == '\0' || procedure == nullptr) return nullptr;
    static_cast<void>(MessageQueue::Main());
    if (mainWaitMissing.load()) return nullptr;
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
constexpr std::uint32_t kReopenSource = 3;
constexpr int kEventsPerWait = 3;  // the wake counter and the two signal descriptors

// Packs source and descriptor into one epoll key, which TakeInSources splits again: source 3 with
// descriptor 7 gives 0x0000000300000007. The cast to 32 bits keeps a negative descriptor from
// spilling its sign into the source half.
std::uint64_t Key(std::uint32_t source, int fd)
{
    return (static_cast<std::uint64_t>(source) << 32) | static_cast<std::uint32_t>(fd);
}

// Fails for a descriptor that is already in the set, since EPOLL_CTL_ADD does not replace an
// entry.
int AddToWait(int epollFd, int fd, std::uint32_t source, std::uint32_t events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = Key(source, fd);
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : -1;
}

}  // namespace

// The signal descriptors are guarded by the queue's mutex.
struct MessageQueue::Backend {
    int epollFd = -1;
    int wakeFd = -1;
    int signalFd = -1;
    int reopenFd = -1;
    epoll_event events[kEventsPerWait];
    int eventCount = 0;
};

MessageQueue::MessageQueue() : state_(std::make_unique<State>()), backend_(std::make_unique<Backend>())
{
    backend_->epollFd = epoll_create1(EPOLL_CLOEXEC);
    backend_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (backend_->epollFd < 0 || backend_->wakeFd < 0 ||
        AddToWait(backend_->epollFd, backend_->wakeFd, kWakeSource, EPOLLIN) != 0)
        mainWaitMissing.store(true);
}

MessageQueue::~MessageQueue()
{
    // Comes first because it takes the signal descriptor out of the epoll set, which must still be
    // open.
    StopWatchingSignals();
    if (backend_->wakeFd >= 0) close(backend_->wakeFd);
    if (backend_->epollFd >= 0) close(backend_->epollFd);
}

void MessageQueue::Wake()
{
    // Wakes add up until they are read: three before one read leave 3, and that read takes the
    // counter back to 0. Should the counter be full, the write fails without blocking, and the
    // wait ends anyway because the counter is readable.
    std::uint64_t one = 1;
    ssize_t ignored = write(backend_->wakeFd, &one, sizeof one);
    (void)ignored;
}

void MessageQueue::WaitForSources(int timeoutMs)
{
    // Runs without the mutex, so no other thread may be in TakeInSources meanwhile. A timeout of
    // -1 waits without limit and 0 only looks. A failed wait, such as one cut short by a signal,
    // counts as no events; what does not fit in the array stays ready for the next wait.
    int count = epoll_wait(backend_->epollFd, backend_->events, kEventsPerWait, timeoutMs);
    backend_->eventCount = count < 0 ? 0 : count;
}

// Takes in what the wait found on the wake counter and the signals: a
// shutdown or a reopen request.
void MessageQueue::TakeInSources()
{
    Backend& backend = *backend_;
    for (int i = 0; i < backend.eventCount; ++i) {
        std::uint32_t source = static_cast<std::uint32_t>(backend.events[i].data.u64 >> 32);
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
        }
    }
    backend.eventCount = 0;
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
