// A bounded soak: 64 clients keep the real server busy with a mix of
// requests for a minute; afterwards every answer is in the logs exactly once
// and the server holds no more than it held before. Runs only with
// KELVO_SOAK=1 (KELVO_SOAK_SECONDS changes its length).
#include <gtest/gtest.h>


#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_harness.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

constexpr int kClients = 64;
constexpr int kWorkers = 68;
constexpr int kDefaultSeconds = 60;
constexpr int kWarmUpSeconds = 3;
constexpr int kRequestsPerKeptConnection = 4;
// Per-thread allocator caches may keep some of what the peak needed.
constexpr long kMemoryMarginKiB = 8 * 1024;

// Kinds of request in the mix, each with what it must bring back and what
// it adds to the count log. The first three go over kept-alive connections
// (their answers carry a Content-Length), the others one connection each.
enum Kind { kSmallFile, kLargeFile, kListing, kNotModified, kChallenge, kScript, kKindCount };
constexpr int kKeptAliveKinds = kNotModified;

struct KindInfo {
    const char* uri;
    const char* extraHeader;
    const char* statusLine;
    bool counted;  // in the count log's FilesSentOK and Commands
    int kiloBytes;
};

constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {"/hello.txt", "", "HTTP/1.0 200 OK\n", true, 1},
    {"/large.bin", "", "HTTP/1.0 200 OK\n", true, 100},
    {"/listed/", "", "HTTP/1.0 200 OK\n", true, 1},
    {"/dated.txt", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "HTTP/1.0 304 ", false, 0},
    {"/private/index.html", "", "HTTP/1.0 401 ", false, 0},
    {"/cgi-bin/echo.sh?soak", "", "HTTP/1.0 200 OK\r\n", true, 1},
}};

struct Tally {
    std::array<std::atomic<long>, kKindCount> answered{};
    std::atomic<long> connections{0};
    std::atomic<long> failures{0};
    // Connections the kernel completed but the server never took from its
    // listen queue of 5 before the client gave up: no byte came back.
    std::atomic<long> neverAccepted{0};
    std::mutex firstFailureLock;
    std::string firstFailure;

    // kind -1: the connection could not be made.
    void Fail(int kind, const std::string& response)
    {
        ++failures;
        std::lock_guard<std::mutex> lock(firstFailureLock);
        if (!firstFailure.empty()) return;
        firstFailure = kind < 0 ? "connect failed"
                                : std::string(kKinds[kind].uri) + ": " + std::to_string(response.size()) +
                                      " bytes: " + response.substr(0, 60);
    }
};

std::string RequestFor(const KindInfo& kind, bool keepAlive)
{
    return std::string("GET ") + kind.uri + " HTTP/1.0\r\n" + kind.extraHeader +
           (keepAlive ? "Connection: Keep-Alive\r\n" : "") + "\r\n";
}

// One client until the deadline: a kept-alive connection for the kinds that
// keep it, then a connection per request for the others, round after round.
void RunClient(int port, int clientIndex, std::chrono::steady_clock::time_point deadline, Tally& tally)
{
    int round = clientIndex;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ConnectTo(port);
        if (fd < 0) {
            tally.Fail(-1, "");
            continue;
        }
        ++tally.connections;
        for (int i = 0; i < kRequestsPerKeptConnection; ++i) {
            int kind = (round + i) % kKeptAliveKinds;
            if (!SendAll(fd, RequestFor(kKinds[kind], true))) {
                tally.Fail(kind, "");
                break;
            }
            std::string response = ReadResponse(fd);
            if (i == 0 && response.empty()) {
                ++tally.neverAccepted;
                break;
            }
            if (response.rfind(kKinds[kind].statusLine, 0) != 0) {
                tally.Fail(kind, response);
                break;
            }
            ++tally.answered[kind];
        }
        CloseDescriptor(fd);
        for (int kind = kKeptAliveKinds; kind < kKindCount; ++kind) {
            fd = ConnectTo(port);
            if (fd < 0) {
                tally.Fail(-1, "");
                continue;
            }
            ++tally.connections;
            std::string response =
                SendAll(fd, RequestFor(kKinds[kind], false)) ? ReadUntilClosed(fd, kClientWaitMs) : "";
            CloseDescriptor(fd);
            if (response.rfind(kKinds[kind].statusLine, 0) == 0)
                ++tally.answered[kind];
            else if (response.empty())
                ++tally.neverAccepted;
            else
                tally.Fail(kind, response);
        }
        ++round;
    }
}

void RunClients(int port, int seconds, Tally& tally)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(RunClient, port, i, deadline, std::ref(tally));
    for (auto& client : clients) client.join();
}

// The leading number of a count log key's value ("Connects=12"), -1 when
// the key is not there.
long CountOf(const std::string& counts, const std::string& key)
{
    const std::string wanted = "\n" + key + "=";
    std::size_t at = ("\n" + counts).find(wanted);
    if (at == std::string::npos) return -1;
    return std::atol(counts.c_str() + at + wanted.size() - 1);
}

struct Resources {
    int files;
    int threads;
    std::size_t children;
    long residentKiB;
};

Resources Measure(int pid)
{
    return {OpenFileCount(pid), ThreadCount(pid), ChildProcesses(pid).size(), ResidentKiB(pid)};
}

