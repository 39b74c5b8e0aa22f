/*
 * Plays the client at one end of a connected pair while calling the server's line reading,
 * receiving, sending and file transfer functions on the other, non-blocking end. The base fixture
 * makes the pair, directs diagnostics to a temporary file and shortens the shared socket wait.
 * Derived fixtures add a packet pair that shows block boundaries and a helper that collects a body
 * until the connection closes. A typical test queues or withholds client bytes, makes a call, then
 * compares its result with what arrived. Where more data moves than the socket buffers hold, one
 * side runs on its own thread.
 */
#include "server/http/socket_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/time.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using kelvo::test::ReadWholeFile;
using kelvo::test::SendAll;
using kelvo::test::TempDir;
using kelvo::test::WaitUntil;
using kelvo::test::WriteWholeFile;
using kelvo::test::AcceptWaiting;
using kelvo::test::BytesWaiting;
using kelvo::test::CloseDescriptor;
using kelvo::test::ConnectToLoopback;
using kelvo::test::IgnoreBrokenPipeSignal;
using kelvo::test::MakePacketSocketPair;
using kelvo::test::MakePipe;
using kelvo::test::ReadSome;
using kelvo::test::SetSendBufferSize;
using kelvo::test::ShutdownWriting;
using kelvo::test::WaitReadable;
using kelvo::test::WriteSome;


// Reads exactly `length` bytes from a blocking descriptor, `chunk` at a time.
std::string ReceiveExactly(int fd, std::size_t length, std::size_t chunk = 65536)
{
    std::string result;
    std::vector<char> piece(chunk);
    while (result.size() < length) {
        if (!WaitReadable(fd, 10000)) break;
        long n = ReadSome(fd, piece.data(), std::min(chunk, length - result.size()));
        if (n <= 0) break;
        result.append(piece.data(), static_cast<std::size_t>(n));
    }
    return result;
}

// Test bytes in which a lost, repeated or swapped block shows. The factor 7 alone would repeat
// every 256 bytes, so a second block of 16384 would begin like the first; i / 251 shifts the
// sequence. Byte 16384 is (114688 + 65) % 256 = 65, while byte 0 is 0.
std::string Pattern(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// A connection as the server sees it: `server` is non-blocking like an
// accepted socket, `client` is the blocking peer the test drives.
class SocketIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateSocketPair(&server, &client), 0);
        ASSERT_EQ(SetSocketNonBlocking(server), 0);
        diagnostics = directory.File("ERROR.TXT");
        SetDiagnosticFilePath(diagnostics.c_str());
        // Has to be read before the wait is changed: TearDown puts this value back, and
        // WaitDefaultsToThreeMinutes checks it as the setting found on entry.
        previousWait = SocketWaitMs();
        // Long enough never to end a test that is working, short enough that a
        // broken one fails instead of hanging.
        SetSocketWaitMs(10000);
    }
    void TearDown() override
    {
        SetSocketWaitMs(previousWait);
        // A test that closes an end itself sets the handle to kInvalidSocket, because closing the
        // same number twice could hit a descriptor opened since.
        if (server != kInvalidSocket) static_cast<void>(CloseSocket(server));
        if (client != kInvalidSocket) static_cast<void>(CloseSocket(client));
    }

    TempDir directory;
    std::string diagnostics;
    SocketHandle server = kInvalidSocket;
    SocketHandle client = kInvalidSocket;
    int previousWait = kDefaultSocketWaitMs;
};

TEST_F(SocketIoTest, WaitDefaultsToThreeMinutes)
{
    EXPECT_EQ(kDefaultSocketWaitMs, 180000);
    EXPECT_EQ(previousWait, kDefaultSocketWaitMs);
}

