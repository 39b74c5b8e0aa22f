// The real server under hostile clients and failing surroundings: it keeps
// serving, ends promptly when asked, and leaks no descriptors, threads or
// children.
#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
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

constexpr const char* kHello = "GET /hello.txt HTTP/1.0\r\n\r\n";
// Far below the 180-second socket wait a silent client could otherwise hold.
constexpr int kPromptExitMs = 5000;

// A client whose receive buffer is small, so a large body stalls in flight.
int ConnectWithSmallWindow(int port)
{
    return ConnectToLoopback(port, 4096);
}

struct ResourceCounts {
    int files = 0;
    int threads = 0;
};

class FaultTest : public SiteTest {
protected:
    void SetUp() override
    {
        BuildScriptedSite(true);
        MakeDirectory(dir.File("www/listed"));
        WriteWholeFile(dir.File("www/listed/a.txt"), "a");
        WriteWholeFile(dir.File("www/big.bin"), std::string(8 * 1024 * 1024, 'x'));
        WriteCgiScript("echo.sh", "printf 'Content-type: text/plain\\r\\n\\r\\nok\\n'\n");
    }

    // Starts the server and serves one file, one listing and one script, so
    // whatever is opened at first use is in the baseline.
    void StartAndWarmUp()
    {
        ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
        ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
        ASSERT_EQ(Exchange(port, "GET /listed/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
        ASSERT_NE(Exchange(port, "GET /cgi-bin/echo.sh?x HTTP/1.0\r\n\r\n").find("ok\n"), std::string::npos);
        answered = 3;
        served = 3;
        ASSERT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 3 Served"; }))
            << server.Title();
        baseline = {OpenFileCount(server.pid()), ThreadCount(server.pid())};
    }

    std::string Served(int count) { return "kelvo: Kelvo! 0 Active " + std::to_string(count) + " Served"; }

    // Once every connection has ended: descriptors, threads and children are
    // as they were after the warm-up.
    void ExpectNothingLeaked()
    {
        EXPECT_TRUE(WaitUntil([&] { return server.Title() == Served(served); })) << server.Title();
        EXPECT_TRUE(WaitUntil([&] { return OpenFileCount(server.pid()) == baseline.files; }))
            << OpenFileCount(server.pid()) << " open files, " << baseline.files << " at the start";
        EXPECT_EQ(ThreadCount(server.pid()), baseline.threads);
        EXPECT_TRUE(WaitUntil([&] { return ChildProcesses(server.pid()).empty(); }))
            << ChildProcesses(server.pid()).size() << " children";
    }

    ResourceCounts baseline;
    int answered = 0;  // answers the client received whole: the common log's lines
    int served = 0;    // requests read whole: the served count in the title
};

TEST_F(FaultTest, ClientsThatVanishMidRequestOrMidResponseLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());
    struct Row {
        const char* name;
        const char* request;
        bool readSome;  // wait for the first bytes of the answer before leaving
        bool reset;
        bool whole;  // the request was read whole, so it counts as served
    };
    const Row rows[] = {
        {"half a request line", "GET /hello.txt HT", false, false, false},
        {"headers without their end", "GET /hello.txt HTTP/1.0\r\nUser-Agent: x\r\n", false, false, false},
        {"headers then a reset", "GET /hello.txt HTTP/1.0\r\nUser-Agent: x\r\n", false, true, false},
        {"body cut short", "POST /cgi-bin/echo.sh HTTP/1.0\r\nContent-Length: 1000\r\n\r\nabc", false, false,
         false},
        {"gone during a large file", "GET /big.bin HTTP/1.0\r\n\r\n", true, false, true},
        {"reset during a large file", "GET /big.bin HTTP/1.0\r\n\r\n", true, true, true},
        {"reset during a listing", "GET /listed/ HTTP/1.0\r\n\r\n", false, true, true},
    };
    constexpr int kRounds = 4;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> clients;
        for (int i = 0; i < kRounds; ++i) {
            int fd = ConnectWithSmallWindow(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(SendAll(fd, row.request));
            if (row.readSome) {
                char chunk[1024];
                ASSERT_GT(ReadSome(fd, chunk, sizeof chunk), 0);
            }
            clients.push_back(fd);
        }
        for (int fd : clients) {
            if (row.reset)
                CloseWithReset(fd);
            else
                CloseDescriptor(fd);
        }
        if (row.whole) served += kRounds;
        // Whatever the vanished clients did, the next one is served.
        ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
        ++answered;
        ++served;
    }
    // A kept-alive client that leaves after sending half of its second request.
    int fd = ConnectTo(port);
    ASSERT_TRUE(SendAll(fd, "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    ASSERT_TRUE(IsHelloResponse(ReadResponse(fd)));
    ++answered;
    ++served;
    ASSERT_TRUE(SendAll(fd, "GET /hello.txt HTTP/1.0\r\nConn"));
    CloseDescriptor(fd);

    ExpectNothingLeaked();
    // Only answers sent whole are logged; a listing may be before its reset
    // arrives.
    std::size_t lines = CountLines(CommonLog());
    EXPECT_GE(lines, static_cast<std::size_t>(answered));
    EXPECT_LE(lines, static_cast<std::size_t>(answered + kRounds));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

TEST_F(FaultTest, SilentClientDoesNotHoldUpOthersAndSigtermEndsItsWait)
{
    hive->Set("HTTPD", "Number of Threads", "2");
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());
    int silent = ConnectTo(port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 1 Active 3 Served"; })) << server.Title();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 1 Active 13 Served"; })) << server.Title();
    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptExitMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    // The silent client's connection was cut without an answer.
    EXPECT_EQ(ReadUntilClosed(silent, 1000), "");
    CloseDescriptor(silent);
}

TEST_F(FaultTest, SigtermWhileEveryWorkerIsBusyAndAConnectionWaits)
{
    hive->Set("HTTPD", "Number of Threads", "1");
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());
    // A script holds the only worker; neither an idle connection nor a
    // request still arriving would, since they wait without a worker.
    WriteCgiScript("sleep.sh", "sleep 60\n");
    int holder = ConnectTo(port);
    ASSERT_TRUE(SendAll(holder, "GET /cgi-bin/sleep.sh?x HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return ChildProcesses(server.pid()).size() == 1; }));
    // This one waits in the kernel's queue: a worker accepts it once free.
    int waiting = ConnectTo(port);
    ASSERT_TRUE(SendAll(waiting, kHello));
    EXPECT_EQ(ReadUntilClosed(waiting, 300), "");
    EXPECT_EQ(server.Title(), "kelvo: Kelvo! 1 Active 3 Served");
    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptExitMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    EXPECT_EQ(ReadUntilClosed(waiting, 1000), "");
    CloseDescriptor(waiting);
    CloseDescriptor(holder);
}

TEST_F(FaultTest, RemovedLogDirectoryDoesNotStopServing)
{
    hive->Set("Logs\\HTTPD Count", "Enabled", "1").Set("Logs\\HTTPD Reference", "Enabled", "1");
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());
    auto counts = [&] { return ReadWholeFile(dir.File("logs/HTTPD Count Log.txt")); };
    // The warm-up's counts are on disk once the log writer has been round.
    ASSERT_TRUE(WaitUntil([&] { return counts().find("FilesSentOK=3\r\n") != std::string::npos; })) << counts();
    // The log writer may be renaming a temporary into the folder meanwhile:
    // removed again until it is gone.
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code error;
        std::filesystem::remove_all(dir.File("logs"), error);
        return !FileExists(dir.File("logs"));
    }));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
        ASSERT_EQ(Exchange(port, "GET /listed/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
        ASSERT_NE(Exchange(port, "GET /cgi-bin/echo.sh?x HTTP/1.0\r\n\r\n").find("ok\n"), std::string::npos);
        answered += 3;
        served += 3;
    }
    EXPECT_FALSE(FileExists(dir.File("logs")));
    // Once the folder is back, the common log starts again from nothing; the
    // count log starts from nothing too, with the counts it could not write
    // while the folder was gone (15 connections and sends) and the new one.
    MakeDirectory(dir.File("logs"));
    ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
    ++served;
    EXPECT_TRUE(WaitUntil([&] { return CountLines(CommonLog()) == 1; })) << CommonLog();
    EXPECT_TRUE(WaitUntil([&] { return counts().find("FilesSentOK=16\r\n") != std::string::npos; })) << counts();
    EXPECT_NE(counts().find("Connects=16\r\n"), std::string::npos) << counts();
    ExpectNothingLeaked();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

TEST_F(FaultTest, CgiScriptKilledBySignalLeavesTheWorkerServing)
{
    hive->Set("HTTPD", "Number of Threads", "1");
    WriteCgiScript("selfkill.sh", "printf 'Content-type: text/plain\\r\\n\\r\\npartial'\nkill -KILL $$\n");
    WriteCgiScript("segv.sh", "kill -SEGV $$\n");
    WriteCgiScript("stalls.sh", "printf 'Content-type: text/plain\\r\\n\\r\\nwaiting'\nexec sleep 60\n");
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());

    for (const char* script : {"selfkill.sh", "segv.sh"}) {
        SCOPED_TRACE(script);
        int fd = ConnectTo(port);
        ASSERT_TRUE(SendAll(fd, std::string("GET /cgi-bin/") + script + "?go HTTP/1.0\r\n\r\n"));
        ReadUntilClosed(fd, 10000);
        CloseDescriptor(fd);
        ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
        served += 2;
    }

    // Killed from outside while the worker waits on its output.
    int fd = ConnectTo(port);
    ASSERT_TRUE(SendAll(fd, "GET /cgi-bin/stalls.sh?go HTTP/1.0\r\n\r\n"));
    std::vector<int> children;
    ASSERT_TRUE(WaitUntil([&] {
        children = ChildProcesses(server.pid());
        return children.size() == 1 && ReadWholeFile("/proc/" + std::to_string(children[0]) + "/comm") == "sleep\n";
    }));
    SendSignal(children[0], kSignalKill);
    ReadUntilClosed(fd, 10000);
    CloseDescriptor(fd);
    ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
    served += 2;

    ExpectNothingLeaked();
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(FaultTest, SigtermDuring64TransfersEndsPromptlyAndInOrder)
{
    hive->Set("HTTPD", "Number of Threads", "64");
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());
    std::vector<int> clients;
    for (int i = 0; i < 64; ++i) {
        int fd = ConnectWithSmallWindow(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
        // Once its transfer has begun (and stalls), the next client comes:
        // the listen backlog never overflows, so no connect waits for a retry.
        char chunk[1024];
        ASSERT_GT(ReadSome(fd, chunk, sizeof chunk), 0);
        clients.push_back(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 64 Active 3 Served"; })) << server.Title();
    EXPECT_EQ(SignalAndWait(kSignalTerminate, kPromptExitMs), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    for (int fd : clients) CloseDescriptor(fd);
}

TEST_F(FaultTest, FloodOfConnectionsIsAnsweredOrRefusedAndTheServerLives)
{
    hive->Set("HTTPD", "Number of Threads", "2");
    ASSERT_NO_FATAL_FAILURE(StartAndWarmUp());
    // Far more than the workers and the listen backlog together.
    constexpr int kClients = 100;
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            int fd = ConnectTo(port);
            if (fd < 0) {
                ++refused;
                return;
            }
            std::string response = SendAll(fd, kHello) ? ReadUntilClosed(fd, 30000) : "";
            CloseDescriptor(fd);
            if (IsHelloResponse(response))
                ++ok;
            else if (response.empty())
                ++refused;
            else
                ++wrong;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(ok + refused, kClients);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(ok.load(), 0);
    ASSERT_TRUE(IsHelloResponse(Exchange(port, kHello)));
    answered += ok + 1;
    served += ok + 1;
    ExpectNothingLeaked();
    EXPECT_EQ(CountLines(CommonLog()), static_cast<std::size_t>(answered));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

}  // namespace
}  // namespace kelvo::test
