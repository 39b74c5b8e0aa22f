#pragma once
// BSD sockets in the shape the server's code expects of Winsock. Functions
// return 0 (or a count) on success and -1 on failure with *error set to one of
// the codes below when asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/handles.h"

namespace kelvo {

inline constexpr int kSocketWouldBlock = 10035;  // EAGAIN / EWOULDBLOCK
inline constexpr int kSocketNetworkDown = 10050; // ENETDOWN
inline constexpr int kSocketOtherError = 10000;
inline constexpr int kSocketNotSupported = 10045;  // the operation does not apply to this socket or file
inline constexpr int kSocketNoDescriptors = 10024;  // EMFILE / ENFILE: the file limit is reached
inline constexpr int kSocketConnectionReset = 10054; // ECONNRESET

// The 16-byte IPv4 socket address: family, port and address in network order.
struct Ipv4SocketAddress {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t address;
    std::uint8_t zero[8];
};
static_assert(sizeof(Ipv4SocketAddress) == 16);

// recv: > 0 bytes, 0 when the peer closed, -1 with *error.
[[nodiscard]] long SocketReceive(SocketHandle socket, void* buffer, std::size_t capacity, int* error);
// send without SIGPIPE: bytes accepted, or -1 with *error.
[[nodiscard]] long SocketSend(SocketHandle socket, const void* data, std::size_t length, int* error);
// As SocketSend, telling the socket that more bytes follow at once, so the
// two leave together rather than in a segment each.
[[nodiscard]] long SocketSendMore(SocketHandle socket, const void* data, std::size_t length, int* error);
// Sends up to count bytes from the file's position (which advances) without
// copying them through the caller: bytes sent, 0 at the end of the file, or
// -1 with *error (kSocketNotSupported when the file or socket cannot be used
// this way; kSocketOtherError for a failed read or send alike). Unlike the
// sends above it raises SIGPIPE on a closed connection: the process must
// ignore that signal, as PrepareProcess arranges.
[[nodiscard]] long SocketSendFile(SocketHandle socket, FileHandle file, std::size_t count, int* error);
// Sends at once whatever SocketSendMore held back.
void FlushSocket(SocketHandle socket);
// Waits until readable (or writable): 1 ready, 0 time-out, -1 failure.
[[nodiscard]] int WaitForSocket(SocketHandle socket, bool forWriting, int timeoutMs);
[[nodiscard]] int CloseSocket(SocketHandle socket);

// Lets another thread end a wait on a socket early.
class SocketWaitBreaker {
public:
    SocketWaitBreaker();
    ~SocketWaitBreaker();
    SocketWaitBreaker(const SocketWaitBreaker&) = delete;
    SocketWaitBreaker& operator=(const SocketWaitBreaker&) = delete;
    // Ends the current or the next Wait; kept until a Wait takes it.
    void Raise();
    // 1 when the socket became readable (or hung up), 0 when timeoutMs
    // passed or Raise ended the wait.
    [[nodiscard]] int Wait(SocketHandle socket, int timeoutMs);

private:
    // The backend's wake-up object (an eventfd on POSIX).
    struct State;
    std::unique_ptr<State> state_;
};
// Ends both directions so a thread blocked on the socket wakes up.
void ShutdownSocket(SocketHandle socket);

// On failure these three give the system's own words for why in *reason,
// when it is not null ("Address already in use").
[[nodiscard]] int CreateTcpSocket(SocketHandle* socket, std::string* reason = nullptr);
// Binds to every local IPv4 address on port.
[[nodiscard]] int BindSocket(SocketHandle socket, int port, std::string* reason = nullptr);
[[nodiscard]] int ListenOnSocket(SocketHandle socket, int backlog, std::string* reason = nullptr);
// The largest listen backlog the system takes (SOMAXCONN).
[[nodiscard]] int SystemMaxBacklog();
[[nodiscard]] int SetSocketNonBlocking(SocketHandle socket);
// The accepted socket is non-blocking. -1 with *error kSocketWouldBlock when
// nothing is waiting, kSocketNoDescriptors at the file limit. A connection
// that was reset while it waited is skipped.
[[nodiscard]] int AcceptConnection(SocketHandle listening, SocketHandle* client, Ipv4SocketAddress* address,
                     int* addressLength, int* error);
// The local address of a connected socket (the server's own address on it).
[[nodiscard]] int GetSocketLocalAddress(SocketHandle socket, Ipv4SocketAddress* address);
// The port a bound socket listens on, in host order.
[[nodiscard]] int GetSocketPort(SocketHandle socket);
[[nodiscard]] int CreateSocketPair(SocketHandle* first, SocketHandle* second);
// The error a socket reports (SO_ERROR) in the codes above; 0 for none.
[[nodiscard]] int PendingSocketError(SocketHandle socket);

// Raises the soft limit of open descriptors to the hard limit and returns
// the limit now in force (-1 when it cannot be read).
[[nodiscard]] long RaiseFileLimit();

[[nodiscard]] int GetLocalHostName(char* buffer, std::size_t capacity);
// Dotted decimal, as inet_ntoa gives it; out holds at least 16 bytes.
void FormatIpv4Address(const Ipv4SocketAddress& address, char* out);
// The host's official name by reverse look-up; -1 when there is none.
[[nodiscard]] int ReverseLookup(const Ipv4SocketAddress& address, char* name, std::size_t capacity);

}  // namespace kelvo
