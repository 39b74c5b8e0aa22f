// The hidden window's queue with real Winsock notifications.
#include "platform/message_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "platform/time.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

constexpr unsigned kAcceptMessage = 1047;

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

// The next message, waiting at most about ten seconds.
bool NextMessage(MessageQueue& queue, Message* message)
{
    // Looks before it waits, so a message already queued is returned at once. The wait may end
    // early without one, hence the loop.
    for (int i = 0; i < 1000; ++i) {
        if (queue.Peek(message)) return true;
        queue.WaitForActivity(10);
    }
    return false;
}

// Two rounds, because the second one proves that accepting connections arms the notification
// again.
TEST(MessageLoopWin32, AcceptNotificationComesOncePerAccept)
{
    // The main queue is shared with other tests, so this one has to leave no message and no armed
    // socket behind.
    MessageQueue& queue = MessageQueue::Main();
    WindowHandle window = CreateHiddenWindow("KelvoTestWindow", "test", Procedure);
    ASSERT_NE(window, nullptr);
    SocketHandle listening = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&listening), 0);
    // Port 0 lets the system choose a free port, which can be read back only after the bind.
    ASSERT_EQ(BindSocket(listening, 0), 0);
    ASSERT_EQ(ListenOnSocket(listening, 8), 0);
    ASSERT_EQ(queue.ArmAcceptNotification(listening, window, kAcceptMessage), 0);
    int port = GetSocketPort(listening);

    std::vector<SocketHandle> clients;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Both clients connect before any message is taken, so a notification for each client
        // would show up as a second message.
        clients.push_back(Connect(port));
        clients.push_back(Connect(port));
        Message message{};
        ASSERT_TRUE(NextMessage(queue, &message));
        EXPECT_EQ(message.window, window);
        EXPECT_EQ(message.message, kAcceptMessage);
        EXPECT_EQ(message.wParam, static_cast<std::uintptr_t>(SocketOf(listening)));
        // The low word of lParam holds the event and the high word an error code, so only the low
        // word is compared.
        EXPECT_EQ(message.lParam & 0xFFFF, static_cast<std::intptr_t>(kSocketEventAccept));
        // Disarmed until an accept: two waiting clients give one message.
        queue.WaitForActivity(200);
        EXPECT_FALSE(queue.Peek(&message));
        // The first accept arms the notification while the second client still waits, so another
        // message may be queued by the end of this loop.
        for (int i = 0; i < 2; ++i) {
            SocketHandle accepted = kInvalidSocket;
            Ipv4SocketAddress peer{};
            int length = 0;
            int error = 0;
            ASSERT_EQ(AcceptConnection(listening, &accepted, &peer, &length, &error), 0);
            char text[16];
            FormatIpv4Address(peer, text);
            EXPECT_STREQ(text, "127.0.0.1");
            static_cast<void>(CloseSocket(accepted));
        }
        // Whatever the second accept re-armed, nothing is waiting now.
        SocketHandle none = kInvalidSocket;
        Ipv4SocketAddress peer{};
        int length = 0;
        int error = 0;
        // With both clients accepted, the listening socket must report that it would block instead
        // of waiting for a third.
        EXPECT_NE(AcceptConnection(listening, &none, &peer, &length, &error), 0);
        EXPECT_EQ(error, kSocketWouldBlock);
        // Removes such a leftover; otherwise the next round could take it for its own first
        // message.
        while (queue.Peek(&message)) {
        }
    }
    // Comes before the listening socket is closed, so the queue no longer watches a socket that is
    // gone.
    queue.DisarmAcceptNotification();
    for (SocketHandle client : clients) static_cast<void>(CloseSocket(client));
    static_cast<void>(CloseSocket(listening));

    destroyed = 0;
    DestroyWindow(window);
    // The repeated call must do nothing: the procedure sees one destroy message, not two.
    DestroyWindow(window);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(IsWindowAlive(window));
    // Destroying leaves the handle valid enough to be asked about above, so the release comes
    // last.
    ReleaseWindow(window);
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

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

constexpr unsigned kConnectionMessage = 1048;

// Handles nothing, because these tests check messages as they leave the queue and never pass them
// to the window.
std::intptr_t Quiet(WindowHandle, unsigned, std::uintptr_t, std::intptr_t)
{
    return 0;
}

