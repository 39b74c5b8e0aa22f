/*
 * Checks the exact bytes that the responders put on a socket and the log entries they leave
 * behind. A typical test fills in the request, runs one responder through Respond, reads the
 * client end with Received, then compares the common log and the two counting logs. Received
 * closes the server end to mark the end of the answer, so each connection serves for one answer,
 * and table tests rebuild the fixture for every row. Two plain tests need no connection: one walks
 * the status table, the other measures how much a response head can hold.
 */
#include "server/http/responses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/sockets.h"
#include "store/profile.h"
#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/server/http/responder_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::ReadUntilClosed;
using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

constexpr const char* kBuiltIn404 =
    "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY><H1>\nError 404: File Not Found\n</H1></BODY></HTML>";
// The sizes add up as 28 for the status line, 14 for Server, 24 for Content-Type, 20 for
// Content-Length and 1 for the blank line, 87 in all. Lines end in a bare LF, so a change to CRLF
// would alter every expected size and logged count here.
constexpr const char* k404Header =
    "HTTP/1.0 404 File Not Found\nServer: Kelvo\nContent-Type: text/html\nContent-Length: 102\n\n";

class StatusResponseTest : public test::ResponderTest {
protected:
    void SetUp() override
    {
        // The base must run first because it creates the temporary folder that the next line adds
        // to. It resets the request's method but not its other fields.
        ResponderTest::SetUp();
        test::MakeDirectory(folder->File("errors"));
        request.uri.Assign("/missing.html");
    }
    // Profile flushes the logs before it reads, so a count still waiting to be written is seen. An
    // absent entry comes back as "missing".
    std::string ReferenceCount(const std::string& section, const std::string& key) const
    {
        return Profile("HTTPD Reference Log.txt", section, key);
    }
};

TEST_F(StatusResponseTest, BuiltInPageWithoutErrorFile)
{
    Respond([&] { return SendErrorResponse(kStatusFileNotFound, context, request); });
    EXPECT_EQ(Received(), std::string(k404Header) + kBuiltIn404);
    EXPECT_EQ(std::string(k404Header).size(), 87u);
    EXPECT_EQ(std::string(kBuiltIn404).size(), 102u);
    EXPECT_FALSE(kept);
    // ASSERT rather than EXPECT, since LoggedDate gives an empty string when no entry was written
    // and substr(25) would then throw.
    ASSERT_EQ(LoggedDate().size(), 29u);
    EXPECT_EQ(LoggedDate().substr(25), " GMT");
    // 87 header bytes plus 102 body bytes give 189. ExpectedLogLine takes its date from the log
    // itself, so this comparison can't catch a wrong date.
    EXPECT_EQ(CommonLog(), ExpectedLogLine("404", 189));
    EXPECT_EQ(ReferenceCount("/missing.html", "Direct"), "1 " + LoggedDate());
    // ReferenceCount has already flushed the logs, so a missing file means the error was not
    // counted, not that the count is still pending.
    EXPECT_FALSE(test::FileExists(folder->File("HTTPD Count Log.txt")));
}

TEST_F(StatusResponseTest, ErrorFileIsSentByteForByte)
{
    // The explicit length carries the text past its embedded zero byte. The 15 written characters
    // plus the literal's own terminator make 16, the length expected in the header.
    const std::string page("<html>\r\nGone\0\xFF\n", 16);
    WriteWholeFile(folder->File("errors/404.HTML"), page);
    request.referer.Assign("http://elsewhere/");

    Respond([&] { return SendErrorResponse(kStatusFileNotFound, context, request); });
    std::string header = "HTTP/1.0 404 File Not Found\nServer: Kelvo\nContent-Type: text/html\nContent-Length: 16\n\n";
    EXPECT_EQ(Received(), header + page);
    EXPECT_EQ(CommonLog(), ExpectedLogLine("404", static_cast<int>(header.size() + page.size())));
    EXPECT_EQ(ReferenceCount("/missing.html", "http://elsewhere/"), "1 " + LoggedDate());
}

