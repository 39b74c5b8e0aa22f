// The real server beside clients that take their time: a head sent a byte
// at a time, a body that trickles in, a large file read slowly, a client
// that keeps asking. None of them holds a worker: a visitor is answered at
// once however few workers there are, and each slow client still gets all
// of its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
constexpr const char* kKeepAliveHello = "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
// Far below what a slow client here could hold a worker for (seconds of
// trickling, the 40-second head limit, the 180-second idle limit).
constexpr int kVisitorWaitMs = 5000;
constexpr std::size_t kMiB = 1024 * 1024;

// Bytes no two neighbouring KiB of which are alike.
std::string PatternOf(std::size_t length)
{
    std::string bytes(length, ' ');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (i / 1024 + i) % 26);
    return bytes;
}

std::string BodyAfterHead(const std::string& response)
{
    std::size_t end = response.find("\n\n");
    return end == std::string::npos ? std::string() : response.substr(end + 2);
}

class SlowClientTest : public SiteTest {
protected:
    void SetUp() override
    {
        BuildScriptedSite();
        big = PatternOf(8 * kMiB + 123);
        WriteWholeFile(dir.File("www/big.bin"), big);
        WriteCgiScript("keep.sh",
                       "cat > '" + dir.File("received") + "'\nprintf 'Content-type: text/plain\\r\\n\\r\\nkept\\n'\n");
        // One worker: any client that held it would keep every other out.
        hive->Set("HTTPD", "Number of Threads", "1");
    }
    void TearDown() override
    {
        stop = true;
        for (auto& thread : threads) thread.join();
        for (int fd : clients) CloseDescriptor(fd);
    }

    void Start()
    {
        // A server that did wait on a client would do so for 10 s, not 180.
        server.SetEnvironment("KELVO_SOCKET_WAIT_MS", "10000");
        ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    }

