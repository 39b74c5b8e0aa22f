/*
 * Checks how SendOpenedFileResponse answers for a single file: the exact header and body, the
 * lines it leaves in the activity logs and the diagnostic file, and whether the connection is
 * kept. MakeFile writes a file with a fixed modification time, SendFile opens it and hands the
 * open file, size and time to the responder, and the test compares what the client end received
 * with Header plus the content. The MIME table is shared program state, so SetUp fills it and
 * TearDown empties it. Table tests run both between rows to get a fresh connection and folder.
 */
#include "server/http/file_response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/sockets.h"
#include "store/profile.h"
#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/server/http/responder_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::ReadUntilClosed;
using test::ReadWholeFile;
using test::SetModificationTime;
using test::TempDir;
using test::WriteWholeFile;

constexpr std::int64_t kJan1996 = 820490400;  // Mon, 01 Jan 1996 10:00:00 GMT
constexpr const char* kJan1996Text = "Mon, 01 Jan 1996 10:00:00 GMT";

class FileResponseTest : public test::ResponderTest {
protected:
    void SetUp() override
    {
        ResponderTest::SetUp();
        MimeTypes().clear();
        // The HTML entry is in upper case while the tests ask for page.html, so they depend on a
        // lookup that ignores case. Its place as first entry matters to the test that changes
        // MimeTypes()[0].
        for (auto [extension, type] : {std::pair{"HTML", "text/html"}, std::pair{"txt", "text/plain"}}) {
            MimeTypeEntry entry;
            entry.extension.Assign(extension);
            entry.contentType.Assign(type);
            MimeTypes().push_back(entry);
        }
        request.uri.Assign("/page.html");
    }
    void TearDown() override
    {
        MimeTypes().clear();
        ResponderTest::TearDown();
    }

    std::string MakeFile(const std::string& name, const std::string& bytes, std::int64_t mtime = kJan1996)
    {
        std::string path = folder->File(name);
        WriteWholeFile(path, bytes);
        SetModificationTime(path, mtime);
        return path;
    }
    // Opened by its path, as the router opens a file it has checked.
    AnswerEnd SendFile(const std::string& path)
    {
        OwnedFile file;
        std::uint64_t size = 0;
        std::int64_t lastWrite = 0;
        // If the open fails, size and time stay 0 and the unopened file is passed on, so that the
        // responder has to report it.
        static_cast<void>(OpenFileForReadingWithInfo(path.c_str(), file.Receive(), &size, &lastWrite));
        return SendOpenedFileResponse(path.c_str(), file, size, lastWrite, context, request);
    }
    static std::string Header(const std::string& type, long long length, bool keepAlive = false)
    {
        return std::string("HTTP/1.0 200 OK\nServer: Kelvo\n") +
               (keepAlive ? "Connection: Keep-Alive\nKeep-Alive: timeout=180\n" : "") + "Last-Modified: " +
               kJan1996Text + "\nContent-Type: " + type + "\nContent-Length: " + std::to_string(length) + "\n\n";
    }
};

TEST_F(FileResponseTest, SendsHeaderAndFileAndWritesAllThreeLogs)
{
    std::string content(900, 'x');
    std::string path = MakeFile("page.html", content);
    request.referer.Assign("http://elsewhere/");

    Respond([&] { return SendFile(path); });

    EXPECT_EQ(Received(), Header("text/html", 900) + content);
    EXPECT_FALSE(kept);
    ASSERT_EQ(LoggedDate().size(), 29u);
    EXPECT_EQ(CommonLog(), ExpectedLogLine("200", 900));
    EXPECT_EQ(Profile("HTTPD Count Log.txt", "Commands", "/page.html"), "1 " + LoggedDate());
    EXPECT_EQ(Profile("HTTPD Count Log.txt", "Totals", "FilesSentOK"), "1");
    // The count is in KBytes and does not fall to 0 for small files: these 900 bytes count as 1,
    // and so does the empty file further down.
    EXPECT_EQ(Profile("HTTPD Count Log.txt", "Totals", "KBytesSent"), "1");
    EXPECT_EQ(Profile("HTTPD Reference Log.txt", "/page.html", "http://elsewhere/"), "1 " + LoggedDate());
}

