// The POSIX backend's sockets: what an accepted connection is set up with.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvo {
namespace {

int OptionOf(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
    return value;
}

// The accept itself sets nothing: the accepted socket inherits TCP_NODELAY
// from the listening socket, and is non-blocking.
TEST(SocketsPosixTest, AnAcceptedConnectionSendsWithoutDelayAndDoesNotBlock)
{
    SocketHandle listening = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&listening), 0);
    ASSERT_EQ(BindSocket(listening, 0), 0);
    ASSERT_EQ(ListenOnSocket(listening, 4), 0);
    Ipv4SocketAddress local{};
    ASSERT_EQ(GetSocketLocalAddress(listening, &local), 0);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = local.port;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);

    SocketHandle accepted = kInvalidSocket;
    Ipv4SocketAddress peer{};
    int length = 0;
    int error = 0;
    ASSERT_EQ(AcceptConnection(listening, &accepted, &peer, &length, &error), 0);
    EXPECT_EQ(OptionOf(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
    char byte = 0;
    EXPECT_EQ(SocketReceive(accepted, &byte, 1, &error), -1);
    EXPECT_EQ(error, kSocketWouldBlock);

    EXPECT_EQ(CloseSocket(accepted), 0);
    close(client);
    EXPECT_EQ(CloseSocket(listening), 0);
}

}  // namespace
}  // namespace kelvo
