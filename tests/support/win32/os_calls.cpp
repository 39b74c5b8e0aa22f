// The socket calls of tests/support/os_calls.h on Winsock: the ones the
// portable tests of the platform layer make under Windows. A descriptor is
// the SOCKET's value, which fits an int in a 32-bit process.
#include "tests/support/os_calls.h"

#include "platform/win32/windows_api.h"

namespace kelvo::test {

namespace {

SOCKET SocketOfDescriptor(int fd)
{
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

}  // namespace

bool SetReceiveBufferSize(int fd, int bytes)
{
    return setsockopt(SocketOfDescriptor(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}

bool SetSendBufferSize(int fd, int bytes)
{
    return setsockopt(SocketOfDescriptor(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}

void CloseWithReset(int fd)
{
    linger zero{1, 0};
    setsockopt(SocketOfDescriptor(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&zero), sizeof zero);
    closesocket(SocketOfDescriptor(fd));
}

int ConnectToLoopback(int port, int receiveBufferBytes)
{
    SocketHandle client = kInvalidSocket;
    if (CreateTcpSocket(&client) != 0) return -1;
    int fd = static_cast<int>(client);
    if (receiveBufferBytes > 0) SetReceiveBufferSize(fd, receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(SocketOf(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(SocketOf(client));
        return -1;
    }
    return fd;
}

}  // namespace kelvo::test