TEST(MessageLoopWin32, ParkedConnectionIsDeliveredOncePerSelection)
{
    MessageQueue& queue = MessageQueue::Main();
    WindowHandle window = CreateHiddenWindow("KelvoParkWindow", "test", Quiet);
    ASSERT_NE(window, nullptr);
    SocketHandle peer = kInvalidSocket;
    SocketHandle parked = kInvalidSocket;
    ASSERT_EQ(CreateSocketPair(&peer, &parked), 0);
    ASSERT_EQ(SetSocketNonBlocking(parked), 0);
    Message message{};

    // Silent: nothing comes, and a cancel finds the selection still armed.
    ASSERT_EQ(queue.SelectSocketEvents(parked, window, kConnectionMessage), 0);
    queue.WaitForActivity(200);
    EXPECT_FALSE(queue.Peek(&message));
    // Cancel returns true only if the selection was still waiting. The second call finds nothing
    // left to cancel.
    EXPECT_TRUE(queue.CancelSocketEvents(parked));
    EXPECT_FALSE(queue.CancelSocketEvents(parked));

    // Bytes: one FD_READ, however often more bytes come, until selected again.
    ASSERT_EQ(queue.SelectSocketEvents(parked, window, kConnectionMessage), 0);
    int error = 0;
    ASSERT_EQ(SocketSend(peer, "GET", 3, &error), 3);
    ASSERT_TRUE(NextMessage(queue, &message));
    EXPECT_EQ(message.window, window);
    EXPECT_EQ(message.message, kConnectionMessage);
    EXPECT_EQ(message.wParam, static_cast<std::uintptr_t>(SocketOf(parked)));
    // Compared in full, so the error part in the high word has to be zero as well.
    EXPECT_EQ(message.lParam, static_cast<std::intptr_t>(kSocketEventRead));
    // Delivering the message used up the selection, so there is nothing to cancel any more.
    EXPECT_FALSE(queue.CancelSocketEvents(parked));
    char buffer[8];
    EXPECT_EQ(SocketReceive(parked, buffer, sizeof buffer, &error), 3);
    // These two bytes arrive while nothing is selected. They stay unread and bring no message
    // until the next selection, which must report them although they came earlier.
    ASSERT_EQ(SocketSend(peer, " /", 2, &error), 2);
    queue.WaitForActivity(200);
    EXPECT_FALSE(queue.Peek(&message));

    // Bytes left unread come first, before the hang-up.
    ASSERT_EQ(queue.SelectSocketEvents(parked, window, kConnectionMessage), 0);
    ASSERT_TRUE(NextMessage(queue, &message));
    EXPECT_EQ(message.lParam, static_cast<std::intptr_t>(kSocketEventRead));
    EXPECT_EQ(SocketReceive(parked, buffer, sizeof buffer, &error), 2);

    // A peer that went away before the selection is a close.
    static_cast<void>(CloseSocket(peer));
    // Waits until the close has arrived, so the selection really starts on a connection that has
    // already ended.
    ASSERT_EQ(WaitForSocket(parked, false, 5000), 1);
    ASSERT_EQ(queue.SelectSocketEvents(parked, window, kConnectionMessage), 0);
    ASSERT_TRUE(NextMessage(queue, &message));
    // Only the low word counts here, because a close can carry an error code in the high one.
    EXPECT_EQ(message.lParam & 0xFFFF, static_cast<std::intptr_t>(kSocketEventClose));
    queue.WaitForActivity(200);
    EXPECT_FALSE(queue.Peek(&message));
    static_cast<void>(CloseSocket(parked));
    DestroyWindow(window);
    ReleaseWindow(window);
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

namespace kelvo {
namespace {

TEST(MessageLoopWin32, HeldAcceptNotificationComesOnceResumed)
{
    MessageQueue& queue = MessageQueue::Main();
    WindowHandle window = CreateHiddenWindow("KelvoHoldWindow", "test", Quiet);
    ASSERT_NE(window, nullptr);
    SocketHandle listening = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&listening), 0);
    ASSERT_EQ(BindSocket(listening, 0), 0);
    ASSERT_EQ(ListenOnSocket(listening, SystemMaxBacklog()), 0);
    ASSERT_EQ(queue.ArmAcceptNotification(listening, window, kAcceptMessage), 0);
    // Held before the client connects, so the connection arrives while notifications are held
    // back.
    queue.HoldAcceptNotification(listening);
    SocketHandle client = Connect(GetSocketPort(listening));
    ASSERT_NE(client, kInvalidSocket);
    Message message{};
    queue.WaitForActivity(300);
    EXPECT_FALSE(queue.Peek(&message));
    // The client has been waiting since before this call, so resuming has to report it without a
    // new connection.
    queue.ResumeAcceptNotification(listening);
    ASSERT_TRUE(NextMessage(queue, &message));
    EXPECT_EQ(message.message, kAcceptMessage);
    EXPECT_EQ(message.lParam & 0xFFFF, static_cast<std::intptr_t>(kSocketEventAccept));
    // No connection was accepted, so the one still waiting must not be announced a second time.
    queue.WaitForActivity(200);
    EXPECT_FALSE(queue.Peek(&message));
    queue.DisarmAcceptNotification();
    static_cast<void>(CloseSocket(client));
    static_cast<void>(CloseSocket(listening));
    DestroyWindow(window);
    ReleaseWindow(window);
}

}  // namespace
}  // namespace kelvo
