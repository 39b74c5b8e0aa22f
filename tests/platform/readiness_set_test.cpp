// The readiness set as every backend keeps it, on real loopback sockets:
// each readiness goes to one of the threads waiting, once; a put-back comes
// at once; the stop reaches every waiter; accepts run several at a time; a
// write watch waits for a peer that reads; and a socket closed or forgotten
// with a watch outstanding is never reported and holds nothing.
#include "platform/readiness_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

// How long a report that is due may take at most, and a look long enough
// to see one that must not come.
constexpr int kReportMs = 10000;
constexpr int kQuietMs = 300;

// Bytes that tell where in a stream they stand.
std::string Pattern(std::size_t offset, std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (offset + i) % 23);
    return bytes;
}

SocketHandle ConnectClient(int port)
{
    int fd = test::ConnectToLoopback(port);
    return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

// The port of an address, in host order.
int PortOf(const Ipv4SocketAddress& address)
{
    return (address.port >> 8 | address.port << 8) & 0xFFFF;
}

// Everything the socket has now, without waiting: the count, or -1 when the
// peer is gone.
long DrainNow(SocketHandle socket)
{
    char buffer[4096];
    long total = 0;
    for (;;) {
        int error = 0;
        long got = SocketReceive(socket, buffer, sizeof buffer, &error);
        if (got > 0) {
            total += got;
            continue;
        }
        if (got < 0 && error == kSocketWouldBlock) return total;
        return total > 0 ? total : -1;
    }
}

// Reads exactly length bytes from a blocking socket; fewer when it ends.
std::string ReadExactly(SocketHandle socket, std::size_t length)
{
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < length && WaitForSocket(socket, false, kReportMs) == 1) {
        int error = 0;
        std::size_t want = std::min(sizeof buffer, length - bytes.size());
        long got = SocketReceive(socket, buffer, want, &error);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

class ReadinessSetTest : public ::testing::Test {
protected:
    struct Pair {
        SocketHandle watched = kInvalidSocket;  // non-blocking, as the server's connections are
        SocketHandle peer = kInvalidSocket;
    };

    void SetUp() override { ASSERT_EQ(set.Open(), 0); }
    void TearDown() override
    {
        StopWaiters();
        for (SocketHandle socket : sockets)
            if (socket != kInvalidSocket) static_cast<void>(CloseSocket(socket));
        set.Close();
    }

    // Waiters borrow the test's locals: they end before the locals do.
    void StopWaiters()
    {
        set.Stop();
        for (std::thread& waiter : waiters) waiter.join();
        waiters.clear();
    }

    Pair NewPair()
    {
        Pair pair;
        EXPECT_EQ(CreateSocketPair(&pair.peer, &pair.watched), 0);
        EXPECT_EQ(SetSocketNonBlocking(pair.watched), 0);
        sockets.push_back(pair.watched);
        sockets.push_back(pair.peer);
        return pair;
    }

    void Close(SocketHandle& socket)
    {
        for (SocketHandle& kept : sockets)
            if (kept == socket) kept = kInvalidSocket;
        static_cast<void>(CloseSocket(socket));
        socket = kInvalidSocket;
    }

    // A listening socket on a free loopback port, watched with that many
    // accepts outstanding.
    void WatchNewListening(int outstanding, SocketHandle* listening)
    {
        ASSERT_EQ(CreateTcpSocket(listening), 0);
        sockets.push_back(*listening);
        ASSERT_EQ(BindSocket(*listening, 0), 0);
        ASSERT_EQ(ListenOnSocket(*listening, SystemMaxBacklog()), 0);
        ASSERT_EQ(SetSocketNonBlocking(*listening), 0);
        ASSERT_EQ(set.WatchListening(*listening, outstanding), 0);
    }

    // A client of the loopback port, closed at the end.
    SocketHandle NewClient(int port)
    {
        SocketHandle client = ConnectClient(port);
        EXPECT_NE(client, kInvalidSocket);
        sockets.push_back(client);
        return client;
    }

    // Takes the connection a listening report stands for, closed at the
    // end: its peer's port, or -1 with *error.
    int TakeReported(const ReadyEvent& event, int* error)
    {
        SocketHandle taken = kInvalidSocket;
        Ipv4SocketAddress address{};
        int length = 0;
        if (set.AcceptReady(event, &taken, &address, &length, error) != 0) return -1;
        sockets.push_back(taken);
        lastTaken = taken;
        return PortOf(address);
    }

    static void SendByte(SocketHandle socket)
    {
        int error = 0;
        ASSERT_EQ(SocketSend(socket, "x", 1, &error), 1);
    }

    // The next report, or an event with kReadyStop when none came in time.
    ReadyEvent Next(int timeoutMs = kReportMs)
    {
        ReadyEvent event;
        event.kind = kReadyStop;
        EXPECT_EQ(set.Wait(&event, timeoutMs), 1) << "no report within " << timeoutMs << " ms";
        return event;
    }

    // True when nothing is reported within a short look.
    bool NothingReported()
    {
        ReadyEvent event;
        int got = set.Wait(&event, kQuietMs);
        EXPECT_EQ(got, 0) << "reported: kind " << event.kind << ", key " << event.key;
        return got == 0;
    }

    ReadinessSet set;
    std::vector<SocketHandle> sockets;
    std::vector<std::thread> waiters;
    SocketHandle lastTaken = kInvalidSocket;
};

// Many sockets, many waiting threads: a socket is never held by two threads
// at once, never reported with nothing to read, and every byte is read once.
TEST_F(ReadinessSetTest, EachReadinessGoesToOneWaiterOnce)
{
    constexpr int kThreads = 6;
    constexpr std::size_t kSockets = 48;
    constexpr long kBytesEach = 40;
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < kSockets; ++i) pairs.push_back(NewPair());
    std::vector<std::atomic<bool>> held(kSockets);
    std::vector<std::atomic<long>> received(kSockets);
    std::atomic<int> doubleHolds{0};
    std::atomic<int> emptyReports{0};
    std::atomic<int> lateReports{0};
    std::atomic<std::size_t> done{0};
    for (std::size_t i = 0; i < kSockets; ++i)
        ASSERT_EQ(set.Watch(pairs[i].watched, i, kWatchRead, true), 0);
    for (int t = 0; t < kThreads; ++t)
        waiters.emplace_back([&] {
            for (;;) {
                ReadyEvent event;
                if (set.Wait(&event, kReportMs) != 1 || event.kind == kReadyStop) return;
                if (event.kind != kReadyConnection || event.key >= kSockets) continue;
                std::size_t i = static_cast<std::size_t>(event.key);
                if (held[i].exchange(true)) ++doubleHolds;
                if (received[i].load() >= kBytesEach) ++lateReports;
                long got = DrainNow(pairs[i].watched);
                if (got <= 0) ++emptyReports;
                long total = received[i].fetch_add(got > 0 ? got : 0) + (got > 0 ? got : 0);
                held[i].store(false);
                if (total >= kBytesEach) {
                    ++done;
                    continue;
                }
                if (set.Watch(pairs[i].watched, i, kWatchRead, false) != 0) return;
            }
        });
    for (long round = 0; round < kBytesEach; ++round)
        for (std::size_t i = 0; i < kSockets; ++i) {
            SendByte(pairs[i].peer);
            if (i % 8 == 0) std::this_thread::yield();
        }
    EXPECT_TRUE(test::WaitUntil([&] { return done.load() == kSockets; }, 30000));
    // Nothing more is reported: no socket is watched any more.
    EXPECT_FALSE(test::WaitUntil([&] { return lateReports.load() > 0; }, kQuietMs));
    StopWaiters();
    for (std::size_t i = 0; i < kSockets; ++i) EXPECT_EQ(received[i].load(), kBytesEach) << i;
    EXPECT_EQ(doubleHolds.load(), 0);
    EXPECT_EQ(emptyReports.load(), 0);
    EXPECT_EQ(lateReports.load(), 0);
}

TEST_F(ReadinessSetTest, PutBackIsReportedAtOnceBehindWhatIsReady)
{
    Pair ready = NewPair();
    Pair putBack = NewPair();
    Pair silent = NewPair();
    SendByte(ready.peer);
    ASSERT_EQ(WaitForSocket(ready.watched, false, kReportMs), 1);
    ASSERT_EQ(set.Watch(silent.watched, 3, kWatchRead, true), 0);
    ASSERT_EQ(set.Watch(ready.watched, 1, kWatchRead, true), 0);
    ASSERT_EQ(set.PutBack(putBack.watched, 2, true), 0);
    EXPECT_EQ(Next().key, 1u);
    ReadyEvent event = Next();
    EXPECT_EQ(event.kind, kReadyConnection);
    EXPECT_EQ(event.key, 2u);
    EXPECT_TRUE(NothingReported());
    // A socket the set knows is put back as at first, whatever its bytes.
    ASSERT_EQ(set.PutBack(ready.watched, 4, false), 0);
    EXPECT_EQ(Next().key, 4u);
    // Keys carry every bit through, up to the first reserved one.
    const std::uint64_t highest = ReadinessSet::kFirstReservedKey - 1;
    ASSERT_EQ(set.PutBack(putBack.watched, highest, false), 0);
    EXPECT_EQ(Next().key, highest);
    EXPECT_NE(set.PutBack(putBack.watched, ReadinessSet::kFirstReservedKey, false), 0);
    EXPECT_NE(set.Watch(silent.watched, ReadinessSet::kFirstReservedKey, kWatchRead, false), 0);
    EXPECT_TRUE(NothingReported());
}

TEST_F(ReadinessSetTest, HangUpIsReportedAndItsReceiveEnds)
{
    Pair pair = NewPair();
    ASSERT_EQ(set.Watch(pair.watched, 9, kWatchRead, true), 0);
    EXPECT_TRUE(NothingReported());
    Close(pair.peer);
    ReadyEvent event = Next();
    EXPECT_EQ(event.kind, kReadyConnection);
    EXPECT_EQ(event.key, 9u);
    char byte = 0;
    int error = 0;
    EXPECT_LE(SocketReceive(pair.watched, &byte, 1, &error), 0);
}

TEST_F(ReadinessSetTest, StopReachesEveryWaiterNowAndLater)
{
    constexpr int kThreads = 5;
    std::vector<std::atomic<int>> kinds(kThreads);
    std::atomic<int> started{0};
    for (int t = 0; t < kThreads; ++t) {
        kinds[t].store(-1);
        waiters.emplace_back([&, t] {
            ++started;
            ReadyEvent event;
            kinds[t].store(set.Wait(&event, kReportMs) == 1 ? static_cast<int>(event.kind) : -2);
        });
    }
    ASSERT_TRUE(test::WaitUntil([&] { return started.load() == kThreads; }));
    StopWaiters();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kinds[t].load(), static_cast<int>(kReadyStop)) << t;
    for (int later = 0; later < 3; ++later) EXPECT_EQ(Next(0).kind, kReadyStop);
}

