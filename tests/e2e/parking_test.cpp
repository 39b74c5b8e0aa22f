// Connections between their requests wait in the main loop, not in a worker:
// many idle clients on a few workers, the idle limit, pipelining, the limit
// of open connections, and shutdown with connections parked or a worker busy.
#include <gtest/gtest.h>


#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_harness.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

// The header asks an HTTP/1.0 server to keep the connection open, so the answer's end has to be
// found with ReadResponse.
constexpr const char* kKeepAliveHello = "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
// Without that header the server closes after its answer, so ReadUntilClosed returns the whole
// response.
constexpr const char* kHello = "GET /hello.txt HTTP/1.0\r\n\r\n";
// Far below the 180-second waits a stuck connection could otherwise hold.
constexpr int kPromptMs = 5000;

// Builds the process title the server is expected to show, so that a test can wait for an exact
// pair of counts: Title(16, 33) is "kelvo: Kelvo! 16 Active 33 Served".
std::string Title(int active, int served)
{
    return "kelvo: Kelvo! " + std::to_string(active) + " Active " + std::to_string(served) + " Served";
}

class ParkingTest : public SiteTest {
protected:
    void SetUp() override
    {
        BuildScriptedSite();
        WriteWholeFile(dir.File("www/two.txt"), "two\n");
        hive->Set("HTTPD", "Number of Threads", "4");
    }

    // Also runs after a failed assertion. A test that closes descriptors from clients itself must
    // remove them there, or the same number would be closed twice and might by then belong to
    // another file.
    void TearDown() override
    {
        for (int fd : clients) CloseDescriptor(fd);
    }

    // Returns once the server has also noticed the end of the probe connection. Without that wait
    // the probe could still count as active and shift the titles a test waits for. A failed ASSERT
    // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Start()
    {
        ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
        // The readiness probe is a connection without a request.
        ASSERT_TRUE(WaitUntil([&] { return server.Title() == Title(0, 0); })) << server.Title();
    }

    // Opens count kept-alive connections, each answered once and left idle.
    void OpenIdleConnections(int count)
    {
        for (int i = 0; i < count; ++i) {
            int fd = ConnectTo(port);
            ASSERT_GE(fd, 0);
            // Stored before the next assertion, so that TearDown closes the descriptor even when
            // the request fails.
            clients.push_back(fd);
            ASSERT_TRUE(SendAll(fd, kKeepAliveHello));
            ASSERT_TRUE(IsHelloResponse(ReadResponse(fd, kPromptMs))) << i;
        }
    }

    std::vector<int> clients;
};

TEST_F(ParkingTest, SixteenIdleKeepAliveConnectionsLeaveFourWorkersFree)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // With four workers, sixteen open connections would occupy every worker four times over if an
    // idle connection held one.
    ASSERT_NO_FATAL_FAILURE(OpenIdleConnections(16));
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(16, 16); })) << server.Title();
    // A newcomer is answered at once, not after a kept-alive wait.
    EXPECT_TRUE(IsHelloResponse(Exchange(port, kHello, kPromptMs)));
    // Each idle connection is still served when it asks again, in any order.
    for (int i = 15; i >= 0; --i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(SendAll(clients[static_cast<std::size_t>(i)], kKeepAliveHello));
        EXPECT_TRUE(IsHelloResponse(ReadResponse(clients[static_cast<std::size_t>(i)], kPromptMs)));
    }
    // 16 first answers, 1 for the newcomer and 16 repeats make 33. The repeats asked for
    // keep-alive again, so all 16 connections are still active.
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(16, 33); })) << server.Title();
    for (int fd : clients) CloseDescriptor(fd);
    // Emptied because TearDown would otherwise close the same descriptor numbers again.
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(0, 33); })) << server.Title();
    // One line per request: closing the idle connections adds none.
    EXPECT_EQ(CountLines(CommonLog()), 33u);
    EXPECT_EQ(server.Stop(), 0);
    // The dash line comes with the shutdown; no error was written before it.
    EXPECT_EQ(ErrorText(), "-\r\n");
}

