// The hidden window's queue with real Winsock notifications.
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

constexpr unsigned kAcceptMessage = 1047;

int destroyed = 0;
std::intptr_t Procedure(WindowHandle, unsigned message, std::uintptr_t, std::intptr_t)
{
    if (message == 2) ++destroyed;  // WM_DESTROY
    return 0;
}

// A client connected to the loopback port; closed by the caller.
SocketHandle Connect(int port)
{
    SocketHandle client = kInvalidSocket;
    if (CreateTcpSocket(&client) != 0) return kInvalidSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(static_cast<SOCKET>(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        CloseSocket(client);
        return kInvalidSocket;
    }
    return client;
}

// The next message, waiting at most about ten seconds.
bool NextMessage(MessageQueue& queue, Message* message)
{
    for (int i = 0; i < 1000; ++i) {
        if (queue.Peek(message)) return true;
        queue.WaitForActivity(10);
    }
    return false;
}

TEST(MessageLoopWin32, AcceptNotificationComesOncePerAccept)
{
    MessageQueue& queue = MessageQueue::Main();
    WindowHandle window = CreateHiddenWindow("KelvoTestWindow", "test", Procedure);
    ASSERT_NE(window, nullptr);
    SocketHandle listening = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&listening), 0);
    ASSERT_EQ(BindSocket(listening, 0), 0);
    ASSERT_EQ(ListenOnSocket(listening, 8), 0);
    ASSERT_EQ(queue.ArmAcceptNotification(listening, window, kAcceptMessage), 0);
    int port = GetSocketPort(listening);

    std::vector<SocketHandle> clients;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        clients.push_back(Connect(port));
        clients.push_back(Connect(port));
        Message message{};
        ASSERT_TRUE(NextMessage(queue, &message));
        EXPECT_EQ(message.window, window);
        EXPECT_EQ(message.message, kAcceptMessage);
        EXPECT_EQ(message.wParam, static_cast<std::uintptr_t>(static_cast<unsigned>(listening)));
        EXPECT_EQ(message.lParam & 0xFFFF, static_cast<std::intptr_t>(FD_ACCEPT));
        // Disarmed until an accept: two waiting clients give one message.
        queue.WaitForActivity(200);
        EXPECT_FALSE(queue.Peek(&message));
        for (int i = 0; i < 2; ++i) {
            SocketHandle accepted = kInvalidSocket;
            Ipv4SocketAddress peer{};
            int length = 0;
            int error = 0;
            ASSERT_EQ(AcceptConnection(listening, &accepted, &peer, &length, &error), 0);
            char text[16];
            FormatIpv4Address(peer, text);
            EXPECT_STREQ(text, "127.0.0.1");
            CloseSocket(accepted);
        }
        // Whatever the second accept re-armed, nothing is waiting now.
        SocketHandle none = kInvalidSocket;
        Ipv4SocketAddress peer{};
        int length = 0;
        int error = 0;
        EXPECT_NE(AcceptConnection(listening, &none, &peer, &length, &error), 0);
        EXPECT_EQ(error, kSocketWouldBlock);
        while (queue.Peek(&message)) {
        }
    }
    queue.DisarmAcceptNotification();
    for (SocketHandle client : clients) CloseSocket(client);
    CloseSocket(listening);

    destroyed = 0;
    DestroyWindow(window);
    DestroyWindow(window);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(IsWindowAlive(window));
    ReleaseWindow(window);
}

TEST(MessageLoopWin32, PostedMessagesComeInOrderThenTheQuit)
{
    MessageQueue queue;
    std::thread poster([&queue] {
        for (unsigned i = 0; i < 3; ++i) queue.Post({nullptr, 0x400u + i, i, 0});
        queue.PostQuit(7);
    });
    Message message{};
    int code = 0;
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.Get(&message, &code));
        EXPECT_EQ(message.message, 0x400u + i);
    }
    EXPECT_FALSE(queue.Get(&message, &code));
    EXPECT_EQ(code, 7);
    poster.join();
}

TEST(MessageLoopWin32, SocketPairCarriesBytesBothWays)
{
    SocketHandle first = kInvalidSocket;
    SocketHandle second = kInvalidSocket;
    ASSERT_EQ(CreateSocketPair(&first, &second), 0);
    int error = 0;
    EXPECT_EQ(SocketSend(first, "ping", 4, &error), 4);
    ASSERT_EQ(WaitForSocket(second, false, 5000), 1);
    char buffer[8];
    EXPECT_EQ(SocketReceive(second, buffer, sizeof buffer, &error), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(WaitForSocket(first, false, 50), 0);
    CloseSocket(second);
    ASSERT_EQ(WaitForSocket(first, false, 5000), 1);
    EXPECT_EQ(SocketReceive(first, buffer, sizeof buffer, &error), 0);
    CloseSocket(first);
}

}  // namespace
}  // namespace kelvo