// Several accepts outstanding, taken by several threads: every client is
// accepted once, with its address, as a non-blocking socket.
TEST_F(ReadinessSetTest, AcceptsWithSeveralOutstanding)
{
    constexpr int kThreads = 3;
    constexpr int kClients = 12;
    SocketHandle listening = kInvalidSocket;
    ASSERT_NO_FATAL_FAILURE(WatchNewListening(kThreads, &listening));
    EXPECT_TRUE(NothingReported());

    std::mutex lock;
    std::vector<SocketHandle> accepted;
    std::set<int> peerPorts;
    std::vector<std::string> faults;
    for (int t = 0; t < kThreads; ++t)
        waiters.emplace_back([&] {
            for (;;) {
                ReadyEvent event;
                if (set.Wait(&event, kReportMs) != 1 || event.kind == kReadyStop) return;
                if (event.kind != kReadyListening) continue;
                SocketHandle client = kInvalidSocket;
                Ipv4SocketAddress address{};
                int length = 0;
                int error = 0;
                int got = set.AcceptReady(event, &client, &address, &length, &error);
                std::lock_guard<std::mutex> guard(lock);
                if (set.RearmListening(event) != 0) faults.push_back("re-arm failed");
                if (got != 0) {
                    if (error != kSocketWouldBlock) faults.push_back("accept failed: " + std::to_string(error));
                    continue;
                }
                char text[16];
                FormatIpv4Address(address, text);
                if (std::string(text) != "127.0.0.1") faults.push_back(std::string("peer ") + text);
                peerPorts.insert(PortOf(address));
                accepted.push_back(client);
            }
        });
    std::set<int> clientPorts;
    for (int c = 0; c < kClients; ++c) clientPorts.insert(GetSocketPort(NewClient(GetSocketPort(listening))));
    EXPECT_TRUE(test::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return accepted.size() >= static_cast<std::size_t>(kClients);
    }));
    EXPECT_FALSE(test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return accepted.size() > static_cast<std::size_t>(kClients);
        },
        kQuietMs));
    StopWaiters();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(peerPorts, clientPorts);
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (SocketHandle client : accepted) {
        sockets.push_back(client);
        char byte = 0;
        int error = 0;
        EXPECT_EQ(SocketReceive(client, &byte, 1, &error), -1);
        EXPECT_EQ(error, kSocketWouldBlock);
    }
    set.ForgetListening();
}