TEST_F(ParkingTest, ConnectionSilentPastTheIdleLimitIsClosedWithoutALogLine)
{
    // Has to come before Start, because Launch passes the environment to the child it forks.
    server.SetEnvironment("KELVO_SOCKET_WAIT_MS", "300");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(OpenIdleConnections(1));
    int silent = ConnectTo(port);  // never sends a byte
    clients.push_back(silent);
    // Both connections count as active, but only the one that sent a request counts as served.
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(2, 1); })) << server.Title();
    // Both end from the server's side without a byte more.
    EXPECT_EQ(ReadUntilClosed(clients[0], kPromptMs), "");
    EXPECT_EQ(ReadUntilClosed(silent, kPromptMs), "");
    // An empty read alone could also mean that the wait ran out. The client ends are still open
    // here, so zero active connections shows that the server closed them.
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(0, 1); })) << server.Title();
    EXPECT_EQ(CountLines(CommonLog()), 1u);
    // Read before Stop, which adds the dash line.
    EXPECT_EQ(ErrorText(), "");
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ParkingTest, PipelinedRequestsAreAllAnsweredInOrder)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = ConnectTo(port);
    clients.push_back(fd);
    // Sent in one piece, before any answer; the last one ends the connection.
    ASSERT_TRUE(SendAll(fd, std::string(kKeepAliveHello) + "GET /two.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n" +
                                "HEAD /missing.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n" +
                                "GET /two.txt HTTP/1.0\r\n\r\n"));
    // The last request does not ask for keep-alive, so the server's close marks the end of all
    // four answers.
    std::string all = ReadUntilClosed(fd, kPromptMs);
    // Each search starts where the previous one matched, so the four finds succeed only if the
    // answers came in request order. A find that starts at npos gives npos, so one missing answer
    // also fails the checks after it.
    std::size_t first = all.find("hello, world\n");
    std::size_t second = all.find("two\n", first);
    std::size_t third = all.find("HTTP/1.0 404 ", second);
    std::size_t fourth = all.find("two\n", third);
    ASSERT_NE(first, std::string::npos) << all;
    ASSERT_NE(second, std::string::npos) << all;
    ASSERT_NE(third, std::string::npos) << all;
    ASSERT_NE(fourth, std::string::npos) << all;
    // "two\n" is four bytes long, so nothing may follow the body of the last answer.
    EXPECT_EQ(all.size(), fourth + 4) << all;
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(0, 4); })) << server.Title();
    std::string log = CommonLog();
    EXPECT_EQ(CountLines(log), 4u);
    EXPECT_LT(log.find("GET /hello.txt"), log.find("GET /two.txt"));
    // /two.txt is logged twice: find gives the earlier line and rfind the later one, which must
    // come after the HEAD request.
    EXPECT_LT(log.find("HEAD /missing.txt"), log.rfind("GET /two.txt"));
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ParkingTest, ManyShortConnectionsOnOneWorkerAreAllAnswered)
{
    // With a single worker, each wake-up between it and the main loop matters. The log is off, as
    // the test counts answers instead.
    hive->Set("HTTPD", "Number of Threads", "1").Set("Logs\\HTTPD Common", "Enabled", "0");
    ASSERT_NO_FATAL_FAILURE(Start());
    // Each exchange is bounded: a wake-up the main loop missed shows as an
    // exchange that gets no answer.
    constexpr int kClients = 8;
    constexpr int kEach = 250;
    // The client threads only count their results in these shared atomics; the expectations are
    // checked on the main thread after the join.
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&] {
            // One failure stops all the threads early; otherwise each remaining exchange could
            // wait for its full timeout.
            for (int i = 0; i < kEach && unanswered == 0; ++i) {
                int fd = ConnectTo(port);
                // Every other connection is kept alive for a second request.
                bool twice = i % 2 == 0;
                bool ok = fd >= 0 && SendAll(fd, twice ? kKeepAliveHello : kHello);
                // The second request goes without keep-alive, so the read below returns just its
                // answer and then the close.
                if (ok && twice) ok = IsHelloResponse(ReadResponse(fd, kPromptMs)) && SendAll(fd, kHello);
                ok = ok && IsHelloResponse(ReadUntilClosed(fd, kPromptMs));
                if (fd >= 0) CloseDescriptor(fd);
                (ok ? answered : unanswered) += twice ? 2 : 1;
            }
        });
    }
    // The threads hold references to the locals above, so they must end before the counts are read
    // and before the test returns.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unanswered.load(), 0);
    // Each thread makes 125 connections with two requests and 125 with one, 375 answers; eight
    // threads make 3000.
    EXPECT_EQ(answered.load(), kClients * kEach * 3 / 2);
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(0, kClients * kEach * 3 / 2); })) << server.Title();
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ParkingTest, AtTheConnectionLimitTheLongestIdleConnectionMakesRoom)
{
    // 64 descriptors, less the reserve for one worker, leave 24 connections.
    constexpr int kLimit = 24;
    hive->Set("HTTPD", "Number of Threads", "1");
    server.SetResourceLimit(ResourceLimit::kOpenFiles, 64);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int i = 0; i < kLimit; ++i) {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // Each idle a little longer than the next.
        ASSERT_TRUE(WaitUntil([&] { return server.Title() == Title(i + 1, 0); })) << server.Title();
    }
    // An idle connection may always be closed: the one idle longest makes
    // room for the newcomer, which is answered at once.
    int newcomer = ConnectTo(port);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(SendAll(newcomer, kHello));
    EXPECT_TRUE(IsHelloResponse(ReadUntilClosed(newcomer, kPromptMs)));
    CloseDescriptor(newcomer);
    EXPECT_EQ(ReadUntilClosed(clients.front(), kPromptMs), "");
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(kLimit - 1, 1); })) << server.Title();
    EXPECT_EQ(ErrorText(), "Error: Connection limit reached: new connections wait until one closes\r\n");

    // With every connection in the middle of a request, none can be closed:
    // the newcomer waits in the kernel's queue until one closes.
    for (int fd : clients) CloseDescriptor(fd);
    clients.clear();
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == Title(0, 1); })) << server.Title();
    for (int i = 0; i < kLimit; ++i) {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET /hello.txt HTTP/1.0\r\n"));
        clients.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == Title(kLimit, 1); })) << server.Title();
    newcomer = ConnectTo(port);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(SendAll(newcomer, kHello));
    EXPECT_EQ(ReadUntilClosed(newcomer, 300), "");
    CloseDescriptor(clients.back());
    clients.pop_back();
    EXPECT_TRUE(IsHelloResponse(ReadUntilClosed(newcomer, kPromptMs)));
    CloseDescriptor(newcomer);
    for (int fd : clients) CloseDescriptor(fd);
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == Title(0, 2); })) << server.Title();
    EXPECT_TRUE(IsHelloResponse(Exchange(port, kHello, kPromptMs)));
    EXPECT_EQ(server.Stop(), 0);
    // Said once, however often the limit is reached.
    EXPECT_EQ(ErrorText(), "Error: Connection limit reached: new connections wait until one closes\r\n-\r\n");
}

