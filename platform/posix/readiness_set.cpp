// The readiness set on POSIX: one epoll set that every worker waits on, each
// socket in it with a one-shot interest, so the kernel reports a ready socket
// to one waiter and then leaves it out until it is armed again. Stopping is
// an eventfd that stays readable: every waiter sees it, now and later.
#include "platform/readiness_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo {

namespace {

constexpr std::uint64_t kListeningKey = ReadinessSet::kFirstReservedKey;
constexpr std::uint64_t kStopKey = ReadinessSet::kFirstReservedKey + 1;

}  // namespace

struct ReadinessSet::State {
    int epollFd = -1;
    int stopFd = -1;
    SocketHandle listening = kInvalidSocket;
};

ReadinessSet::ReadinessSet() : state_(std::make_unique<State>()) {}

ReadinessSet::~ReadinessSet()
{
    Close();
}

int ReadinessSet::Open()
{
    Close();
    state_->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (state_->epollFd < 0) return -1;
    state_->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopKey;
    if (state_->stopFd < 0 || epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, state_->stopFd, &event) != 0) {
        Close();
        return -1;
    }
    return 0;
}

void ReadinessSet::Close()
{
    if (state_->stopFd >= 0) close(state_->stopFd);
    if (state_->epollFd >= 0) close(state_->epollFd);
    state_->stopFd = -1;
    state_->epollFd = -1;
    state_->listening = kInvalidSocket;
}

int ReadinessSet::WatchListening(SocketHandle listening, int)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kListeningKey;
    if (epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, listening, &event) != 0) return -1;
    state_->listening = listening;
    return 0;
}

int ReadinessSet::AcceptReady(const ReadyEvent&, SocketHandle* client, Ipv4SocketAddress* address,
                              int* addressLength, int* error)
{
    return AcceptConnection(state_->listening, client, address, addressLength, error);
}

int ReadinessSet::RearmListening(const ReadyEvent&)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kListeningKey;
    return epoll_ctl(state_->epollFd, EPOLL_CTL_MOD, state_->listening, &event) == 0 ? 0 : -1;
}

void ReadinessSet::ForgetListening()
{
    // The socket itself is kept: a worker taking its last report may still
    // accept from it, until the workers have stopped and it is closed.
    if (state_->listening != kInvalidSocket) epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, state_->listening, nullptr);
}

namespace {

int Arm(int epollFd, SocketHandle socket, std::uint64_t key, std::uint32_t events, bool first)
{
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = key;
    return epoll_ctl(epollFd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event) == 0 ? 0 : -1;
}

}  // namespace

int ReadinessSet::Watch(SocketHandle socket, std::uint64_t key, WatchFor what, bool first, const void*,
                        std::size_t)
{
    if (key >= kFirstReservedKey) return -1;
    return Arm(state_->epollFd, socket, key, what == kWatchRead ? EPOLLIN | EPOLLRDHUP : EPOLLOUT, first);
}

int ReadinessSet::PutBack(SocketHandle socket, std::uint64_t key, bool first)
{
    if (key >= kFirstReservedKey) return -1;
    // A connection that has just been answered can take bytes: it is reported
    // at once, at the end of what the kernel has ready.
    return Arm(state_->epollFd, socket, key, EPOLLIN | EPOLLOUT | EPOLLRDHUP, first);
}

void ReadinessSet::Forget(SocketHandle socket)
{
    // Closing the descriptor leaves the set; a report already taken names a key its owner no longer holds.
    epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, socket, nullptr);
}

int ReadinessSet::Wait(ReadyEvent* event, int timeoutMs)
{
    epoll_event found{};
    int count = 0;
    do {
        count = epoll_wait(state_->epollFd, &found, 1, timeoutMs);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return count;
    *event = ReadyEvent{};
    if (found.data.u64 == kStopKey) {
        event->kind = kReadyStop;
    } else if (found.data.u64 == kListeningKey) {
        event->kind = kReadyListening;
    } else {
        event->kind = kReadyConnection;
        event->key = found.data.u64;
    }
    return 1;
}

void ReadinessSet::Stop()
{
    std::uint64_t one = 1;
    // Never read, it stays readable: every wait from now on ends at once.
    ssize_t ignored = write(state_->stopFd, &one, sizeof one);
    (void)ignored;
}

bool ReadinessSet::SendsWhileWatching()
{
    return false;
}

std::size_t ReadinessSet::PendingOperations() const
{
    // epoll holds interests, not operations: a closed descriptor leaves it.
    return 0;
}

}  // namespace kelvo