// A connection reset before its accept is skipped (or, where the system
// hands it over, is one that reads as reset); the next one is accepted.
TEST_F(ReadinessSetTest, AcceptGoesOnPastAConnectionResetWhileItWaited)
{
    SocketHandle listening = kInvalidSocket;
    ASSERT_NO_FATAL_FAILURE(WatchNewListening(1, &listening));
    const int port = GetSocketPort(listening);
    const int firstPort = GetSocketPort(NewClient(port));
    ReadyEvent event = Next();
    ASSERT_EQ(event.kind, kReadyListening);
    int error = 0;
    ASSERT_EQ(TakeReported(event, &error), firstPort);

    // Not re-armed yet: these wait in the system's queue.
    int reset = test::ConnectToLoopback(port);
    ASSERT_GE(reset, 0);
    const int resetPort = GetSocketPort(static_cast<SocketHandle>(reset));
    test::CloseWithReset(reset);
    const int nextPort = GetSocketPort(NewClient(port));
    ASSERT_EQ(set.RearmListening(event), 0);
    for (;;) {
        event = Next();
        ASSERT_EQ(event.kind, kReadyListening);
        int peerPort = TakeReported(event, &error);
        ASSERT_EQ(set.RearmListening(event), 0);
        if (peerPort < 0) {
            ASSERT_EQ(error, kSocketWouldBlock);
            continue;
        }
        if (peerPort == nextPort) break;
        ASSERT_EQ(peerPort, resetPort);
        ASSERT_EQ(WaitForSocket(lastTaken, false, kReportMs), 1);
        char byte = 0;
        EXPECT_LE(SocketReceive(lastTaken, &byte, 1, &error), 0);
    }
    set.ForgetListening();
}