TEST_F(ParkingTest, SigtermWithAThousandParkedConnectionsEndsPromptly)
{
    constexpr int kParked = 1000;
    // The test holds one descriptor for each client end and the server one for each accepted end.
    // The forked server inherits the raised limit, so this one change makes room on both sides.
    const OpenFileLimits own = GetOpenFileLimits();
    if (own.hard < kParked + 100) GTEST_SKIP() << "needs " << kParked + 100 << " descriptors";
    OpenFileLimits raised = own;
    // A process may raise its soft limit up to the hard one without privileges.
    raised.soft = own.hard;
    SetOpenFileLimits(raised);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int i = 0; i < kParked; ++i) {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == Title(kParked, 0); })) << server.Title();
    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    for (int fd : {clients.front(), clients.back()}) EXPECT_EQ(ReadUntilClosed(fd, 1000), "");
    // The limit belongs to the whole test process, and servers forked later would inherit it.
    SetOpenFileLimits(own);
}

// A process counts as gone when it has no stat entry or is a zombie, which has ended but has not
// been reaped. In "12 (sleep) Z 1" the state stands two characters after the last parenthesis; the
// search runs from the end because the name itself may contain one.
bool ProcessGone(int pid)
{
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
}

TEST_F(ParkingTest, ShutdownStopsASilentScript)
{
    WriteCgiScript("silent.sh", "exec sleep 60\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = ConnectTo(port);
    clients.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /cgi-bin/silent.sh?go HTTP/1.0\r\n\r\n"));
    std::vector<int> children;
    ASSERT_TRUE(WaitUntil([&] {
        children = ChildProcesses(server.pid());
        return children.size() == 1 && ReadWholeFile("/proc/" + std::to_string(children[0]) + "/comm") == "sleep\n";
    }));
    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(children[0]); }, kPromptMs));
}