TEST_F(FileResponseTest, FileLargerThanTheBufferArrivesWhole)
{
    std::string content;
    // Three full buffers and 5 bytes more force a short last round. Multiplying by 7 runs through
    // all 256 byte values before repeating, NUL included, so text handling of the content would
    // show.
    for (int i = 0; i < 3 * static_cast<int>(kReceiveBufferSize) + 5; ++i) content += static_cast<char>(i * 7);
    std::string path = MakeFile("big.txt", content);

    std::string received;
    // The client must read while the server sends: content larger than the socket's own buffering
    // could otherwise block the sender for want of a reader. The reader ends only when serverEnd
    // is closed, so that comes before the join.
    std::thread reader([&] { received = ReadUntilClosed(clientEnd); });
    Respond([&] { return SendFile(path); });
    static_cast<void>(CloseSocket(serverEnd));
    serverEnd = kInvalidSocket;
    reader.join();

    EXPECT_EQ(received, Header("text/plain", static_cast<long long>(content.size())) + content);
}

TEST_F(FileResponseTest, KeepAliveLinesFollowServer)
{
    std::string path = MakeFile("page.html", "hello");
    // Written in lower case here and as Keep-Alive elsewhere; both must keep the connection.
    request.connection.Assign("keep-alive");

    Respond([&] { return SendFile(path); });

    EXPECT_EQ(Received(), Header("text/html", 5, true) + "hello");
    EXPECT_TRUE(kept);
}

TEST_F(FileResponseTest, HeadGetsTheSameHeaderAndLogsTheFileSize)
{
    std::string path = MakeFile("page.html", std::string(900, 'x'));
    request.method.Assign("head");

    Respond([&] { return SendFile(path); });

    EXPECT_EQ(Received(), Header("text/html", 900));
    // The log shows the 900 bytes of the file, not the header bytes that HEAD really sent.
    EXPECT_EQ(CommonLog(), ExpectedLogLine("200", 900));
}