// Forgotten, the listening socket is reported no more and cannot be
// re-armed, but a connection already reported may still be taken.
TEST_F(ReadinessSetTest, ForgottenListeningSocketIsReportedNoMore)
{
    SocketHandle listening = kInvalidSocket;
    ASSERT_NO_FATAL_FAILURE(WatchNewListening(2, &listening));
    const int port = GetSocketPort(listening);
    const int reportedPort = GetSocketPort(NewClient(port));
    ReadyEvent event = Next();
    ASSERT_EQ(event.kind, kReadyListening);
    set.ForgetListening();
    int error = 0;
    EXPECT_EQ(TakeReported(event, &error), reportedPort);
    NewClient(port);
    EXPECT_TRUE(NothingReported());
    EXPECT_NE(set.RearmListening(event), 0);
    EXPECT_TRUE(NothingReported());
}

// A peer that does not read: the watch waits until it does. Where the
// system sends while it watches, the report says how much of the given
// bytes went out, and the peer gets exactly those after the rest.
TEST_F(ReadinessSetTest, WriteWatchWaitsForAPeerThatReads)
{
    Pair pair = NewPair();
    ASSERT_TRUE(test::SetSendBufferSize(static_cast<int>(pair.watched), 16384));
    ASSERT_TRUE(test::SetReceiveBufferSize(static_cast<int>(pair.peer), 16384));
    std::string written;
    for (;;) {
        std::string piece = Pattern(written.size(), 8192);
        int error = 0;
        long sent = SocketSend(pair.watched, piece.data(), piece.size(), &error);
        if (sent < 0) {
            ASSERT_EQ(error, kSocketWouldBlock);
            break;
        }
        written.append(piece, 0, static_cast<std::size_t>(sent));
    }
    const std::string next = Pattern(written.size(), 64 * 1024);
    ASSERT_EQ(set.Watch(pair.watched, 5, kWatchWrite, true, next.data(), next.size()), 0);
    EXPECT_TRUE(NothingReported());

    const bool sends = ReadinessSet::SendsWhileWatching();
    std::string arrived;
    waiters.emplace_back([&] { arrived = ReadExactly(pair.peer, written.size() + (sends ? next.size() : 0)); });
    ReadyEvent event = Next();
    EXPECT_EQ(event.kind, kReadyConnection);
    EXPECT_EQ(event.key, 5u);
    EXPECT_FALSE(event.failed);
    EXPECT_EQ(event.sent, sends ? next.size() : 0u);
    waiters.back().join();
    waiters.pop_back();
    EXPECT_TRUE(arrived == written + (sends ? next : std::string())) << arrived.size() << " bytes arrived";
    EXPECT_EQ(WaitForSocket(pair.peer, false, kQuietMs), 0);
}