// A script answers and ends, leaving two processes of its group running:
// one that ends when asked and one that ignores SIGTERM. They run on while
// the server does; its orderly stop ends both within its bound.
TEST_F(ParkingTest, ShutdownStopsWhatEndedScriptsLeftRunning)
{
    WriteCgiScript("leaves.sh", "sh -c 'trap \"\" TERM; echo $$ > " + dir.File("stubborn.pid") +
                                 "; exec sleep 600' >/dev/null 2>&1 &\n"
                                 "sh -c 'echo $$ > " + dir.File("willing.pid") +
                                 "; exec sleep 600' >/dev/null 2>&1 &\n"
                                 "printf 'Content-type: text/plain\\n\\nleft\\n'\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string answer = Exchange(port, "GET /cgi-bin/leaves.sh?go HTTP/1.0\r\n\r\n", kPromptMs);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "left\n");
    std::vector<int> left;
    for (const char* name : {"stubborn.pid", "willing.pid"}) {
        std::string text;
        ASSERT_TRUE(WaitUntil([&] {
            text = ReadWholeFile(dir.File(name));
            return !text.empty() && text.back() == '\n';
        }));
        left.push_back(std::stoi(text));
    }
    ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello, kPromptMs)));
    for (int pid : left) EXPECT_FALSE(ProcessGone(pid)) << pid;

    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    for (int pid : left) {
        EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }, kPromptMs)) << pid;
        if (!ProcessGone(pid)) SendSignal(pid, kSignalKill);
    }
}

TEST_F(ParkingTest, AWorkerThatDoesNotStopEndsTheProcessAtTheBound)
{
    // The script's own child leaves its process group and keeps the output
    // pipe open: stopping the script does not free the worker.
    WriteCgiScript("lingers.sh", "setsid sleep 30 &\necho $! > " + dir.File("lingerer") + "\nexec sleep 30\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = ConnectTo(port);
    clients.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /cgi-bin/lingers.sh?go HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(dir.File("lingerer")).empty(); }));
    int lingerer = std::stoi(ReadWholeFile(dir.File("lingerer")));
    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    SendSignal(lingerer, kSignalKill);
}

TEST_F(ParkingTest, AWorkerThreadThatCannotStartIsACriticalError)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space";
#endif
    // Room for the program but not for 999 worker stacks; one malloc arena,
    // so what the started workers allocate never meets the limit.
    hive->Set("HTTPD", "Number of Threads", "999");
    // 128 << 20 is 134217728 bytes, or 128 MiB, for the server's whole address space.
    server.SetResourceLimit(ResourceLimit::kAddressSpace, 128l << 20);
    server.SetEnvironment("MALLOC_ARENA_MAX", "1");
    // Launch instead of Start, because this server is expected to exit before it accepts a
    // connection.
    server.Launch(hive->Text(), dir.path());
    EXPECT_EQ(server.WaitForExit(kPromptMs), 1) << server.Stderr();
    EXPECT_EQ(ErrorText(), "Critical Error: Failure to create thread\r\n-\r\n");
    EXPECT_NE(server.Stderr().find("Failure to create thread"), std::string::npos) << server.Stderr();
}

}  // namespace
}  // namespace kelvo::test
