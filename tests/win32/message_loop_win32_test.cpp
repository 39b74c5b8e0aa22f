// The hidden window's queue, its timers and Winsock beside it.
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "platform/time.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

// Outside the test because Procedure is a plain function and cannot capture a local counter.
int destroyed = 0;
std::intptr_t Procedure(WindowHandle, unsigned message, std::uintptr_t, std::intptr_t)
{
    if (message == kMessageDestroy) ++destroyed;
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
    if (connect(SocketOf(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A failed connection is closed here, so the caller has something to close only when the
        // result is valid.
        static_cast<void>(CloseSocket(client));
        return kInvalidSocket;
    }
    return client;
}

TEST(MessageLoopWin32, DestroyIsDeliveredOnce)
{
    WindowHandle window = CreateHiddenWindow("KelvoTestWindow", "test", Procedure);
    ASSERT_NE(window, nullptr);
    destroyed = 0;
    DestroyWindow(window);
    DestroyWindow(window);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(IsWindowAlive(window));
    ReleaseWindow(window);
}

TEST(MessageLoopWin32, AcceptedConnectionNamesItsPeerAndNoneWaitingWouldBlock)
{
    SocketHandle listening = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&listening), 0);
    ASSERT_EQ(BindSocket(listening, 0), 0);
    ASSERT_EQ(ListenOnSocket(listening, 8), 0);
    ASSERT_EQ(SetSocketNonBlocking(listening), 0);
    SocketHandle client = Connect(GetSocketPort(listening));
    ASSERT_NE(client, kInvalidSocket);
    ASSERT_EQ(WaitForSocket(listening, false, 5000), 1);
    SocketHandle accepted = kInvalidSocket;
    Ipv4SocketAddress peer{};
    int length = 0;
    int error = 0;
    ASSERT_EQ(AcceptConnection(listening, &accepted, &peer, &length, &error), 0);
    char text[16];
    FormatIpv4Address(peer, text);
    EXPECT_STREQ(text, "127.0.0.1");
    static_cast<void>(CloseSocket(accepted));
    SocketHandle none = kInvalidSocket;
    EXPECT_NE(AcceptConnection(listening, &none, &peer, &length, &error), 0);
    EXPECT_EQ(error, kSocketWouldBlock);
    static_cast<void>(CloseSocket(client));
    static_cast<void>(CloseSocket(listening));
}

// Posts from another thread, so Get has to wake up for messages that may arrive after it started
// waiting.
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
    // The quit was posted last and comes out last. Get reports it by returning false and handing
    // over the exit code.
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
    // 1 means that the socket is ready and 0 that the time ran out.
    ASSERT_EQ(WaitForSocket(second, false, 5000), 1);
    char buffer[8];
    EXPECT_EQ(SocketReceive(second, buffer, sizeof buffer, &error), 4);
    // The length is given because the received bytes have no terminator.
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(WaitForSocket(first, false, 50), 0);
    static_cast<void>(CloseSocket(second));
    // A closed peer also makes the socket readable, and the receive then gives 0 bytes, the end of
    // the stream.
    ASSERT_EQ(WaitForSocket(first, false, 5000), 1);
    EXPECT_EQ(SocketReceive(first, buffer, sizeof buffer, &error), 0);
    static_cast<void>(CloseSocket(first));
}

TEST(MessageLoopWin32, TimersComeOnceAndMoveWhenSetAgain)
{
    MessageQueue queue;
    WindowHandle window = nullptr;
    queue.SetTimer(window, 1, 50);
    queue.SetTimer(window, 2, 10000);
    // Setting timer 2 again moves it from 10000 to 20 ms and does not add a second one, so it
    // fires before timer 1 at 50 ms.
    queue.SetTimer(window, 2, 20);
    queue.SetTimer(window, 3, 30);
    queue.KillTimer(window, 3);
    std::vector<std::uintptr_t> fired;
    Message message{};
    int code = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(queue.Get(&message, &code));
        EXPECT_EQ(message.message, kMessageTimer);
        EXPECT_EQ(message.window, window);
        fired.push_back(message.wParam);
    }
    EXPECT_EQ(fired, (std::vector<std::uintptr_t>{2, 1}));
    // Long enough for the stopped timer 3, due after 30 ms, and for a second firing of timer 1 or
    // 2, none of which may come.
    queue.WaitForActivity(100);
    EXPECT_FALSE(queue.Peek(&message));
}

TEST(MessageLoopWin32, RaiseEndsASocketWaitEarly)
{
    SocketHandle first = kInvalidSocket;
    SocketHandle second = kInvalidSocket;
    ASSERT_EQ(CreateSocketPair(&first, &second), 0);
    SocketWaitBreaker breaker;
    // Raised while nobody is waiting: the signal must be kept for the next wait and not get lost.
    breaker.Raise();
    // Taken by the next wait, which ends at once; the one after waits its time.
    EXPECT_EQ(breaker.Wait(second, 10000), 0);
    // This time the raise comes about 50 ms later, when the wait is expected to be under way.
    std::thread raiser([&breaker] {
        SleepMs(50);
        breaker.Raise();
    });
    EXPECT_EQ(breaker.Wait(second, 10000), 0);
    raiser.join();
    int error = 0;
    ASSERT_EQ(SocketSend(first, "x", 1, &error), 1);
    // No signal is left over, so the waiting byte decides and the result is 1, not 0.
    EXPECT_EQ(breaker.Wait(second, 10000), 1);
    EXPECT_GT(SystemMaxBacklog(), 0);
    static_cast<void>(CloseSocket(first));
    static_cast<void>(CloseSocket(second));
}

}  // namespace
}  // namespace kelvo