// The peer gone with a reset while a write watch waits on it: the watch is
// reported once, under its key; where the system was sending, as failed,
// with none of its bytes counted as sent.
TEST_F(ReadinessSetTest, WriteWatchOfAConnectionResetMeanwhileIsReportedOnce)
{
    Pair pair = NewPair();
    ASSERT_TRUE(test::SetSendBufferSize(static_cast<int>(pair.watched), 16384));
    ASSERT_TRUE(test::SetReceiveBufferSize(static_cast<int>(pair.peer), 16384));
    const std::string filler(8192, 'f');
    for (;;) {
        int error = 0;
        if (SocketSend(pair.watched, filler.data(), filler.size(), &error) < 0) {
            ASSERT_EQ(error, kSocketWouldBlock);
            break;
        }
    }
    // More than the system takes in while the peer reads nothing.
    const std::string next(64 * 1024, 'n');
    ASSERT_EQ(set.Watch(pair.watched, 6, kWatchWrite, true, next.data(), next.size()), 0);
    EXPECT_TRUE(NothingReported());
    for (SocketHandle& kept : sockets)
        if (kept == pair.peer) kept = kInvalidSocket;
    test::CloseWithReset(static_cast<int>(pair.peer));
    ReadyEvent event = Next();
    EXPECT_EQ(event.kind, kReadyConnection);
    EXPECT_EQ(event.key, 6u);
    EXPECT_EQ(event.failed, ReadinessSet::SendsWhileWatching());
    EXPECT_EQ(event.sent, 0u);
    EXPECT_TRUE(NothingReported());
    EXPECT_EQ(set.PendingOperations(), 0u);
}

// Closed or forgotten with a watch outstanding: nothing is reported of it,
// what the system held for it is given back, and a socket made afterwards
// (which may get the same number) is reported under its own key alone.
TEST_F(ReadinessSetTest, SocketClosedOrForgottenWhileWatchedIsNeverReported)
{
    Pair closedReading = NewPair();
    Pair closedWriting = NewPair();
    Pair forgotten = NewPair();
    ASSERT_EQ(set.Watch(closedReading.watched, 1, kWatchRead, true), 0);
    ASSERT_TRUE(test::SetSendBufferSize(static_cast<int>(closedWriting.watched), 16384));
    std::string filler(8192, 'f');
    for (;;) {
        int error = 0;
        if (SocketSend(closedWriting.watched, filler.data(), filler.size(), &error) < 0) break;
    }
    ASSERT_EQ(set.Watch(closedWriting.watched, 2, kWatchWrite, true, filler.data(), filler.size()), 0);
    ASSERT_EQ(set.Watch(forgotten.watched, 3, kWatchRead, true), 0);
    Close(closedReading.watched);
    Close(closedWriting.watched);
    set.Forget(forgotten.watched);
    SendByte(forgotten.peer);
    Close(closedReading.peer);
    EXPECT_TRUE(NothingReported());
    EXPECT_EQ(set.PendingOperations(), 0u);

    Pair fresh = NewPair();
    ASSERT_EQ(set.Watch(fresh.watched, 4, kWatchRead, true), 0);
    SendByte(fresh.peer);
    EXPECT_EQ(Next().key, 4u);
    EXPECT_TRUE(NothingReported());
}

}  // namespace
}  // namespace kelvo