TEST_F(FileResponseTest, IfModifiedSinceDecidesBetween304And200)
{
    // The file is sent only if it is newer than the given date. An equal date gives 304, one
    // second earlier gives 200, and a date that cannot be parsed counts as no condition at all.
    struct Row {
        const char* name;
        const char* ifModifiedSince;
        bool sent;
    } rows[] = {
        {"equal date", kJan1996Text, false},
        {"later date", "Tue, 02 Jan 1996 10:00:00 GMT", false},
        {"earlier date", "Mon, 01 Jan 1996 09:59:59 GMT", true},
        {"unparsable date", "yesterday", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        std::string path = MakeFile("page.html", "hello");
        request.ifModifiedSince.Assign(row.ifModifiedSince);

        Respond([&] { return SendFile(path); });
        FlushActivityLogs();  // what the log writer's next round writes

        if (row.sent) {
            EXPECT_EQ(Received(), Header("text/html", 5) + "hello");
            EXPECT_EQ(CommonLog(), ExpectedLogLine("200", 5));
            EXPECT_TRUE(test::FileExists(folder->File("HTTPD Count Log.txt")));
        } else {
            std::string notModified = "HTTP/1.0 304 Not Modified\nServer: Kelvo\nContent-Length: 0\n\n";
            EXPECT_EQ(Received(), notModified);
            // A 304 is logged with the size of its header, whereas a 200 is logged with the file
            // size. It also leaves the count and reference logs untouched.
            EXPECT_EQ(CommonLog(), ExpectedLogLine("304", static_cast<long long>(notModified.size())));
            EXPECT_FALSE(test::FileExists(folder->File("HTTPD Count Log.txt")));
            EXPECT_FALSE(test::FileExists(folder->File("HTTPD Reference Log.txt")));
        }
    }
}

TEST_F(FileResponseTest, UnparsableDateIsReportedByTheDateParser)
{
    std::string path = MakeFile("page.html", "hello");
    request.ifModifiedSince.Assign("yesterday");

    Respond([&] { return SendFile(path); });

    EXPECT_EQ(Received(), Header("text/html", 5) + "hello");
    EXPECT_EQ(ReadWholeFile(folder->File("ERROR.TXT")).rfind("Error: ", 0), 0u);
}

TEST_F(FileResponseTest, UnknownOrMissingExtensionIsOctetStream)
{
    // Three ways to find no type: an extension missing from the table, no dot at all, and a final
    // dot with nothing after it.
    for (const char* name : {"data.bin", "README", "archive.tar."}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        std::string path = MakeFile(name, "abc");

        Respond([&] { return SendFile(path); });

        EXPECT_EQ(Received(), Header("application/octet-stream", 3) + "abc");
    }
}

TEST_F(FileResponseTest, EmptyFileHasLengthZeroAndNoBody)
{
    std::string path = MakeFile("empty.txt", "");

    Respond([&] { return SendFile(path); });

    EXPECT_EQ(Received(), Header("text/plain", 0));
    EXPECT_EQ(CommonLog(), ExpectedLogLine("200", 0));
    EXPECT_EQ(Profile("HTTPD Count Log.txt", "Totals", "KBytesSent"), "1");
}

TEST_F(FileResponseTest, FileThatCannotBeOpenedGives500)
{
    test::MakeDirectory(folder->File("errors"));
    std::string path = folder->File("gone.html");

    Respond([&] { return SendFile(path); });

    std::string page = "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY><H1>\nError 500: Internal Server Error\n"
                       "</H1></BODY></HTML>";
    std::string header = "HTTP/1.0 500 Internal Server Error\nServer: Kelvo\nContent-Type: text/html\n"
                         "Content-Length: " + std::to_string(page.size()) + "\n\n";
    EXPECT_EQ(Received(), header + page);
    EXPECT_EQ(ReadWholeFile(folder->File("ERROR.TXT")), "Error: File IO Error\r\n");
    // For an error page the log counts header and page together, unlike the file-only count of a
    // 200.
    EXPECT_EQ(CommonLog(), ExpectedLogLine("500", static_cast<long long>(header.size() + page.size())));
    FlushActivityLogs();
    EXPECT_FALSE(test::FileExists(folder->File("HTTPD Count Log.txt")));
}

TEST_F(FileResponseTest, FilePast4GiBCarriesItsTrueLengthAndLogsTheLargestCount)
{
    std::string path = MakeFile("huge.bin", "");
    // This is 5368709123 bytes. Cut to 32 bits it would be announced as 1073741827, so the exact
    // header shows that the length stays 64 bits wide.
    constexpr long long kSize = 5LL * 1024 * 1024 * 1024 + 3;
    ASSERT_TRUE(test::ResizeFile(path, kSize));
    SetModificationTime(path, kJan1996);
    // HEAD gives the header without sending five GiB through the socket.
    request.method.Assign("HEAD");

    Respond([&] { return SendFile(path); });

    EXPECT_EQ(Received(), Header("application/octet-stream", kSize));
    // The logged count stops at 2147483647, the largest signed 32-bit number, instead of wrapping.
    EXPECT_EQ(CommonLog(), ExpectedLogLine("200", 2147483647));
}

TEST_F(FileResponseTest, FileTimeBeyondTheCalendarDropsTheRequestAndEndsTheConnection)
{
    // Past year 65535: no date record holds it. Memory-backed file systems
    // keep such a time; most disk ones cannot.
    constexpr std::int64_t kBeyondCalendar = 3000000000000;
    // This file lies outside the test's temporary folder, so the test removes it itself, also
    // before skipping.
    const std::string path = test::MakeUniqueFile("/dev/shm/kelvo-time-XXXXXX");
    if (path.empty()) GTEST_SKIP() << "no memory-backed file system";
    SetModificationTime(path, kBeyondCalendar);
    // The time is read back because a file system may store a different one than it was given; the
    // test means something only if the value was held exactly.
    std::int64_t held = 0;
    ASSERT_TRUE(test::ReadModificationTime(path, &held));
    if (held != kBeyondCalendar) {
        std::remove(path.c_str());
        GTEST_SKIP() << "the file system cannot hold that time";
    }
    request.connection.Assign("Keep-Alive");

    Respond([&] { return SendFile(path); });
    std::remove(path.c_str());

    // The client gets no answer at all, and the connection ends although it asked for Keep-Alive.
    EXPECT_EQ(Received(), "");
    EXPECT_FALSE(kept);
    EXPECT_NE(ReadWholeFile(folder->File("ERROR.TXT")).find("Error: Failure to convert file time to system time\r\n"),
              std::string::npos);
    EXPECT_FALSE(test::FileExists(folder->File("HTTPD Common Log.txt")));
}

TEST_F(FileResponseTest, ContentTypeThatWouldBreakItsLineGets500)
{
    // The CR LF in the type would end its header line and let the rest pass as a header of its
    // own. The whole answer must become a 500, reported with the same message as a header that is
    // too long.
    MimeTypes()[0].contentType.Assign("text/html\r\nSet-Cookie: stolen=1");
    std::string path = MakeFile("page.html", "hello");

    Respond([&] { return SendFile(path); });

    std::string received = Received();
    EXPECT_EQ(received.rfind("HTTP/1.0 500 Internal Server Error\n", 0), 0u);
    EXPECT_EQ(received.find("Set-Cookie"), std::string::npos);
    EXPECT_NE(ReadWholeFile(folder->File("ERROR.TXT")).find("Error: Response header too long\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
