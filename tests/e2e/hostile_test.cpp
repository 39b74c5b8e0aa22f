// The real server under clients that send slowly, endlessly, oddly or hugely:
// each gets its answer and the others go on being served.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// The status line ends in a bare line feed here, so a match covers the whole line, reason phrase
// included.
constexpr const char* kHelloAnswer = "HTTP/1.0 200 OK\n";
constexpr const char* kBadRequest = "HTTP/1.0 400 Bad Request\n";
// The head time limit the server runs with here, shortened from 40 s.
constexpr int kHeadLimitMs = 1500;
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// compare clips its range to the text's length, so an answer shorter than the prefix, even an
// empty one, is unequal and nothing is thrown.
bool StartsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A body of `length` bytes, no two neighbouring 1 KiB blocks alike.
std::string BodyOf(std::size_t length)
{
    std::string body(length, ' ');
    // The letter at a given place moves on by 1025 % 26 = 11 from one block to the next: byte 0 is
    // 'a', byte 1024 is 'l'. A block lost or swapped with its neighbour therefore shows in a
    // comparison. The body holds letters only, so no line end turns up in it by chance.
    for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i / 1024 + i) % 26);
    return body;
}

// Gives -1 while the file cannot be looked up, so a polling test can ask before the server has
// created it.
long FileSize(const std::string& path)
{
    EntryInfo info;
    return ReadEntryInfo(path, &info) ? static_cast<long>(info.size) : -1;
}

class HostileClientTest : public SiteTest {
protected:
    void SetUp() override
    {
        SetEnvironmentVariable("KELVO_REQUEST_HEAD_LIMIT_MS", std::to_string(kHeadLimitMs));
        BuildScriptedSite();
        MakeDirectory(dir.File("wincgi"));
        // Each script keeps what it read, so the test compares it byte for byte.
        WriteCgiScript("keep.sh", "cat > '" + dir.File("received") + "'\n" +
                                      "printf 'Content-type: text/plain\\r\\n\\r\\nkept\\n'\n");
        WriteScript("wincgi/keep.sh",
                    "#!/bin/sh\n"
                    "content=$(sed -n 's/^Content File=//p' \"$1\" | head -n 1 | tr -d '\\r')\n"
                    "output=$(sed -n 's/^Output File=//p' \"$1\" | tr -d '\\r')\n"
                    "cp \"$content\" '" + dir.File("received") + "'\n"
                    "printf 'HTTP/1.0 200 OK\\r\\n\\r\\nkept\\n' > \"$output\"\n");
        hive->Set("HTTPD", "Number of Threads", "2").Mapping("/wincgi/", dir.File("wincgi"), false, "WinCGI");
    }
    void TearDown() override { RemoveEnvironmentVariable("KELVO_REQUEST_HEAD_LIMIT_MS"); }
};