// An existing but empty page counts as a page: the answer has length 0 and doesn't fall back to
// the built-in text. The 80 header bytes are then the whole logged size.
TEST_F(StatusResponseTest, EmptyErrorFileGivesEmptyBody)
{
    WriteWholeFile(folder->File("errors/403.HTML"), "");

    Respond([&] { return SendErrorResponse(kStatusForbidden, context, request); });
    std::string header = "HTTP/1.0 403 Forbidden\nServer: Kelvo\nContent-Type: text/html\nContent-Length: 0\n\n";
    EXPECT_EQ(Received(), header);
    EXPECT_EQ(CommonLog(), ExpectedLogLine("403", static_cast<int>(header.size())));
}

TEST_F(StatusResponseTest, HeadGetsHeaderWithBodyLengthAndLogsBoth)
{
    struct Row {
        const char* name;
        const char* pageFile;  // null: no error page file
    } rows[] = {{"built-in page", nullptr}, {"error page file", "<p>not here</p>\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The test framework has already run SetUp once, so each row first closes those sockets
        // and logs, then starts with a fresh folder. Without this, a second row would find the
        // server end closed by Received and the earlier row's log entries.
        TearDown();
        SetUp();
        if (row.pageFile != nullptr) WriteWholeFile(folder->File("errors/404.HTML"), row.pageFile);
        // Must follow SetUp, which puts the method back to GET.
        request.method.Assign("HEAD");

        Respond([&] { return SendErrorResponse(kStatusFileNotFound, context, request); });
        std::string body = row.pageFile != nullptr ? row.pageFile : kBuiltIn404;
        std::string header = "HTTP/1.0 404 File Not Found\nServer: Kelvo\nContent-Type: text/html\nContent-Length: " +
                             std::to_string(body.size()) + "\n\n";
        EXPECT_EQ(Received(), header);
        // The log counts the body that HEAD leaves out: for the built-in page 87 bytes are sent
        // but 189 are logged.
        EXPECT_EQ(CommonLog(), ExpectedLogLine("404", static_cast<int>(header.size() + body.size())));
    }
}

// The whole header value is compared without regard to case. A leading space or a second list item
// is enough to close the connection.
TEST_F(StatusResponseTest, KeepAliveOnlyForTheExactWord)
{
    struct Row {
        const char* connection;
        bool keepAlive;
    } rows[] = {{"Keep-Alive", true},  {"keep-alive", true}, {"KEEP-ALIVE", true}, {"Keep-Alive, close", false},
                {" Keep-Alive", false}, {"close", false},     {"", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.connection);
        TearDown();
        SetUp();
        request.connection.Assign(row.connection);

        Respond([&] { return SendErrorResponse(kStatusFileNotFound, context, request); });
        // These two lines add 47 bytes, so a kept connection logs 134 + 102 = 236 instead of 189.
        std::string keepAliveLines = row.keepAlive ? "Connection: Keep-Alive\nKeep-Alive: timeout=180\n" : "";
        std::string header = "HTTP/1.0 404 File Not Found\nServer: Kelvo\n" + keepAliveLines +
                             "Content-Type: text/html\nContent-Length: 102\n\n";
        EXPECT_EQ(Received(), header + kBuiltIn404);
        EXPECT_EQ(kept, row.keepAlive);
        EXPECT_EQ(CommonLog(), ExpectedLogLine("404", static_cast<int>(header.size()) + 102));
    }
}

TEST_F(StatusResponseTest, HeaderOnlyResponsesInTheirExactForm)
{
    enum Kind { kRedirect, kNotModified, kChallenge };
    struct Row {
        const char* name;
        Kind kind;
        const char* connection;
        const char* expected;
        const char* status;
    } rows[] = {
        {"301", kRedirect, "", "HTTP/1.0 301 Moved\nServer: Kelvo\nLocation: http://host:8080/docs/index.html\n"
                               "Content-Length: 0\n\n", "301"},
        {"301 keep-alive", kRedirect, "keep-alive",
         "HTTP/1.0 301 Moved\nServer: Kelvo\nLocation: http://host:8080/docs/index.html\n"
         "Connection: Keep-Alive\nKeep-Alive: timeout=180\nContent-Length: 0\n\n", "301"},
        {"304", kNotModified, "", "HTTP/1.0 304 Not Modified\nServer: Kelvo\nContent-Length: 0\n\n", "304"},
        {"304 keep-alive", kNotModified, "Keep-Alive",
         "HTTP/1.0 304 Not Modified\nServer: Kelvo\nConnection: Keep-Alive\nKeep-Alive: timeout=180\n"
         "Content-Length: 0\n\n", "304"},
        {"401", kChallenge, "", "HTTP/1.0 401 Access Denied\nServer: Kelvo\n"
                                "WWW-Authenticate: Basic realm=\"/private & <\"docs\">\"\nContent-Length: 0\n\n", "401"},
        {"401 keep-alive", kChallenge, "Keep-Alive",
         "HTTP/1.0 401 Access Denied\nServer: Kelvo\nWWW-Authenticate: Basic realm=\"/private & <\"docs\">\"\n"
         "Connection: Keep-Alive\nKeep-Alive: timeout=180\nContent-Length: 0\n\n", "401"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // Assigned for every row, the empty value included, because SetUp leaves the previous
        // row's value in place.
        request.connection.Assign(row.connection);
        request.referer.Assign("http://elsewhere/");

        if (row.kind == kRedirect) Respond([&] { return SendRedirect("http://host:8080/docs/index.html", context, request); });
        if (row.kind == kNotModified) Respond([&] { return SendNotModified(context, request); });
        if (row.kind == kChallenge) Respond([&] { return SendAuthenticationChallenge("/private & <\"docs\">", context, request); });
        EXPECT_EQ(Received(), row.expected);
        // Works as the expectation because every non-empty connection value in this table is a
        // spelling of keep-alive.
        EXPECT_EQ(kept, row.connection[0] != '\0');
        EXPECT_EQ(CommonLog(), ExpectedLogLine(row.status, static_cast<int>(std::string(row.expected).size())));
        FlushActivityLogs();
        // The fixture enables both logs and a referer is set, so their absence comes from the
        // responders and not from the settings.
        EXPECT_FALSE(test::FileExists(folder->File("HTTPD Count Log.txt")));
        EXPECT_FALSE(test::FileExists(folder->File("HTTPD Reference Log.txt")));
    }
}

TEST_F(StatusResponseTest, HeaderOnlyResponsesAreLoggedEvenWhenTheSendFails)
{
    static_cast<void>(CloseSocket(clientEnd));
    // Marks the handle as closed so that TearDown doesn't close it a second time.
    clientEnd = kInvalidSocket;

    Respond([&] { return SendNotModified(context, request); });
    std::string header = "HTTP/1.0 304 Not Modified\nServer: Kelvo\nContent-Length: 0\n\n";
    // The full 59 header bytes are logged although the peer is gone. Error responses behave
    // differently, as the next test shows.
    EXPECT_EQ(CommonLog(), ExpectedLogLine("304", static_cast<int>(header.size())));
}

TEST_F(StatusResponseTest, ErrorWhoseHeaderCannotBeSentIsNotLogged)
{
    static_cast<void>(CloseSocket(clientEnd));
    clientEnd = kInvalidSocket;

    Respond([&] { return SendErrorResponse(kStatusFileNotFound, context, request); });
    // Flushing first makes the absence checks meaningful, since a pending entry would otherwise go
    // unnoticed.
    FlushActivityLogs();

    EXPECT_FALSE(test::FileExists(folder->File("HTTPD Common Log.txt")));
    EXPECT_FALSE(test::FileExists(folder->File("HTTPD Reference Log.txt")));
}

TEST_F(StatusResponseTest, LineBreakInLocationIsNeverSent)
{
    Respond([&] { return SendRedirect("http://host/a\r\nSet-Cookie: stolen=1", context, request); });
    std::string received = Received();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The redirect is replaced as a whole by a 500, not sent with the bad text cut out.
    EXPECT_EQ(received.rfind("HTTP/1.0 500 Internal Server Error\n", 0), 0u);
    EXPECT_EQ(received.find("Set-Cookie"), std::string::npos);
    // A line break is reported with the same message as an oversized header, because both leave
    // the head unfit.
    EXPECT_NE(ReadWholeFile(folder->File("ERROR.TXT")).find("Error: Response header too long\r\n"), std::string::npos);
}

TEST(StatusTable, RowsAreDistinctAndSendable)
{
    for (int i = 0; i < kStatusCount; ++i) {
        const HttpStatus& row = kHttpStatuses[i];
        SCOPED_TRACE(row.reason);
        // Each id equals its row's index, so the table can be indexed by status id. Inserting or
        // moving a row means changing the ids to match.
        EXPECT_EQ(row.id, i);
        EXPECT_GE(row.code, 100);
        EXPECT_LE(row.code, 599);
        EXPECT_EQ(CodeTextOf(row.id).size(), 3u);
        // Ends the test on null, before the string_view below would read through the pointer.
        ASSERT_NE(row.reason, nullptr);
        std::string_view reason(row.reason);
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.find_first_of("\r\n"), std::string_view::npos);
        for (int j = 0; j < i; ++j) {
            // Two rows may share a code as long as their reasons differ; only the same pair is a
            // duplicate.
            bool same = kHttpStatuses[j].code == row.code && reason == kHttpStatuses[j].reason;
            EXPECT_FALSE(same) << "a status spelled twice";
        }
    }
}

TEST(ResponseHead, ValueFitsExactlyOrLeavesTheHeadUnfit)
{
    ResponseHead empty(kStatusOk, false);
    // Gives the size of a head without the extra field, so the room left is worked out from the
    // real fixed lines.
    empty.AddLength(0);
    // "X: " + value + LF, then the length line and the blank line.
    const std::size_t room = ResponseHead::kCapacity - 1 - empty.Size() - 4;
    struct Row {
        const char* name;
        std::string value;
        bool fits;
    } rows[] = {
        {"exactly the room left", std::string(room, 'v'), true},
        {"one byte more", std::string(room + 1, 'v'), false},
        {"a line feed", "a\nSet-Cookie: x=1", false},
        {"a carriage return", "a\rb", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResponseHead head(kStatusOk, false);
        head.Add("X", row.value).AddLength(0);
        EXPECT_EQ(head.Fits(), row.fits);
        if (row.fits) {
            // A full head stops one byte short of kCapacity: the fixed lines, 4 bytes around the
            // value and the value itself add up to kCapacity - 1.
            EXPECT_EQ(head.Size(), ResponseHead::kCapacity - 1);
        }
    }
}

TEST_F(StatusResponseTest, LogAnswerWritesTheLogsItsCountsName)
{
    struct Row {
        const char* name;
        AnswerCounts counts;
        std::uint64_t bytes;
        long long logged;
        bool countLog;
        bool referenceLog;
    } rows[] = {
        {"common log alone", kLogEntryOnly, 10, 10, false, false},
        {"and the reference log", kCountReference, 10, 10, false, true},
        {"and the count log", kCountAsFile, 10, 10, true, true},
        {"past the logs' largest count", kCountAsFile, 1ull << 32, 2147483647, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        HttpDateText date;
        FormatCurrentDate(date);

        LogAnswer(context, request, kStatusFileNotFound, row.bytes, row.counts, &date);
        FlushActivityLogs();  // what the log writer's next round writes

        // The date is supplied by the test, so here the logged date is checked against an
        // independent value.
        EXPECT_EQ(LoggedDate(), date.view());
        EXPECT_EQ(CommonLog(), ExpectedLogLine("404", row.logged));
        EXPECT_EQ(test::FileExists(folder->File("HTTPD Count Log.txt")), row.countLog);
        EXPECT_EQ(test::FileExists(folder->File("HTTPD Reference Log.txt")), row.referenceLog);
    }
}

}  // namespace
}  // namespace kelvo
