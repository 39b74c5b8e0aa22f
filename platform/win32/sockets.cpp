// Winsock. Handles are SOCKETs, which fit the portable int handle in a 32-bit
// process; Winsock is started on first use and stays up for the process.
#include "platform/sockets.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/time.h"
#include "platform/win32/windows_api.h"

#include <ws2tcpip.h>

namespace kelvo {
namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);

// 0 once Winsock is started, else the error WSAStartup returned (it sets
// no last error of its own).
int WinsockStartError()
{
    static std::once_flag once;
    static int error = 0;
    std::call_once(once, [] {
        WSADATA data{};
        error = WSAStartup(kWinsockVersion, &data);
    });
    return error;
}

bool WinsockReady()
{
    return WinsockStartError() == 0;
}

int TranslateError(int code)
{
    if (code == WSAEWOULDBLOCK) return kSocketWouldBlock;
    if (code == WSAENETDOWN) return kSocketNetworkDown;
    if (code == WSAEMFILE || code == WSAENOBUFS) return kSocketNoDescriptors;
    if (code == WSAECONNRESET) return kSocketConnectionReset;
    if (code == WSAEOPNOTSUPP || code == WSAENOTSOCK) return kSocketNotSupported;
    return kSocketOtherError;
}

void SetError(int* error)
{
    if (error != nullptr) *error = TranslateError(WSAGetLastError());
}

int ChunkOf(std::size_t length)
{
    return length > 0x40000000u ? 0x40000000 : static_cast<int>(length);
}

}  // namespace

long SocketReceive(SocketHandle socket, void* buffer, std::size_t capacity, int* error)
{
    int n = recv(SocketOf(socket), static_cast<char*>(buffer), ChunkOf(capacity), 0);
    if (n != SOCKET_ERROR) return n;
    SetError(error);
    return -1;
}

long SocketSend(SocketHandle socket, const void* data, std::size_t length, int* error)
{
    int n = send(SocketOf(socket), static_cast<const char*>(data), ChunkOf(length), 0);
    if (n != SOCKET_ERROR) return n;
    SetError(error);
    return -1;
}

long SocketSendMore(SocketHandle socket, const void* data, std::size_t length, int* error)
{
    // Winsock has no "more follows" flag; the connection's Nagle setting decides.
    return SocketSend(socket, data, length, error);
}

long SocketSendFile(SocketHandle, FileHandle, std::size_t, int* error)
{
    // The copy loop of the caller does the work: TransmitFile is not in Winsock 1.1.
    if (error != nullptr) *error = kSocketNotSupported;
    return -1;
}