// As many clients as workers send a head one byte at a time, each byte well
// within the socket wait: none of them holds a worker, each gets its 400 once
// the head limit passes, and the others are served meanwhile.
TEST_F(HostileClientTest, SlowSendersAreCutAtTheHeadLimit)
{
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    constexpr int kSlowClients = 2;
    // Sized before the threads start: each thread writes its own element, so no lock is needed,
    // and the elements are read only after the joins.
    std::vector<std::string> answers(kSlowClients);
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.emplace_back([&, i] {
            int fd = ConnectTo(port);
            std::string head = "GET /hello.txt HTTP/1.0\r\nUser-Agent: slow\r\nX-Slow: ";
            SendAll(fd, head);
            // Bounded: a byte every 100 ms for at most 20 s.
            for (int byte = 0; byte < 200; ++byte) {
                // Looked at before every byte, so sending stops once the 400 is there. With a
                // limit of 1500 ms and a byte every 100 ms that is after roughly 15 bytes. Going
                // on to write to a closed connection could bring a reset and lose the unread
                // answer.
                if (AnsweredOrClosed(fd)) break;
                if (!SendAll(fd, "s")) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            answers[i] = ReadUntilClosed(fd, 10000);
            CloseDescriptor(fd);
        });
    }
    // Both slow clients must hold their workers before the ordinary request is sent, or it could
    // be served at once and prove nothing. Their heads are unfinished, so they count as active but
    // not as served.
    ASSERT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 2 Active 0 Served"; })) << server.Title();
    // As many slow clients as workers, and this one is answered all the same.
    EXPECT_TRUE(StartsWith(Exchange(port, kHello), kHelloAnswer));
    for (auto& client : slow) client.join();
    for (const std::string& answer : answers) EXPECT_TRUE(StartsWith(answer, kBadRequest)) << answer;
    std::string log = CommonLog();
    // Two refused heads and the one ordinary request.
    EXPECT_EQ(CountLines(log), 3u) << log;
    EXPECT_NE(log.find("\"GET /hello.txt\" 400 "), std::string::npos) << log;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

// A head of `size` bytes in all: ignored header lines of 100 bytes, then a
// last one that fills it up with its line end and the blank line.
std::string HeadOfSize(std::size_t size)
{
    // The request line takes 25 bytes and each filler 100. The last line needs 12 bytes besides
    // its padding, and the loop keeps 14 free, so the padding never runs out. For 65536 bytes, 654
    // fillers bring the head to 65425, and 99 letters plus 12 bytes complete it. The size must be
    // at least 37, or the unsigned subtraction wraps round.
    std::string head = "GET /hello.txt HTTP/1.0\r\n";
    const std::string filler = "X-Filler: " + std::string(88, 'f') + "\r\n";
    while (head.size() + filler.size() + 14 <= size) head += filler;
    head += "X-Last: " + std::string(size - head.size() - 12, 'l') + "\r\n\r\n";
    return head;
}

TEST_F(HostileClientTest, HeadsPastSixtyFourKiBAreRefused)
{
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    struct Row {
        const char* name;
        std::string bytes;
        const char* answer;
    };
    // The first two rows pin the limit from both sides: 65536 bytes are still accepted, 65537 are
    // not.
    const Row rows[] = {
        {"head of exactly 64 KiB", HeadOfSize(kHeadLimit), kHelloAnswer},
        {"one byte more", HeadOfSize(kHeadLimit + 1), kBadRequest},
        {"request line padded with bare carriage returns",
         "GET /hello.txt" + std::string(kHeadLimit, '\r') + " HTTP/1.0\r\n\r\n", kBadRequest},
        {"header lines without end", "GET /hello.txt HTTP/1.0\r\n" + [] {
             // These lines are never followed by a blank one, so the refusal has to come from the
             // amount read and not from reaching the end of the head.
             std::string lines;
             while (lines.size() < 2 * kHeadLimit) lines += "X-Again: and again\r\n";
             return lines;
         }(), kBadRequest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Checks HeadOfSize itself, for the first row only; for the others the left side is
        // already true.
        ASSERT_EQ(row.name != std::string("head of exactly 64 KiB") || row.bytes.size() == kHeadLimit, true);
        int fd = ConnectTo(port);
        // The rest of what was sent may never be read: the answer comes first.
        std::thread sender([&] { SendAll(fd, row.bytes); });
        // Read here while the other thread sends: a server that answers early may stop reading,
        // and a single thread could then block in its send and never reach the answer.
        std::string answer = ReadUntilClosed(fd, 10000);
        // Wakes a sender still blocked on a full socket, so that the join returns. The descriptor
        // is closed only after the join, because its number could otherwise be reused while the
        // thread is still sending.
        ShutdownBoth(fd);
        sender.join();
        CloseDescriptor(fd);
        EXPECT_TRUE(StartsWith(answer, row.answer)) << answer.substr(0, 200);
    }
    EXPECT_TRUE(StartsWith(Exchange(port, kHello), kHelloAnswer));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

TEST_F(HostileClientTest, TransferCodingsAndNulBytesAreRefused)
{
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    struct Row {
        const char* name;
        // A std::string, since one row contains a NUL: its length of 29 is passed explicitly,
        // because construction from a plain literal would stop after "GET /hello.txt".
        std::string request;
        std::string answer;  // whole, up to the page
        const char* logged;
    };
    const std::string notImplemented = "HTTP/1.0 501 Not Implemented\nServer: Kelvo\n";
    const std::string badRequest = "HTTP/1.0 400 Bad Request\nServer: Kelvo\n";
    const Row rows[] = {
        {"chunked POST to a script",
         "POST /cgi-bin/keep.sh HTTP/1.0\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         notImplemented, "\"POST /cgi-bin/keep.sh\" 501 "},
        {"coding and length", "POST /cgi-bin/keep.sh HTTP/1.0\r\nContent-Length: 5\r\ntransfer-encoding:gzip\r\n\r\n",
         notImplemented, "\"POST /cgi-bin/keep.sh\" 501 "},
        {"NUL in the request line", std::string("GET /hello.txt\0x HTTP/1.0\r\n\r\n", 29), badRequest,
         "\"GET /hello.txt\" 400 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string answer = Exchange(port, row.request, 10000);
        EXPECT_TRUE(StartsWith(answer, row.answer)) << answer;
        // The first row asks for Keep-Alive and must not get it: were the connection kept, the
        // chunk lines after the head could be taken for the next request.
        EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
        std::string log = CommonLog();
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    }
    // No script ran.
    EXPECT_FALSE(FileExists(dir.File("received")));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

// A body past 1 MiB reaches the script's work file while it is still arriving:
// the client stops half-way and the file holds what came so far, owner-only.
TEST_F(HostileClientTest, HugeBodiesGoToTheWorkFileAsTheyArrive)
{
    // With a single worker both rows meet the work files numbered 0, whose names the table can
    // then spell out.
    hive->Set("HTTPD", "Number of Threads", "1");
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    struct Row {
        const char* script;
        std::string workFile;
    };
    const Row rows[] = {
        {"/cgi-bin/keep.sh", dir.File("temp/CGIIN0.TXT")},
        {"/wincgi/keep.sh", dir.File("temp/W_CON0.TXT")},
    };
    // The odd 77 bytes make the body end inside a block, so a short last piece is covered as well.
    const std::string body = BodyOf(5 * kMiB + 77);
    const std::size_t firstPart = 3 * kMiB;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        // Otherwise the second row could pass on the copy that the first row's script left.
        std::remove(dir.File("received").c_str());
        int fd = ConnectTo(port);
        ASSERT_TRUE(SendAll(fd, std::string("POST ") + row.script + " HTTP/1.0\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, firstPart)));
        // The size must match exactly although the client has paused, so bytes held back in a
        // buffer would fail the test.
        EXPECT_TRUE(WaitUntil([&] { return FileSize(row.workFile) == static_cast<long>(firstPart); }))
            << FileSize(row.workFile);
        EntryInfo info;
        ASSERT_TRUE(ReadEntryInfo(row.workFile, &info));
        EXPECT_TRUE(info.isRegularFile);
        EXPECT_EQ(info.mode & 0777, 0600u);
        ASSERT_TRUE(SendAll(fd, body.substr(firstPart)));
        std::string answer = ReadUntilClosed(fd, 30000);
        CloseDescriptor(fd);
        EXPECT_NE(answer.find("kept\n"), std::string::npos) << answer;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
        EXPECT_TRUE(ReadWholeFile(dir.File("received")) == body);
        EXPECT_FALSE(FileExists(row.workFile));
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

TEST_F(HostileClientTest, HugeBodyThatNobodyTakesIsNeverReadAsARequest)
{
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    std::string body = BodyOf(3 * kMiB);
    // Puts 30 characters in place of 29, so the body grows to 3 MiB + 1 byte; Content-Length below
    // is taken from the finished string and still agrees.
    body.replace(2 * kMiB, 29, "\r\nGET /secret.txt HTTP/1.0\r\n\r\n");
    // The file really exists, so a request wrongly read out of the body would be answered with its
    // contents and show up below.
    WriteWholeFile(dir.File("www/secret.txt"), "secret\n");
    int fd = ConnectTo(port);
    // The closing request does not ask for Keep-Alive, so the server hangs up after answering it
    // and the read below ends.
    std::thread sender([&] {
        SendAll(fd, "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body + kHello);
    });
    // Both answers, the first kept alive: the hello file twice and nothing else.
    std::string answers = ReadUntilClosed(fd, 30000);
    sender.join();
    CloseDescriptor(fd);
    // Searching from offset 1 skips the first answer, which starts at 0.
    std::size_t second = answers.find(kHelloAnswer, 1);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_TRUE(StartsWith(answers, kHelloAnswer)) << answers;
    EXPECT_NE(answers.find("Connection: Keep-Alive"), std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("hello, world\n")) << answers;
    EXPECT_EQ(answers.find(kHelloAnswer, second + 1), std::string::npos) << answers;
    EXPECT_EQ(answers.find("secret"), std::string::npos) << answers;
    EXPECT_EQ(CommonLog().find("secret"), std::string::npos) << CommonLog();
    EXPECT_EQ(CountLines(CommonLog()), 2u) << CommonLog();
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(HostileClientTest, ClientGoneHalfWayThroughAHugeBodyLeavesNoWorkFile)
{
    hive->Set("HTTPD", "Number of Threads", "1");
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    int fd = ConnectTo(port);
    ASSERT_TRUE(SendAll(fd, "POST /cgi-bin/keep.sh HTTP/1.0\r\nContent-Length: " + std::to_string(4 * kMiB) +
                                "\r\n\r\n" + BodyOf(2 * kMiB)));
    // Waits for the file to exist with all that was sent; otherwise the check for its removal
    // could pass before it was ever created.
    EXPECT_TRUE(WaitUntil([&] { return FileSize(dir.File("temp/CGIIN0.TXT")) == static_cast<long>(2 * kMiB); }));
    CloseDescriptor(fd);
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(dir.File("temp/CGIIN0.TXT")); }));
    // The only worker must be free again for this to be answered.
    EXPECT_TRUE(StartsWith(Exchange(port, kHello), kHelloAnswer));
    EXPECT_FALSE(FileExists(dir.File("received")));
    EXPECT_EQ(CountLines(CommonLog()), 1u) << CommonLog();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

// Bodies held at once past what the address space leaves: each one the
// server cannot find memory for is answered as a body too large is, and the
// server goes on.
TEST_F(HostileClientTest, ABodyThereIsNoMemoryForIsRefusedAsOneTooLarge)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space";
#endif
    // Room for the server and a few dozen held bodies of 1 MiB, far below
    // what waiting connections may hold; one malloc arena, so no worker
    // reserves one of its own.
    server.SetResourceLimit(ResourceLimit::kAddressSpace, 48l << 20);
    server.SetEnvironment("MALLOC_ARENA_MAX", "1");
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    const std::string tooLarge =
        Exchange(port, "POST /hello.txt HTTP/1.0\r\nContent-Length: " + std::to_string(64 * kMiB + 1) + "\r\n\r\n");
    ASSERT_TRUE(StartsWith(tooLarge, kBadRequest)) << tooLarge;
    // Each body but its last byte: the server holds it and waits for the
    // rest, until the address space runs out.
    const std::string request =
        "POST /hello.txt HTTP/1.0\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" + BodyOf(kMiB - 1);
    constexpr int kClients = 64;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // A refused body is not read to its end: the send may fail.
        SendAll(fd, request);
    }
    auto answered = [&] { return std::any_of(clients.begin(), clients.end(), AnsweredOrClosed); };
    ASSERT_TRUE(WaitUntil(answered));
    int refused = 0;
    for (int fd : clients) {
        if (!AnsweredOrClosed(fd)) continue;
        EXPECT_EQ(ReadUntilClosed(fd, 10000), tooLarge);
        ++refused;
    }
    // The first ones are held still.
    EXPECT_LT(refused, kClients);
    for (int fd : clients) CloseDescriptor(fd);
    EXPECT_TRUE(StartsWith(Exchange(port, kHello), kHelloAnswer));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

}  // namespace
}  // namespace kelvo::test