TEST(SoakTest, SixtyFourClientsForAMinuteLeaveExactLogsAndNoResidue)
{
    const char* enabled = std::getenv("KELVO_SOAK");
    if (enabled == nullptr || std::string(enabled) != "1") GTEST_SKIP() << "set KELVO_SOAK=1 to run the soak";
    const char* secondsText = std::getenv("KELVO_SOAK_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : kDefaultSeconds;

    TempDir dir;
    const int port = FreePort();
    MakeDirectory(dir.File("www/listed"));
    MakeDirectory(dir.File("www/private"));
    MakeDirectory(dir.File("logs"));
    MakeDirectory(dir.File("temp"));
    MakeDirectory(dir.File("cgi"));
    WriteWholeFile(dir.File("www/hello.txt"), "hello, world\n");
    WriteWholeFile(dir.File("www/large.bin"), std::string(100 * 1024, 'x'));
    WriteWholeFile(dir.File("www/dated.txt"), "old news\n");
    SetModificationTime(dir.File("www/dated.txt"), 700000000);  // 1992, before the If-Modified-Since date
    WriteWholeFile(dir.File("www/listed/a.txt"), "a");
    WriteWholeFile(dir.File("www/private/index.html"), "<p>private</p>");
    WriteWholeFile(dir.File("cgi/echo.sh"), "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nquery=%s\\n' \"$1\"\n");
    SetFileMode(dir.File("cgi/echo.sh"), 0755);
    HiveBuilder hive(port);
    hive.Set("HTTPD", "Number of Threads", std::to_string(kWorkers))
        .Set("HTTPD", "Temp Directory", dir.File("temp/"))
        .Set("Logs", "Log Path", dir.File("logs/"))
        .Set("Logs\\HTTPD Common", "Enabled", "1")
        .Set("Logs\\HTTPD Count", "Enabled", "1")
        .Mapping("/", dir.File("www"), true)
        .Mapping("/cgi-bin/", dir.File("cgi"), false, "CGI")
        .Mapping("/private/", dir.File("www/private"), false, "None", "demo")
        .User("demo", "Secret");
    ServerProcess server;
    ASSERT_TRUE(server.Start(hive.Text(), dir.path(), port)) << server.Stderr();

    // A short run first, so every worker and whatever opens at first use is
    // part of the starting point.
    Tally tally;
    RunClients(port, kWarmUpSeconds, tally);
    auto idle = [&] { return server.Title().find(" 0 Active ") != std::string::npos; };
    ASSERT_TRUE(WaitUntil(idle)) << server.Title();
    const Resources before = Measure(server.pid());

    RunClients(port, seconds, tally);
    ASSERT_TRUE(WaitUntil(idle, 30000)) << server.Title();

    long answered = 0;
    long counted = 0;
    long kiloBytes = 0;
    for (int kind = 0; kind < kKindCount; ++kind) {
        long count = tally.answered[kind].load();
        SCOPED_TRACE(kKinds[kind].uri);
        EXPECT_GT(count, 0);
        answered += count;
        if (kKinds[kind].counted) {
            counted += count;
            kiloBytes += count * kKinds[kind].kiloBytes;
        }
    }
    std::printf("soak: %ld requests answered on %ld connections in %d s (%ld never accepted)\n", answered,
                tally.connections.load(), seconds + kWarmUpSeconds, tally.neverAccepted.load());
    EXPECT_EQ(tally.failures.load(), 0) << tally.firstFailure;
    // The fixed listen backlog may turn a rare connection away; a server that
    // dropped accepted connections would show in the counts below instead.
    EXPECT_LE(tally.neverAccepted.load(), tally.connections.load() / 1000 + 1);
    EXPECT_EQ(server.Title(), "kelvo: Kelvo! 0 Active " + std::to_string(answered) + " Served");
    EXPECT_EQ(CountLines(ReadWholeFile(dir.File("logs/HTTPD Common Log.txt"))), static_cast<std::size_t>(answered));

    // One more: the probe that waited for the port to accept connections.
    const long connects = tally.connections.load() - tally.neverAccepted.load() + 1;
    // The counts reach the file when the log writer next goes round.
    std::string counts;
    EXPECT_TRUE(WaitUntil([&] {
        counts = ReadWholeFile(dir.File("logs/HTTPD Count Log.txt"));
        return CountOf(counts, "Connects") == connects && CountOf(counts, "FilesSentOK") == counted;
    }));
    EXPECT_EQ(CountOf(counts, "Connects"), connects);
    EXPECT_EQ(CountOf(counts, "FilesSentOK"), counted);
    EXPECT_EQ(CountOf(counts, "KBytesSent"), kiloBytes);
    for (int kind = 0; kind < kKindCount; ++kind) {
        SCOPED_TRACE(kKinds[kind].uri);
        EXPECT_EQ(CountOf(counts, kKinds[kind].uri), kKinds[kind].counted ? tally.answered[kind].load() : -1);
    }

    Resources after = Measure(server.pid());
    EXPECT_TRUE(WaitUntil([&] {
        after = Measure(server.pid());
        return after.files == before.files && after.children == 0;
    }));
    std::printf("soak: %d files, %d threads, %ld KiB resident before; %d, %d, %ld KiB after\n", before.files,
                before.threads, before.residentKiB, after.files, after.threads, after.residentKiB);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(before.children, 0u);
    EXPECT_EQ(after.children, 0u);
    EXPECT_LE(after.residentKiB, before.residentKiB + kMemoryMarginKiB);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("ERROR.TXT")), "-\r\n");
}

}  // namespace
}  // namespace kelvo::test