    // Sends bytes one at a time, one every pauseMs, until all are sent or
    // the test ends; the answer goes to *answer.
    void Trickle(int fd, std::string bytes, int pauseMs, std::string* answer = nullptr)
    {
        threads.emplace_back([this, fd, bytes, pauseMs, answer] {
            for (char byte : bytes) {
                if (stop || !SendAll(fd, std::string_view(&byte, 1))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            if (answer != nullptr) *answer = ReadUntilClosed(fd, 20000);
        });
    }

    bool VisitorIsAnswered() { return IsHelloResponse(Exchange(port, kHello, kVisitorWaitMs)); }

    std::string big;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<int> clients;
};

TEST_F(SlowClientTest, VisitorIsAnsweredBesideHeadsSentAByteAtATime)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    constexpr int kSlow = 8;
    const std::string head = "GET /hello.txt HTTP/1.0\r\nUser-Agent: slow\r\n";
    for (int i = 0; i < kSlow; ++i) {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        Trickle(fd, head, 10);
    }
    for (auto& thread : threads) thread.join();
    threads.clear();
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 8 Active 0 Served"; })) << server.Title();
    // Every slow client is in the middle of its head, and none holds the worker.
    EXPECT_TRUE(VisitorIsAnswered());
    // Each still gets its whole answer once its head is in.
    for (int fd : clients) ASSERT_TRUE(SendAll(fd, "\r\n"));
    for (int fd : clients) EXPECT_TRUE(IsHelloResponse(ReadUntilClosed(fd, kVisitorWaitMs)));
    EXPECT_EQ(CountLines(CommonLog()), 9u);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

// A head that trickles for longer than its time limit gets 400 however
// busily it trickles, and the visitor beside it is answered meanwhile.
TEST_F(SlowClientTest, HeadThatTricklesPastItsLimitIsRefused)
{
    server.SetEnvironment("KELVO_REQUEST_HEAD_LIMIT_MS", "1000");
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    std::string answer;
    Trickle(fd, "GET /hello.txt HTTP/1.0\r\nX-Slow: " + std::string(400, 's') + "\r\n\r\n", 10, &answer);
    EXPECT_TRUE(VisitorIsAnswered());
    ASSERT_TRUE(WaitUntil([&] { return AnsweredOrClosed(fd); }));
    std::string refused = ReadUntilClosed(fd, 5000);
    EXPECT_EQ(refused.rfind("HTTP/1.0 400 Bad Request\n", 0), 0u) << refused;
    // Refused while the line after the request line was arriving: the log
    // names the request line as it came.
    EXPECT_NE(CommonLog().find("\"GET /hello.txt HTTP/1.0\" 400 "), std::string::npos) << CommonLog();
    stop = true;
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(SlowClientTest, SlowReadersGetTheWholeFileAndHoldNoWorker)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    constexpr int kReaders = 4;
    for (int i = 0; i < kReaders; ++i) {
        // A small window: the answer stalls in flight until the client reads.
        int fd = ConnectToLoopback(port, 4096);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
        char first[1024];
        ASSERT_GT(ReadSome(fd, first, sizeof first), 0);
    }
    EXPECT_TRUE(VisitorIsAnswered());
    for (int fd : clients) {
        std::string response = ReadUntilClosed(fd, 30000);
        (void)response;
    }
    clients.clear();
    // Read again, from the first byte: each reader gets every byte, in order.
    int fd = ConnectToLoopback(port, 4096);
    ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    std::string response;
    char piece[4096];
    for (;;) {
        ASSERT_TRUE(WaitReadable(fd, 20000));
        long count = ReadSome(fd, piece, sizeof piece);
        if (count <= 0) break;
        response.append(piece, static_cast<std::size_t>(count));
        // Slower than the server sends, so it waits for the client again and again.
        if (response.size() % (256 * 1024) < sizeof piece) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CloseDescriptor(fd);
    EXPECT_TRUE(BodyAfterHead(response) == big) << response.size();
    EXPECT_TRUE(WaitUntil([&] { return CountLines(CommonLog()) == 6u; })) << CommonLog();
    EXPECT_NE(CommonLog().find("\"GET /big.bin\" 200 8388731"), std::string::npos) << CommonLog();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

// A client that keeps its next requests coming gets one answer per turn;
// the visitor takes its turn between them.
TEST_F(SlowClientTest, ClientThatKeepsAskingDoesNotKeepOthersWaiting)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    std::atomic<long> answered{0};
    threads.emplace_back([&] {
        std::string batch;
        for (int i = 0; i < 32; ++i) batch += kKeepAliveHello;
        while (!stop && SendAll(fd, batch)) {
        }
    });
    threads.emplace_back([&] {
        char piece[16384];
        std::string pending;
        while (!stop) {
            if (!WaitReadable(fd, 100)) continue;
            long count = ReadSome(fd, piece, sizeof piece);
            if (count <= 0) return;
            answered += count;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return answered.load() > 100000; }));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(VisitorIsAnswered()) << i;
    stop = true;
    ShutdownBoth(fd);
    EXPECT_EQ(server.Stop(), 0);
}

// A body that trickles in, beyond the part held in memory and within it,
// reaches its script whole; the visitor is answered while it is half-way.
TEST_F(SlowClientTest, BodyThatTricklesReachesItsScriptWhole)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (std::size_t length : {std::size_t{300 * 1024}, 3 * kMiB + 17}) {
        SCOPED_TRACE(length);
        std::remove(dir.File("received").c_str());
        const std::string body = PatternOf(length);
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "POST /cgi-bin/keep.sh HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n"));
        constexpr std::size_t kPiece = 64 * 1024;
        std::size_t at = 0;
        for (; at < body.size() / 2; at += kPiece) {
            ASSERT_TRUE(SendAll(fd, std::string_view(body).substr(at, kPiece)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(VisitorIsAnswered());
        ASSERT_TRUE(SendAll(fd, std::string_view(body).substr(at)));
        std::string answer = ReadUntilClosed(fd, 30000);
        CloseDescriptor(fd);
        EXPECT_NE(answer.find("kept\n"), std::string::npos) << answer;
        EXPECT_TRUE(ReadWholeFile(dir.File("received")) == body);
    }
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(dir.File("temp/CGIIN0.TXT")); }));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

// Slow senders, slow readers and idle connections alike end with the
// server, in order and within its bound.
TEST_F(SlowClientTest, ShutdownWithSlowClientsEndsInOrder)
{
    hive->Set("HTTPD", "Number of Threads", "4");
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int i = 0; i < 8; ++i) {
        int sender = ConnectTo(port);
        ASSERT_TRUE(SendAll(sender, "GET /hello.txt HTTP/1.0\r\nX-Slow: s"));
        clients.push_back(sender);
        int reader = ConnectToLoopback(port, 4096);
        ASSERT_TRUE(SendAll(reader, "GET /big.bin HTTP/1.0\r\n\r\n"));
        char first[1024];
        ASSERT_GT(ReadSome(reader, first, sizeof first), 0);
        clients.push_back(reader);
        int idle = ConnectTo(port);
        ASSERT_TRUE(SendAll(idle, kKeepAliveHello));
        ASSERT_TRUE(IsHelloResponse(ReadResponse(idle, kVisitorWaitMs)));
        clients.push_back(idle);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 24 Active 8 Served"; })) << server.Title();
    SendSignal(server.pid(), kSignalTerminate);
    EXPECT_EQ(server.WaitForExit(5000), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

}  // namespace
}  // namespace kelvo::test
