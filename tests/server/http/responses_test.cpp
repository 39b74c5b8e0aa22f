#include "server/http/responses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/profile.h"
#include "platform/sockets.h"
#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "server/runtime/diagnostics.h"
#include "tests/server/http/responder_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using testing::ReadUntilClosed;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteWholeFile;

constexpr const char* kBuiltIn404 =
    "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY><H1>\nError 404: File Not Found\n</H1></BODY></HTML>";
constexpr const char* k404Header =
    "HTTP/1.0 404 File Not Found\nServer: Kelvo\nContent-Type: text/html\nContent-Length: 102\n\n";

class StatusResponseTest : public testing::ResponderTest {
protected:
    void SetUp() override
    {
        ResponderTest::SetUp();
        testing::MakeDirectory(folder->File("errors"));
        request.uri.Assign("/missing.html");
    }
    std::string ReferenceCount(const std::string& section, const std::string& key) const
    {
        return Profile("HTTPD Reference Log.txt", section, key);
    }
};

TEST_F(StatusResponseTest, BuiltInPageWithoutErrorFile)
{
    SendErrorResponse(kStatusFileNotFound, context, request);

    EXPECT_EQ(Received(), std::string(k404Header) + kBuiltIn404);
    EXPECT_EQ(std::string(k404Header).size(), 87u);
    EXPECT_EQ(std::string(kBuiltIn404).size(), 102u);
    EXPECT_EQ(context.keepAlive, 0);
    ASSERT_EQ(LoggedDate().size(), 29u);
    EXPECT_EQ(LoggedDate().substr(25), " GMT");
    EXPECT_EQ(CommonLog(), ExpectedLogLine("404", 189));
    EXPECT_EQ(ReferenceCount("/missing.html", "Direct"), "1 " + LoggedDate());
    EXPECT_FALSE(testing::FileExists(folder->File("HTTPD Count Log.txt")));
}

TEST_F(StatusResponseTest, ErrorFileIsSentByteForByte)
{
    const std::string page("<html>\r\nGone\0\xFF\n", 16);
    WriteWholeFile(folder->File("errors/404.HTML"), page);
    request.referer.Assign("http://elsewhere/");

    SendErrorResponse(kStatusFileNotFound, context, request);

    std::string header = "HTTP/1.0 404 File Not Found\nServer: Kelvo\nContent-Type: text/html\nContent-Length: 16\n\n";
    EXPECT_EQ(Received(), header + page);
    EXPECT_EQ(CommonLog(), ExpectedLogLine("404", static_cast<int>(header.size() + page.size())));
    EXPECT_EQ(ReferenceCount("/missing.html", "http://elsewhere/"), "1 " + LoggedDate());
}

TEST_F(StatusResponseTest, EmptyErrorFileGivesEmptyBody)
{
    WriteWholeFile(folder->File("errors/403.HTML"), "");

    SendErrorResponse(kStatusForbidden, context, request);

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
        TearDown();
        SetUp();
        if (row.pageFile != nullptr) WriteWholeFile(folder->File("errors/404.HTML"), row.pageFile);
        request.method.Assign("HEAD");

        SendErrorResponse(kStatusFileNotFound, context, request);

        std::string body = row.pageFile != nullptr ? row.pageFile : kBuiltIn404;
        std::string header = "HTTP/1.0 404 File Not Found\nServer: Kelvo\nContent-Type: text/html\nContent-Length: " +
                             std::to_string(body.size()) + "\n\n";
        EXPECT_EQ(Received(), header);
        EXPECT_EQ(CommonLog(), ExpectedLogLine("404", static_cast<int>(header.size() + body.size())));
    }
}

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

        SendErrorResponse(kStatusFileNotFound, context, request);

        std::string keepAliveLines = row.keepAlive ? "Connection: Keep-Alive\nKeep-Alive: timeout=180\n" : "";
        std::string header = "HTTP/1.0 404 File Not Found\nServer: Kelvo\n" + keepAliveLines +
                             "Content-Type: text/html\nContent-Length: 102\n\n";
        EXPECT_EQ(Received(), header + kBuiltIn404);
        EXPECT_EQ(context.keepAlive, row.keepAlive ? 1 : 0);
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
        request.connection.Assign(row.connection);
        request.referer.Assign("http://elsewhere/");

        if (row.kind == kRedirect) SendRedirect("http://host:8080/docs/index.html", context, request);
        if (row.kind == kNotModified) SendNotModified(context, request);
        if (row.kind == kChallenge) SendAuthenticationChallenge("/private & <\"docs\">", context, request);

        EXPECT_EQ(Received(), row.expected);
        EXPECT_EQ(context.keepAlive, row.connection[0] != '\0' ? 1 : 0);
        EXPECT_EQ(CommonLog(), ExpectedLogLine(row.status, static_cast<int>(std::string(row.expected).size())));
        EXPECT_FALSE(testing::FileExists(folder->File("HTTPD Count Log.txt")));
        EXPECT_FALSE(testing::FileExists(folder->File("HTTPD Reference Log.txt")));
    }
}

TEST_F(StatusResponseTest, HeaderOnlyResponsesAreLoggedEvenWhenTheSendFails)
{
    CloseSocket(clientEnd);
    clientEnd = kInvalidSocket;

    SendNotModified(context, request);

    std::string header = "HTTP/1.0 304 Not Modified\nServer: Kelvo\nContent-Length: 0\n\n";
    EXPECT_EQ(CommonLog(), ExpectedLogLine("304", static_cast<int>(header.size())));
}

TEST_F(StatusResponseTest, ErrorWhoseHeaderCannotBeSentIsNotLogged)
{
    CloseSocket(clientEnd);
    clientEnd = kInvalidSocket;

    SendErrorResponse(kStatusFileNotFound, context, request);

    EXPECT_FALSE(testing::FileExists(folder->File("HTTPD Common Log.txt")));
    EXPECT_FALSE(testing::FileExists(folder->File("HTTPD Reference Log.txt")));
}

TEST_F(StatusResponseTest, LineBreakInLocationIsNeverSent)
{
    SendRedirect("http://host/a\r\nSet-Cookie: stolen=1", context, request);

    std::string received = Received();
    EXPECT_EQ(received.rfind("HTTP/1.0 500 Internal Server Error\n", 0), 0u);
    EXPECT_EQ(received.find("Set-Cookie"), std::string::npos);
    EXPECT_NE(ReadWholeFile(folder->File("ERROR.TXT")).find("Error: Response header too long\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
