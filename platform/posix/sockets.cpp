#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/time.h"

namespace kelvo {
namespace {

int TranslateError(int code)
{
    if (code == EAGAIN || code == EWOULDBLOCK) return kSocketWouldBlock;
    if (code == ENETDOWN) return kSocketNetworkDown;
    if (code == EMFILE || code == ENFILE) return kSocketNoDescriptors;
    if (code == ECONNRESET) return kSocketConnectionReset;
    return kSocketOtherError;
}

void SetError(int* error)
{
    if (error != nullptr) *error = TranslateError(errno);
}

}  // namespace

// With a capacity above zero, 0 from a stream means the peer closed its side. Only a signal is
// retried, so a non-blocking socket with nothing waiting returns -1 with kSocketWouldBlock.
long SocketReceive(SocketHandle socket, void* buffer, std::size_t capacity, int* error)
{
    for (;;) {
        ssize_t n = recv(socket, buffer, capacity, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        SetError(error);
        return -1;
    }
}

long SocketSend(SocketHandle socket, const void* data, std::size_t length, int* error)
{
    for (;;) {
        // MSG_NOSIGNAL turns a send on a closed connection into an ordinary error; without it
        // SIGPIPE would by default end the process.
        ssize_t n = send(socket, data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        SetError(error);
        return -1;
    }
}

long SocketSendMore(SocketHandle socket, const void* data, std::size_t length, int* error)
{
    for (;;) {
        // MSG_MORE lets TCP hold back a partial segment and join it with what follows, such as a
        // header with its body. A later send without the flag, or FlushSocket, lets it out.
        ssize_t n = send(socket, data, length, MSG_NOSIGNAL | MSG_MORE);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        SetError(error);
        return -1;
    }
}

long SocketSendFile(SocketHandle socket, FileHandle file, std::size_t count, int* error)
{
    for (;;) {
        // The null offset makes sendfile read from the file's own position and advance it, so
        // after a short count the next call continues where this one stopped.
        ssize_t n = sendfile(socket, file, nullptr, count);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        // These codes mean that sendfile does not work with this file or socket. They get a code
        // of their own, so the caller can tell this from a broken connection and send another way.
        bool unsupported = errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
        SetError(error);
        if (unsupported && error != nullptr) *error = kSocketNotSupported;
        return -1;
    }
}

void FlushSocket(SocketHandle socket)
{
    // Setting TCP_NODELAY pushes what is queued; other sockets queue nothing.
    int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int WaitForSocket(SocketHandle socket, bool forWriting, int timeoutMs)
{
    pollfd entry{socket, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    // A fixed deadline keeps signals from stretching the wait: with 1000 ms asked and an
    // interruption after 300, the next poll gets 700.
    std::uint64_t deadline = TickCountMs() + static_cast<std::uint64_t>(timeoutMs);
    for (;;) {
        std::uint64_t now = TickCountMs();
        int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
        int result = poll(&entry, 1, remaining);
        if (result > 0) return 1;
        if (result == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

struct SocketWaitBreaker::State {
    int fd = -1;
};

SocketWaitBreaker::SocketWaitBreaker() : state_(std::make_unique<State>())
{
    // The counter remembers a Raise made before Wait begins, so that wake-up is not lost; several
    // raises before one Wait end it just once.
    state_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SocketWaitBreaker::~SocketWaitBreaker()
{
    if (state_->fd >= 0) close(state_->fd);
}

void SocketWaitBreaker::Raise()
{
    std::uint64_t one = 1;
    ssize_t ignored = write(state_->fd, &one, sizeof one);
    (void)ignored;
}

// Returns 1 only when the socket has something to report, which includes an error or hang-up. A
// timeout, a failed poll and a raise alone all give 0.
int SocketWaitBreaker::Wait(SocketHandle socket, int timeoutMs)
{
    pollfd entries[2] = {{socket, POLLIN, 0}, {state_->fd, POLLIN, 0}};
    int result;
    do {
        result = poll(entries, 2, timeoutMs);
    } while (result < 0 && errno == EINTR);
    if (result <= 0) return 0;
    if (entries[1].revents & POLLIN) {
        // Reading sets the counter back to zero; left raised, it would end later waits at once.
        std::uint64_t value;
        ssize_t ignored = read(state_->fd, &value, sizeof value);
        (void)ignored;
    }
    return entries[0].revents != 0 ? 1 : 0;
}

int CloseSocket(SocketHandle socket)
{
    // Not retried after EINTR: Linux has released the descriptor by then, and its number may
    // already belong to a file another thread opened.
    return close(socket) == 0 ? 0 : -1;
}

void ShutdownSocket(SocketHandle socket)
{
    shutdown(socket, SHUT_RDWR);
}

namespace {

int FailWithReason(std::string* reason)
{
    if (reason != nullptr) *reason = std::strerror(errno);
    return -1;
}

}  // namespace

int CreateTcpSocket(SocketHandle* result, std::string* reason)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailWithReason(reason);
    *result = fd;
    return 0;
}

int BindSocket(SocketHandle socket, int port, std::string* reason)
{
    // Lets a restarted server bind while old connections linger in TIME_WAIT;
    // it does not let two servers share a port.
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : FailWithReason(reason);
}

int ListenOnSocket(SocketHandle socket, int backlog, std::string* reason)
{
    // Accepted sockets inherit TCP_NODELAY from the listening one, which
    // saves a call per connection.
    int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return listen(socket, backlog) == 0 ? 0 : FailWithReason(reason);
}

int SystemMaxBacklog()
{
    return SOMAXCONN;
}

int SetSocketNonBlocking(SocketHandle socket)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int AcceptConnection(SocketHandle listening, SocketHandle* client, Ipv4SocketAddress* address,
                     int* addressLength, int* error)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    for (;;) {
        int fd = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            std::memset(address, 0, sizeof *address);
            std::memcpy(address, &peer, length < sizeof *address ? length : sizeof *address);
            *addressLength = static_cast<int>(length);
            *client = fd;
            return 0;
        }
        // A connection reset before it was taken is gone: take the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        SetError(error);
        return -1;
    }
}

int GetSocketLocalAddress(SocketHandle socket, Ipv4SocketAddress* address)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    if (local.ss_family != AF_INET) return -1;
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, &local, sizeof(sockaddr_in));
    return 0;
}

int CreateSocketPair(SocketHandle* first, SocketHandle* second)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    *first = fds[0];
    *second = fds[1];
    return 0;
}

int PendingSocketError(SocketHandle socket)
{
    int code = 0;
    socklen_t length = sizeof code;
    // Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) != 0) return kSocketOtherError;
    return code == 0 ? 0 : TranslateError(code);
}

long RaiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    // A process may raise its soft limit up to the hard one without privileges. With 1024 soft and
    // 4096 hard the result is 4096, or 1024 if raising fails.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(1) << 30) return 1l << 30;
    return static_cast<long>(limit.rlim_cur);
}

int GetLocalHostName(char* buffer, std::size_t capacity)
{
    if (capacity == 0) return -1;
    if (gethostname(buffer, capacity) != 0) {
        buffer[0] = '\0';
        return -1;
    }
    // gethostname need not end a name it had to cut short, so the end is set here.
    buffer[capacity - 1] = '\0';
    return 0;
}

int ReverseLookup(const Ipv4SocketAddress& address, char* name, std::size_t capacity)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address.address;
    in.sin_port = address.port;
    // NI_NAMEREQD makes an address without a name fail instead of coming back as digits. The call
    // may wait on a name server.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, name, static_cast<socklen_t>(capacity), nullptr,
                    0, NI_NAMEREQD) != 0)
        return -1;
    return 0;
}

}  // namespace kelvo