void FlushSocket(SocketHandle socket)
{
    BOOL yes = TRUE;
    setsockopt(SocketOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

int WaitForSocket(SocketHandle socket, bool forWriting, int timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(SocketOf(socket), &set);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(SocketOf(socket), &failed);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A failed connect or a reset shows in the exception set on Windows.
    int result = select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, &failed,
                        timeoutMs < 0 ? nullptr : &limit);
    if (result == SOCKET_ERROR) return -1;
    return result > 0 ? 1 : 0;
}

int CloseSocket(SocketHandle socket)
{
    return closesocket(SocketOf(socket)) == 0 ? 0 : -1;
}

void ShutdownSocket(SocketHandle socket)
{
    shutdown(SocketOf(socket), SD_BOTH);
}

namespace {

// The system's words for the last Winsock failure (or code's), without the
// line end and the full stop a message ends with.
int FailWithReason(std::string* reason, int code = WSAGetLastError())
{
    if (reason == nullptr) return -1;
    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string words(text, length);
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n' || words.back() == ' ' || words.back() == '.'))
        words.pop_back();
    *reason = words.empty() ? "error " + std::to_string(code) : words;
    return -1;
}

}  // namespace

int CreateTcpSocket(SocketHandle* result, std::string* reason)
{
    if (int error = WinsockStartError(); error != 0) return FailWithReason(reason, error);
    // Not inherited: a script started later must not hold the server's
    // sockets. Overlapped, as socket() makes them: the readiness set waits
    // on them through a completion port.
    SOCKET created = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (created == INVALID_SOCKET) created = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (created == INVALID_SOCKET) return FailWithReason(reason);
    SetHandleInformation(HandleOfSocket(created), HANDLE_FLAG_INHERIT, 0);
    *result = SocketHandleOf(created);
    return 0;
}

int BindSocket(SocketHandle socket, int port, std::string* reason)
{
    // On Windows SO_REUSEADDR would let a second server take the port; the
    // exclusive option makes sure a port in use fails the bind.
    BOOL yes = TRUE;
    setsockopt(SocketOf(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u_short>(port));
    return bind(SocketOf(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                             : FailWithReason(reason);
}

int ListenOnSocket(SocketHandle socket, int backlog, std::string* reason)
{
    return listen(SocketOf(socket), backlog) == 0 ? 0 : FailWithReason(reason);
}

int PendingSocketError(SocketHandle socket)
{
    int code = 0;
    int length = sizeof code;
    if (getsockopt(SocketOf(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0)
        return kSocketOtherError;
    return code == 0 ? 0 : TranslateError(code);
}

// Winsock 2 takes SOMAXCONN as "as many as the provider allows".
int SystemMaxBacklog()
{
    return SOMAXCONN;
}

// Sockets are kernel objects on Windows, limited by memory alone, and the C
// run-time's descriptor table is not used for them: no limit applies.
long RaiseFileLimit()
{
    return -1;
}

// The breaker is a loopback datagram socket: Raise sends it a datagram,
// which a select on it together with the connection sees.
struct SocketWaitBreaker::State {
    SOCKET breaker = INVALID_SOCKET;
};

SocketWaitBreaker::SocketWaitBreaker() : state_(std::make_unique<State>())
{
    if (!WinsockReady()) return;
    SOCKET breaker = WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (breaker == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u_long yes = 1;
    if (bind(breaker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ioctlsocket(breaker, FIONBIO, &yes) != 0) {
        closesocket(breaker);
        return;
    }
    state_->breaker = breaker;
}

SocketWaitBreaker::~SocketWaitBreaker()
{
    if (state_->breaker != INVALID_SOCKET) closesocket(state_->breaker);
}

void SocketWaitBreaker::Raise()
{
    if (state_->breaker == INVALID_SOCKET) return;
    sockaddr_in self{};
    int length = sizeof self;
    if (getsockname(state_->breaker, reinterpret_cast<sockaddr*>(&self), &length) != 0) return;
    char one = 1;
    sendto(state_->breaker, &one, 1, 0, reinterpret_cast<sockaddr*>(&self), length);
}

int SocketWaitBreaker::Wait(SocketHandle socket, int timeoutMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(SocketOf(socket), &readable);
    if (state_->breaker != INVALID_SOCKET) FD_SET(state_->breaker, &readable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int result = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
    if (result <= 0) return 0;
    if (state_->breaker != INVALID_SOCKET && FD_ISSET(state_->breaker, &readable)) {
        // Every Raise so far is taken at once.
        char drained[16];
        while (recv(state_->breaker, drained, sizeof drained, 0) > 0) {
        }
    }
    return FD_ISSET(SocketOf(socket), &readable) ? 1 : 0;
}

int SetSocketNonBlocking(SocketHandle socket)
{
    u_long yes = 1;
    return ioctlsocket(SocketOf(socket), FIONBIO, &yes) == 0 ? 0 : -1;
}

int AcceptConnection(SocketHandle listening, SocketHandle* client, Ipv4SocketAddress* address,
                     int* addressLength, int* error)
{
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET accepted = INVALID_SOCKET;
    for (;;) {
        length = sizeof peer;
        accepted = accept(SocketOf(listening), reinterpret_cast<sockaddr*>(&peer), &length);
        // A connection reset while it waited is skipped for the next one.
        if (accepted != INVALID_SOCKET || WSAGetLastError() != WSAECONNRESET) break;
    }
    if (accepted == INVALID_SOCKET) {
        SetError(error);
        return -1;
    }
    SetHandleInformation(HandleOfSocket(accepted), HANDLE_FLAG_INHERIT, 0);
    u_long yes = 1;
    ioctlsocket(accepted, FIONBIO, &yes);
    BOOL noDelay = TRUE;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, &peer, static_cast<std::size_t>(length) < sizeof *address ? length : sizeof *address);
    *addressLength = length;
    *client = SocketHandleOf(accepted);
    return 0;
}

int GetSocketLocalAddress(SocketHandle socket, Ipv4SocketAddress* address)
{
    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(SocketOf(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    if (local.sin_family != AF_INET) return -1;
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, &local, sizeof local);
    return 0;
}

// Windows has no socketpair: two ends of a loopback connection stand in.
int CreateSocketPair(SocketHandle* first, SocketHandle* second)
{
    SocketHandle listening = kInvalidSocket;
    if (CreateTcpSocket(&listening) != 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SocketHandle connecting = kInvalidSocket;
    SOCKET accepted = INVALID_SOCKET;
    bool made = bind(SocketOf(listening), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(SocketOf(listening), 1) == 0 &&
                getsockname(SocketOf(listening), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                CreateTcpSocket(&connecting) == 0 &&
                connect(SocketOf(connecting), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (made) accepted = accept(SocketOf(listening), nullptr, nullptr);
    closesocket(SocketOf(listening));
    if (!made || accepted == INVALID_SOCKET) {
        if (connecting != kInvalidSocket) closesocket(SocketOf(connecting));
        return -1;
    }
    SetHandleInformation(HandleOfSocket(accepted), HANDLE_FLAG_INHERIT, 0);
    *first = connecting;
    *second = SocketHandleOf(accepted);
    return 0;
}

int GetLocalHostName(char* buffer, std::size_t capacity)
{
    if (capacity == 0) return -1;
    if (!WinsockReady() || gethostname(buffer, static_cast<int>(capacity)) != 0) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[capacity - 1] = '\0';
    return 0;
}

int ReverseLookup(const Ipv4SocketAddress& address, char* name, std::size_t capacity)
{
    if (!WinsockReady()) return -1;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address.address;
    in.sin_port = address.port;
    if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, name, static_cast<DWORD>(capacity), nullptr, 0,
                    NI_NAMEREQD) != 0)
        return -1;
    return 0;
}

}  // namespace kelvo