// Each row sends its whole input, ends the client's stream and reads the expected lines back. One
// more call must then fail, either at the end of the stream or on a line that does not fit, and
// the diagnostic file tells the two apart. A line buffer of 200 holds 199 characters and a
// terminator, hence the first two rows.
TEST_F(SocketIoTest, GetLineCutsReceivedBytesIntoLines)
{
    struct Row {
        const char* name;
        std::string input;  // sent, then the client closes its side
        int bufferSize;
        std::vector<std::string> lines;
        bool overflow;
    };
    const std::string nulLine("a\0b", 3);
    const Row rows[] = {
        {"199 characters are a line", std::string(199, 'a') + "\r\n", 16384, {std::string(199, 'a')}, false},
        {"200 characters overflow", std::string(200, 'a') + "\r\n", 16384, {}, true},
        {"carriage return in the middle is dropped", "AB\rCD\n", 16384, {"ABCD"}, false},
        {"line feed alone ends a line", "one\ntwo\r\n", 16384, {"one", "two"}, false},
        {"empty line", "\r\n", 16384, {""}, false},
        {"carriage return alone ends nothing", "A\rB", 16384, {}, false},
        {"NUL is stored", nulLine + "\r\n", 16384, {nulLine}, false},
        {"one byte per receive", "GET / HTTP/1.0\r\n\r\n", 1, {"GET / HTTP/1.0", ""}, false},
        {"lines across refills", "abcdefghij\r\nkl\r\n", 4, {"abcdefghij", "kl"}, false},
        {"overflow one byte per receive", std::string(250, 'x'), 1, {}, true},
        {"closed in the middle of a line", "GET /partial", 16384, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketHandle readEnd = kInvalidSocket;
        SocketHandle writeEnd = kInvalidSocket;
        ASSERT_EQ(CreateSocketPair(&readEnd, &writeEnd), 0);
        ASSERT_EQ(SetSocketNonBlocking(readEnd), 0);
        WriteWholeFile(diagnostics, "");
        ASSERT_TRUE(SendAll(writeEnd, row.input));
        ShutdownWriting(writeEnd);

        std::vector<char> buffer(static_cast<std::size_t>(row.bufferSize));
        char line[kReceivedLineCapacity];
        // Both start at 0, an empty buffer, so the first call has to receive. They carry over
        // between calls because one fill can hold several lines or part of one: with a 4-byte
        // buffer the refill row arrives as "abcd", "efgh", "ij" with its line end, and "kl" with
        // its own.
        int readPosition = 0;
        int fillCount = 0;
        for (const std::string& expected : row.lines) {
            ASSERT_EQ(GetLine(line, readEnd, buffer.data(), row.bufferSize, readPosition, fillCount), 0);
            // Compared by length and not as a C string, so that a stored NUL does not end the
            // comparison early.
            EXPECT_EQ(std::string(line, expected.size()), expected);
            EXPECT_EQ(line[expected.size()], '\0');
        }
        EXPECT_EQ(GetLine(line, readEnd, buffer.data(), row.bufferSize, readPosition, fillCount), -1);
        EXPECT_EQ(ReadWholeFile(diagnostics), row.overflow ? "Error: GetLine Overflow\r\n" : "");
        static_cast<void>(CloseSocket(readEnd));
        static_cast<void>(CloseSocket(writeEnd));
    }
}

// The sentinel lies directly behind the line, with no padding between char arrays, so a 201st
// stored byte would change sentinel[0]. The overflowing line fills its 200 places without a
// terminator, which is why it is compared by its full capacity below.
TEST_F(SocketIoTest, OverflowStaysInsideTheLineAndLeavesTheRestUnread)
{
    struct Guarded {
        char line[kReceivedLineCapacity];
        char sentinel[16];
    } guarded;
    std::memset(guarded.sentinel, 0x5A, sizeof guarded.sentinel);
    ASSERT_TRUE(SendAll(client, std::string(200, 'x') + "yz\r\n"));
    std::vector<char> buffer(16384);
    int readPosition = 0;
    int fillCount = 0;
    EXPECT_EQ(GetLine(guarded.line, server, buffer.data(), 16384, readPosition, fillCount), -1);
    for (char c : guarded.sentinel) EXPECT_EQ(c, 0x5A);
    EXPECT_EQ(std::string(guarded.line, kReceivedLineCapacity), std::string(200, 'x'));

    // The same position and count go in again, so reading resumes at the byte after the 200th and
    // finds "yz".
    EXPECT_EQ(GetLine(guarded.line, server, buffer.data(), 16384, readPosition, fillCount), 0);
    EXPECT_STREQ(guarded.line, "yz");
    EXPECT_EQ(ReadWholeFile(diagnostics), "Error: GetLine Overflow\r\n");
}

// The fill count belongs to the caller, who can tell from -1 that the receive failed and not that
// a line was too long. A client that closes is not logged.
TEST_F(SocketIoTest, FailedRefillLeavesFillCountAtMinusOne)
{
    ShutdownWriting(client);
    std::vector<char> buffer(16384);
    char line[kReceivedLineCapacity];
    int readPosition = 0;
    int fillCount = 0;
    EXPECT_EQ(GetLine(line, server, buffer.data(), 16384, readPosition, fillCount), -1);
    EXPECT_EQ(fillCount, -1);
    EXPECT_EQ(ReadWholeFile(diagnostics), "");
}

int PendingBytes(int fd)
{
    return static_cast<int>(BytesWaiting(fd));
}

// The budget counts bytes taken, not characters stored. "ab" with its line end costs 4 for a
// length of 2, so it passes with 4 and fails with 3. The row of carriage returns costs 1 + 50 + 1
// + 1 = 53, one more than its 52, although only two characters would be kept.
TEST_F(SocketIoTest, GetLineWithABudgetCountsEveryByteTaken)
{
    struct Row {
        const char* name;
        std::string bytes;
        std::size_t bytesLeft;
        int result;
        int lineLength;
    };
    const Row rows[] = {
        {"line and its end fit exactly", "ab\r\n", 4, 0, 2},
        {"line end one byte over", "ab\r\n", 3, kLineOverBudget, 0},
        {"bare carriage returns count", "a" + std::string(50, '\r') + "b\n", 52, kLineOverBudget, 0},
        {"NUL bytes are stored and counted", std::string("a\0b\0\n", 5), 5, 0, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(SendAll(client, row.bytes));
        std::vector<char> buffer(16384);
        char line[kReceivedLineCapacity];
        int readPosition = 0;
        int fillCount = 0;
        LineBudget budget;
        budget.bytesLeft = row.bytesLeft;
        EXPECT_EQ(GetLine(line, server, buffer.data(), 16384, readPosition, fillCount, &budget), row.result);
        EXPECT_EQ(budget.lineLength, row.lineLength);
        // The test sets no deadline, yet one must be there after the call; to ReceiveDataBefore a
        // 0 would mean none.
        EXPECT_NE(budget.deadlineMs, 0u);
        // Drain what a refused row left, for the next one.
        while (PendingBytes(server) > 0) ReadSome(server, buffer.data(), buffer.size());
    }
}

TEST_F(SocketIoTest, ReceiveDataBeforeStopsAtItsDeadline)
{
    char buffer[64];
    std::uint64_t start = TickCountMs();
    EXPECT_EQ(ReceiveDataBefore(server, buffer, sizeof buffer, start + 100), kLineOverBudget);
    EXPECT_GE(TickCountMs(), start + 100);
    // Bytes already there are refused too once the deadline has passed.
    ASSERT_TRUE(SendAll(client, "late"));
    // At least 100 ms have gone by, so start + 1 is past. The refusal leaves the bytes in the
    // socket: the next call, with 0 for no deadline, still gets all 4.
    EXPECT_EQ(ReceiveDataBefore(server, buffer, sizeof buffer, start + 1), kLineOverBudget);
    EXPECT_EQ(ReceiveDataBefore(server, buffer, sizeof buffer, 0), 4);
}

// A receive returns with what is there and does not wait to fill the buffer. Given room for 4 of 6
// bytes, it leaves "ef" in the socket.
TEST_F(SocketIoTest, ReceiveDataReturnsWhatArrived)
{
    ASSERT_TRUE(SendAll(client, "hello"));
    char buffer[64];
    ASSERT_EQ(ReceiveData(server, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    ASSERT_TRUE(SendAll(client, "abcdef"));
    ASSERT_EQ(ReceiveData(server, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST_F(SocketIoTest, ReceiveDataWaitsForBytesThatComeLater)
{
    std::atomic<bool> started{false};
    std::string received;
    int result = 0;
    std::thread receiver([&] {
        char buffer[64];
        started = true;
        result = ReceiveData(server, buffer, sizeof buffer);
        if (result > 0) received.assign(buffer, static_cast<std::size_t>(result));
    });
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    EXPECT_TRUE(SendAll(client, "late"));
    receiver.join();
    EXPECT_EQ(result, 4);
    EXPECT_EQ(received, "late");
}

// The system reports an orderly close as 0 bytes received; ReceiveData turns that into -1, so
// callers need not treat 0 as an end.
TEST_F(SocketIoTest, ReceiveDataFailsWhenTheClientCloses)
{
    ShutdownWriting(client);
    char buffer[16];
    EXPECT_EQ(ReceiveData(server, buffer, sizeof buffer), -1);
}

TEST_F(SocketIoTest, ReceiveDataGivesUpAfterOneSilentWait)
{
    SetSocketWaitMs(100);
    char buffer[16];
    EXPECT_EQ(ReceiveData(server, buffer, sizeof buffer), -1);
    EXPECT_EQ(ReadWholeFile(diagnostics), "");
}

// A send attempt on an invalid socket would fail, so the 0 shows that a zero length succeeds
// without needing a connection.
TEST_F(SocketIoTest, SendDataOfNothingSendsNothing)
{
    EXPECT_EQ(SendData(kInvalidSocket, "", 0), 0);
}

// 524291 bytes pass through a send buffer requested at 2048, so the send must continue after
// partial writes and wait in between. It needs its own thread, since it cannot finish until this
// one reads.
TEST_F(SocketIoTest, SendDataDeliversEveryByteInOrderThroughASmallBuffer)
{
    ASSERT_TRUE(SetSendBufferSize(server, 2048));
    const std::string payload = Pattern(512 * 1024 + 3);
    int result = -2;
    std::thread sender([&] { result = SendData(server, payload.data(), payload.size()); });
    // Small reads keep the sender blocked most of the time.
    std::string received = ReceiveExactly(client, payload.size(), 700);
    sender.join();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

TEST_F(SocketIoTest, SendDataFailsWhenTheClientIsGone)
{
    static_cast<void>(CloseSocket(client));
    client = kInvalidSocket;
    EXPECT_EQ(SendData(server, "data", 4), -1);
}

// Nobody reads, so the 4 MiB fill the pair's buffers and the send stalls until the 100 ms run out.
// By then the client's side already holds part of the payload: -1 does not mean that nothing was
// sent.
TEST_F(SocketIoTest, SendDataGivesUpWhenBlockedForOneWait)
{
    SetSocketWaitMs(100);
    const std::string payload = Pattern(4 * 1024 * 1024);
    EXPECT_EQ(SendData(server, payload.data(), payload.size()), -1);
}

// Adds a pair that keeps message boundaries, which a stream would merge. SendFileContents runs to
// its end before a test reads anything, so a file used here has to fit in the pair's buffers or
// the send would block until its wait ends.
class SendFileContentsTest : public SocketIoTest {
protected:
    // Message boundaries show the blocks exactly as they were sent.
    void SetUp() override
    {
        SocketIoTest::SetUp();
        ASSERT_TRUE(MakePacketSocketPair(&packetServer, &packetClient));
        ASSERT_EQ(SetSocketNonBlocking(packetServer), 0);
    }
    void TearDown() override
    {
        if (packetServer >= 0) CloseDescriptor(packetServer);
        if (packetClient >= 0) CloseDescriptor(packetClient);
        SocketIoTest::TearDown();
    }

    // Shuts down the sending side first, so that the read after the last block returns 0 and ends
    // the loop. Nothing can be sent on the pair afterwards.
    std::vector<std::string> SentBlocks()
    {
        ShutdownWriting(packetServer);
        std::vector<std::string> blocks;
        // Has to be larger than a block, because reading a packet into a smaller buffer drops the
        // rest of it.
        std::vector<char> piece(65536);
        for (;;) {
            if (!WaitReadable(packetClient, 10000)) break;
            long n = ReadSome(packetClient, piece.data(), piece.size());
            if (n <= 0) break;
            blocks.emplace_back(piece.data(), static_cast<std::size_t>(n));
        }
        return blocks;
    }

    int packetServer = -1;
    int packetClient = -1;
};

TEST_F(SendFileContentsTest, EmptyFileSendsNothing)
{
    std::string path = directory.File("empty.txt");
    WriteWholeFile(path, "");
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(path.c_str(), &file), 0);
    std::vector<char> buffer(16384);
    EXPECT_EQ(SendFileContents(packetServer, file, buffer.data(), 16384), 0);
    static_cast<void>(CloseFile(file));
    EXPECT_TRUE(SentBlocks().empty());
}

TEST_F(SendFileContentsTest, FileOneByteLongerThanTheBufferGoesInTwoBlocks)
{
    const std::string contents = Pattern(16385);
    std::string path = directory.File("page.bin");
    WriteWholeFile(path, contents);
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(path.c_str(), &file), 0);
    std::vector<char> buffer(16384);
    EXPECT_EQ(SendFileContents(packetServer, file, buffer.data(), 16384), 0);
    static_cast<void>(CloseFile(file));
    std::vector<std::string> blocks = SentBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].size(), 16384u);
    EXPECT_EQ(blocks[1].size(), 1u);
    EXPECT_TRUE(blocks[0] + blocks[1] == contents);
}

// Reading 4 bytes moves the handle past "head". The transfer does not rewind, so a caller that has
// looked into a file and wants it sent whole must set the position back first.
TEST_F(SendFileContentsTest, SendingStartsAtTheFilePosition)
{
    std::string path = directory.File("page.txt");
    WriteWholeFile(path, "headBODY");
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(path.c_str(), &file), 0);
    char skipped[4];
    std::size_t count = 0;
    ASSERT_EQ(ReadFromFile(file, skipped, sizeof skipped, &count), 0);
    std::vector<char> buffer(16384);
    EXPECT_EQ(SendFileContents(packetServer, file, buffer.data(), 16384), 0);
    static_cast<void>(CloseFile(file));
    EXPECT_EQ(SentBlocks(), std::vector<std::string>{"BODY"});
}

TEST_F(SendFileContentsTest, FailedSendStopsTheTransfer)
{
    std::string path = directory.File("page.txt");
    WriteWholeFile(path, "contents");
    CloseDescriptor(packetClient);
    packetClient = -1;
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(path.c_str(), &file), 0);
    std::vector<char> buffer(16384);
    EXPECT_EQ(SendFileContents(packetServer, file, buffer.data(), 16384), -1);
    static_cast<void>(CloseFile(file));
}

// SendFileBody over the stream socketpair: what the client receives until
// the server's end closes.
class SendFileBodyTest : public SocketIoTest {
protected:
    // The kernel's copy cannot be told not to raise SIGPIPE: like the server,
    // the test ignores it.
    static void SetUpTestSuite() { IgnoreBrokenPipeSignal(); }
    // Reads on a second thread because a body larger than the socket buffer would otherwise block
    // the send. The call uses up the fixture's server end; the file stays open and belongs to the
    // caller.
    std::string SendAndCollect(FileHandle file, std::uint64_t expectedSize, int* result)
    {
        std::string received;
        std::thread reader([&] { received = test::ReadUntilClosed(client); });
        std::vector<char> buffer(16384);
        *result = SendFileBody(server, file, expectedSize, buffer.data(), 16384);
        // This close is what lets ReadUntilClosed finish, so it has to come before the join. After
        // the join the string is no longer shared.
        static_cast<void>(CloseSocket(server));
        server = kInvalidSocket;
        reader.join();
        return received;
    }
    FileHandle Open(const std::string& name, const std::string& contents)
    {
        std::string path = directory.File(name);
        WriteWholeFile(path, contents);
        FileHandle file = kInvalidFile;
        EXPECT_EQ(OpenFileForReading(path.c_str(), &file), 0);
        return file;
    }
};

// The size passed is what remains behind the file position: the last row reads 1000 of 5000 bytes
// first and announces 4000.
TEST_F(SendFileBodyTest, SendsTheFileFromItsPositionToItsEnd)
{
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t skipped;
    };
    // Past the socket's buffer the send has to wait for the reader.
    const Row rows[] = {{"empty", 0, 0}, {"one byte", 1, 0}, {"one block and a byte", 16385, 0},
                        {"larger than the socket buffer", 900 * 1024, 0}, {"after a read", 5000, 1000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        const std::string contents = Pattern(row.size);
        FileHandle file = Open("body.bin", contents);
        std::vector<char> skipped(row.skipped + 1);
        std::size_t count = 0;
        if (row.skipped > 0) {
            ASSERT_EQ(ReadFromFile(file, skipped.data(), row.skipped, &count), 0);
        }
        int result = -2;
        std::string received = SendAndCollect(file, row.size - row.skipped, &result);
        static_cast<void>(CloseFile(file));
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(received == contents.substr(row.skipped)) << received.size() << " bytes received";
        TearDown();
    }
}

// The announced length decides how much goes out, not the current size of the file. With 5000
// announced and 1000 there, the client is still owed 4000 bytes, and -1 tells the caller that the
// response is incomplete.
TEST_F(SendFileBodyTest, ExactlyTheAnnouncedLengthOrAShortBodyThatFails)
{
    // The file holds 1000 bytes; the length is what was announced before it
    // grew (10) or shrank (5000).
    struct Row {
        const char* name;
        std::uint64_t length;
        std::size_t sent;
        int result;
    } rows[] = {
        {"grew", 10, 10, 0},
        {"unchanged", 1000, 1000, 0},
        {"shrank", 5000, 1000, -1},
    };
    const std::string contents = Pattern(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        FileHandle file = Open("changed.bin", contents);
        int result = -2;
        EXPECT_TRUE(SendAndCollect(file, row.length, &result) == contents.substr(0, row.sent));
        EXPECT_EQ(result, row.result);
        static_cast<void>(CloseFile(file));
        TearDown();
    }
}

// Copying has to keep the same contract as the kernel's transfer: it stops at the announced length
// with input left over, and a source that ends early gives -1.
TEST_F(SendFileBodyTest, WhatTheKernelCannotSendIsCopiedToTheSameLength)
{
    // A pipe cannot be the source of a kernel copy to a socket; it holds 3000 bytes.
    struct Row {
        const char* name;
        std::uint64_t length;
        std::size_t sent;
        int result;
    } rows[] = {
        {"longer source", 1000, 1000, 0},
        {"whole", 3000, 3000, 0},
        {"shorter source", 5000, 3000, -1},
    };
    const std::string contents = Pattern(3000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        int pipeEnds[2];
        ASSERT_TRUE(MakePipe(&pipeEnds[0], &pipeEnds[1]));
        ASSERT_EQ(WriteSome(pipeEnds[1], contents.data(), contents.size()), static_cast<long>(contents.size()));
        // With the write end open, the row asking for 5000 bytes would wait for more input instead
        // of seeing the end after 3000.
        CloseDescriptor(pipeEnds[1]);
        int result = -2;
        EXPECT_TRUE(SendAndCollect(pipeEnds[0], row.length, &result) == contents.substr(0, row.sent));
        EXPECT_EQ(result, row.result);
        CloseDescriptor(pipeEnds[0]);
        TearDown();
    }
}

// Writing to a closed peer raises SIGPIPE, which by default ends the process; with the signal
// ignored the failure comes back as -1.
TEST_F(SendFileBodyTest, FailsWhenTheClientIsGone)
{
    FileHandle file = Open("gone.bin", Pattern(100));
    CloseDescriptor(client);
    client = kInvalidSocket;
    std::vector<char> buffer(16384);
    EXPECT_EQ(SendFileBody(server, file, 100, buffer.data(), 16384), -1);
    static_cast<void>(CloseFile(file));
}

TEST_F(SendFileBodyTest, HeaderAndBodyArriveWholeOverTcp)
{
    SocketHandle listening = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&listening), 0);
    ASSERT_EQ(BindSocket(listening, 0), 0);
    ASSERT_EQ(ListenOnSocket(listening, 1), 0);
    // The system completes the connection in the listening queue, so connecting before accepting
    // works on a single thread.
    int peer = ConnectToLoopback(GetSocketPort(listening));
    ASSERT_GE(peer, 0);
    int accepted = AcceptWaiting(listening);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(SetSocketNonBlocking(accepted), 0);

    // The header is 38 bytes long, so 38 + 1024 = 1062 are expected. If some were still held back
    // on the sending side, no close would push them out, and ReceiveExactly would come up short
    // after ten silent seconds.
    const std::string header = "HTTP/1.0 200 OK\nContent-Length: 1024\n\n";
    const std::string contents = Pattern(1024);
    FileHandle file = Open("page.bin", contents);
    std::vector<char> buffer(16384);
    ASSERT_EQ(SendHeaderBeforeBody(accepted, header.data(), header.size()), 0);
    ASSERT_EQ(SendFileBody(accepted, file, contents.size(), buffer.data(), 16384), 0);
    // Read while the connection stays open, as a keep-alive client does.
    EXPECT_TRUE(ReceiveExactly(peer, header.size() + contents.size()) == header + contents);
    static_cast<void>(CloseFile(file));
    CloseDescriptor(accepted);
    CloseDescriptor(peer);
    static_cast<void>(CloseSocket(listening));
}

}  // namespace
}  // namespace kelvo
