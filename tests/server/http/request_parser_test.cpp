/*
 * Drives ParseRequest over a real socket pair: tests write raw bytes at the client end and compare
 * the result code, the filled RequestInfo and the diagnostic file. Parse sends everything up
 * front, ParseInPieces runs the parser in a thread and controls where receives split, and larger
 * inputs use a sender thread. FeedByteByByte puts the same bytes through RequestReader and
 * BeginBody without a socket and must reach the same outcome. The context carries unread bytes
 * from one request to the next, so a request's body has to be consumed or dropped before
 * ParseRequest is called again. Wait and head limits are global and are restored in TearDown.
 */
#include "server/http/request.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/http/socket_io.h"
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


int PendingBytes(int fd)
{
    return static_cast<int>(kelvo::test::BytesWaiting(fd));
}

// `length` characters without a leading or trailing blank, with a single
// space after every 100 characters so that the text can be folded.
std::string FoldableText(std::size_t length, char letter = 'a')
{
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += (i % 101 == 100) ? ' ' : static_cast<char>(letter + i % 26);
    // A length of 101 ends on index 100, which is a space; it becomes z so that the text has no
    // trailing blank that folding would turn into an almost empty line.
    if (!text.empty() && text.back() == ' ') text.back() = 'z';
    return text;
}

// prefix + text as it goes on the wire: a new continuation line at every space
// of text, the space beginning that line, so each line stays under 200.
std::string FoldedLines(std::string_view prefix, std::string_view text)
{
    // Folding gets long values past the limit on a single line: an unfolded header line of some
    // 250 characters makes the parser drop the request, which would hide the field limits under
    // test.
    std::string wire(prefix);
    for (char c : text) {
        if (c == ' ') wire += "\r\n";
        wire += c;
    }
    return wire + "\r\n";
}

// Every field of the record on one text, for whole-record comparisons.
std::string Describe(const RequestInfo& request)
{
    // Brackets around each value make blanks at its ends visible and keep neighbouring fields
    // apart, so two records can be compared as one string.
    std::string text;
    auto add = [&](const char* name, std::string_view value) {
        text.append(name).append("=[").append(value).append("] ");
    };
    add("method", request.method);
    add("uri", request.uri);
    add("protocol", request.protocol);
    add("date", request.date);
    add("mimeVersion", request.mimeVersion);
    add("pragma", request.pragma);
    add("authorization", request.authorization);
    add("from", request.from);
    add("ifModifiedSince", request.ifModifiedSince);
    add("referer", request.referer);
    add("userAgent", request.userAgent);
    add("contentEncoding", request.contentEncoding);
    add("contentType", request.contentType);
    add("contentLengthText", request.contentLengthText);
    add("connection", request.connection);
    add("contentLength", std::to_string(request.contentLength));
    add("body", std::string_view(request.body.data(), request.body.size()));
    add("userName", request.userName);
    return text;
}

class ParseRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        diagnostics = directory.File("ERROR.TXT");
        SetDiagnosticFilePath(diagnostics.c_str());
        previousWait = SocketWaitMs();
        // A broken test fails after this instead of hanging for minutes.
        SetSocketWaitMs(10000);
        Connect();
    }
    void TearDown() override
    {
        Disconnect();
        SetSocketWaitMs(previousWait);
    }

    void Connect()
    {
        ASSERT_EQ(CreateSocketPair(&server, &client), 0);
        // Without this a receive on an empty socket would block, and the parser's own time limits
        // could not end the wait.
        ASSERT_EQ(SetSocketNonBlocking(server), 0);
        // A new context drops bytes still unread from the previous connection; otherwise the next
        // request would begin with them.
        context = ConnectionContext{};
        context.buffer = buffer.data();
        context.bufferSize = static_cast<std::int32_t>(buffer.size());
        context.socket = server;
    }
    void Disconnect()
    {
        if (server != kInvalidSocket) static_cast<void>(CloseSocket(server));
        if (client != kInvalidSocket) static_cast<void>(CloseSocket(client));
        server = client = kInvalidSocket;
    }
    // A fresh connection and an empty diagnostic file, for the next table row.
    void Reconnect()
    {
        // The request record is left as the last row filled it. Rows that expect empty fields
        // therefore also check that ParseRequest clears the record itself.
        Disconnect();
        Connect();
        WriteWholeFile(diagnostics, "");
    }

    // Sends everything before parsing starts, on the same thread, so bytes must fit into the
    // socket's buffering. closeAfter ends only the client's sending side, which the parser sees as
    // end of input.
    ParseResult Parse(std::string_view bytes, bool closeAfter = false)
    {
        EXPECT_TRUE(SendAll(client, bytes));
        if (closeAfter) kelvo::test::ShutdownWriting(client);
        return ParseRequest(context, request);
    }

    // Sends each piece only once the parser has taken everything before it,
    // so each arrives in a receive of its own.
    ParseResult ParseInPieces(const std::vector<std::string>& pieces, bool closeAfter = false)
    {
        ParseResult result = kParseDropped;
        std::thread parser([&] { result = ParseRequest(context, request); });
        for (const std::string& piece : pieces) {
            // An empty receive queue means the parser has taken the previous piece, so the next
            // one cannot merge with it. The first wait passes at once.
            EXPECT_TRUE(WaitUntil([&] { return PendingBytes(server) == 0; }, 5000));
            EXPECT_TRUE(SendAll(client, piece));
        }
        if (closeAfter) {
            // The last piece is also waited for, so that data and end of input reach the parser
            // separately.
            EXPECT_TRUE(WaitUntil([&] { return PendingBytes(server) == 0; }, 5000));
            kelvo::test::ShutdownWriting(client);
        }
        // The result is written by the parser thread and may be read only after this join.
        parser.join();
        return result;
    }

    std::string Diagnostics() { return ReadWholeFile(diagnostics); }

    TempDir directory;
    std::string diagnostics;
    int previousWait = kDefaultSocketWaitMs;
    SocketHandle server = kInvalidSocket;
    SocketHandle client = kInvalidSocket;
    std::array<char, kReceiveBufferSize> buffer{};
    ConnectionContext context;
    RequestInfo request;
};

TEST_F(ParseRequestTest, WorkedExample)
{
    EXPECT_EQ(Parse("GET /docs/a.html?x=1 HTTP/1.0\r\nUser-Agent: Tester/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
              kParseFullRequest);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.uri, "/docs/a.html?x=1");
    EXPECT_EQ(request.protocol, "HTTP/1.0");
    EXPECT_EQ(request.userAgent, "Tester/1.0");
    EXPECT_EQ(request.connection, "Keep-Alive");
    EXPECT_EQ(request.contentLength, 0u);
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(Diagnostics(), "");
}

TEST_F(ParseRequestTest, RequestLines)
{
    // Texts with a NUL are built with an explicit length, since a string made from a plain literal
    // would stop at the NUL. For example, 15 characters, the NUL, 10 more and two line ends make
    // 30.
    struct Row {
        const char* name;
        std::string bytes;
        ParseResult result;
        std::string method;
        std::string uri;
        std::string protocol;
    };
    // The last word decides the kind of request. If it is no HTTP version, the request is simple,
    // the URI runs to the end of the line and protocol still holds that word, here /index.html.
    // Blanks at the end make the last word empty, so even HTTP/1.0 before them becomes part of the
    // URI. A lone word counts as method and protocol at once.
    const Row rows[] = {
        {"full request without headers", "GET / HTTP/1.0\r\n\r\n", kParseFullRequest, "GET", "/", "HTTP/1.0"},
        {"any 1.x version", "GET / HTTP/1.1\r\n\r\n", kParseFullRequest, "GET", "/", "HTTP/1.1"},
        {"version 2 is refused", "GET / HTTP/2.0\r\n\r\n", kParseBadVersion, "GET", "/", "HTTP/2.0"},
        {"protocol in lower case", "HEAD /x http/1.0\r\n\r\n", kParseFullRequest, "HEAD", "/x", "http/1.0"},
        {"any method word", "BREW /pot HTTP/1.0\r\n\r\n", kParseFullRequest, "BREW", "/pot", "HTTP/1.0"},
        {"simple request", "GET /index.html\r\n\r\n", kParseSimpleRequest, "GET", "/index.html", "/index.html"},
        {"blanks inside the URI", "GET /a b HTTP/1.0\r\n\r\n", kParseFullRequest, "GET", "/a b", "HTTP/1.0"},
        {"blanks before the protocol are trimmed", "GET /a \t HTTP/1.0\r\n\r\n", kParseFullRequest, "GET", "/a",
         "HTTP/1.0"},
        {"blanks after the protocol make a simple request", "GET /x HTTP/1.0  \r\n\r\n", kParseSimpleRequest, "GET",
         "/x HTTP/1.0  ", ""},
        {"continued request line", "GET /x\r\n HTTP/1.0\r\n\r\n", kParseFullRequest, "GET", "/x", "HTTP/1.0"},
        {"one word", "HTTP/1.0\r\n\r\n", kParseFullRequest, "HTTP/1.0", "", "HTTP/1.0"},
        {"NUL in the request line is refused", std::string("GET /index.html\0x HTTP/1.0\r\n\r\n", 30),
         kParseBadRequest, "GET", "/index.html", ""},
        {"NUL in a simple request", std::string("GET /a\0\r\n\r\n", 11), kParseBadRequest, "GET", "/a", ""},
        {"NUL in a continuation of the request line", std::string("GET /a\r\n \0HTTP/1.0\r\n\r\n", 22),
         kParseBadRequest, "GET", "/a", ""},
        {"line feeds alone", "GET /lf HTTP/1.0\n\n", kParseFullRequest, "GET", "/lf", "HTTP/1.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        EXPECT_EQ(Parse(row.bytes), row.result);
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.uri, row.uri);
        EXPECT_EQ(request.protocol, row.protocol);
        EXPECT_EQ(request.userAgent, "");
        EXPECT_EQ(Diagnostics(), "");
    }
}

TEST_F(ParseRequestTest, NulInAHeaderValueStillEndsTheValue)
{
    // The array size counts the embedded NUL; subtracting 1 removes only the terminator the
    // compiler adds.
    constexpr char kBytes[] = "GET / HTTP/1.0\r\nUser-Agent: a\0b\r\n\r\n";
    EXPECT_EQ(Parse(std::string(kBytes, sizeof kBytes - 1)), kParseFullRequest);
    EXPECT_EQ(request.userAgent, "a");
}

TEST_F(ParseRequestTest, SimpleRequestWaitsForTheNextLine)
{
    // One line end is not enough, because the following line could start with a blank and continue
    // the request line. With nothing more coming, the short wait runs out and the request is
    // dropped.
    SetSocketWaitMs(100);
    EXPECT_EQ(Parse("GET /index.html\r\n"), kParseDropped);
}

TEST_F(ParseRequestTest, WordsThatDoNotFitTheirFields)
{
    // The slash brings the lengths to 511 and 512, the longest URI that fits and the first that
    // does not.
    const std::string uri511 = "/" + FoldableText(510);
    const std::string uri512 = "/" + FoldableText(511);
    struct Row {
        const char* name;
        std::string bytes;
        ParseResult result;
        std::string uri;  // when the request is kept
    };
    // Methods and protocols fit up to 23 characters: HTTP/1.0 is 8, so 15 more zeros pass and 16
    // do not. FoldedLines ends with a line end, so the appended blank and HTTP/1.0 form one more
    // continuation line. The Referer row has 9 characters of name and 1015 of value, 1024 in all,
    // one past the joined line's limit.
    const Row rows[] = {
        {"method of 23", std::string(23, 'M') + " / HTTP/1.0\r\n\r\n", kParseFullRequest, "/"},
        {"method of 24", std::string(24, 'M') + " / HTTP/1.0\r\n\r\n", kParseBadRequest, ""},
        {"protocol of 23", "GET / HTTP/1.0" + std::string(15, '0') + "\r\n\r\n", kParseFullRequest, "/"},
        {"protocol of 24", "GET / HTTP/1.0" + std::string(16, '0') + "\r\n\r\n", kParseBadRequest, ""},
        {"URI of 511", FoldedLines("GET ", uri511) + " HTTP/1.0\r\n\r\n", kParseFullRequest, uri511},
        {"URI of 512", FoldedLines("GET ", uri512) + " HTTP/1.0\r\n\r\n", kParseBadRequest, ""},
        {"simple request URI of 511", FoldedLines("GET ", uri511) + "\r\n", kParseSimpleRequest, uri511},
        {"simple request URI of 512", FoldedLines("GET ", uri512) + "\r\n", kParseBadRequest, ""},
        {"simple request with a long last word", "GET /" + std::string(150, 'p') + "\r\n\r\n", kParseSimpleRequest,
         "/" + std::string(150, 'p')},
        {"request line past 1023", FoldedLines("GET /", FoldableText(1020)) + " HTTP/1.0\r\n\r\n",
         kParseBadRequest, ""},
        {"header line past 1023", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n" +
                                      FoldedLines("Referer: ", FoldableText(1015)) + "\r\n",
         kParseBadRequest, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        EXPECT_EQ(Parse(row.bytes), row.result);
        if (row.result != kParseBadRequest) {
            EXPECT_EQ(request.uri, row.uri);
        }
        // One row sends Keep-Alive before the line that is refused, and the field must still be
        // empty: a refused request keeps no header values, so it cannot hold the connection open.
        EXPECT_EQ(request.connection, "");
        EXPECT_EQ(Diagnostics(), "");
    }
}

TEST_F(ParseRequestTest, RefusedRequestKeepsMethodAndUriForTheLog)
{
    EXPECT_EQ(Parse("GET /kept HTTP/1.0" + std::string(20, '0') + "\r\n\r\n"), kParseBadRequest);
    EXPECT_EQ(request.method, "GET");
    // Only the first six characters are compared. The blank after /kept shows that the oversized
    // protocol word was not split off and is still part of the URI text.
    EXPECT_EQ(request.uri.view().substr(0, 6), "/kept ");
}

// One header with the longest value its field holds, the message expected when a longer one is
// cut, and a function that reads the field. Giving each row its own reader lets one loop test
// fields of different sizes.
struct HeaderRow {
    const char* name;
    std::size_t kept;
    const char* message;
    std::string_view (*field)(const RequestInfo&);
};
const HeaderRow kHeaderRows[] = {
    {"Date:", 47, "Date field truncated", [](const RequestInfo& r) { return r.date.view(); }},
    {"User-Agent:", 127, "User Agent field truncated", [](const RequestInfo& r) { return r.userAgent.view(); }},
    {"Connection:", 23, "Connection field truncated", [](const RequestInfo& r) { return r.connection.view(); }},
    {"MIME-Version:", 23, "MIME Version field truncated", [](const RequestInfo& r) { return r.mimeVersion.view(); }},
    {"Pragma:", 127, "Pragma field truncated", [](const RequestInfo& r) { return r.pragma.view(); }},
    {"Referer:", 511, "Referer field truncated", [](const RequestInfo& r) { return r.referer.view(); }},
    {"Authorization:", 511, "Authorization field truncated",
     [](const RequestInfo& r) { return r.authorization.view(); }},
    {"Content-Encoding:", 127, "Content Encoding field truncated",
     [](const RequestInfo& r) { return r.contentEncoding.view(); }},
    {"Content-Length:", 53, "Content Length field truncated",
     [](const RequestInfo& r) { return r.contentLengthText.view(); }},
    {"Content-Type:", 127, "Content Type field truncated", [](const RequestInfo& r) { return r.contentType.view(); }},
    {"From:", 127, "From field truncated", [](const RequestInfo& r) { return r.from.view(); }},
    {"If-Modified-Since:", 53, "If Modified Since field truncated",
     [](const RequestInfo& r) { return r.ifModifiedSince.view(); }},
    {"Host:", 261, "Host field truncated", [](const RequestInfo& r) { return r.host.view(); }},
};

TEST_F(ParseRequestTest, EachHeaderKeepsItsLengthAndReportsACut)
{
    for (const HeaderRow& header : kHeaderRows) {
        // The longest value that fits must stay silent, and one character more must be cut and
        // reported. Unlike an oversized URI, a cut header does not refuse the request.
        for (std::size_t length : {header.kept, header.kept + 1}) {
            SCOPED_TRACE(std::string(header.name) + " " + std::to_string(length));
            Reconnect();
            // Letters only: a Content-Length without digits announces no body.
            std::string value = FoldableText(length, 'A');
            std::string bytes = "GET / HTTP/1.0\r\n" + FoldedLines(std::string(header.name) + " ", value) + "\r\n";
            EXPECT_EQ(Parse(bytes), kParseFullRequest);
            EXPECT_EQ(header.field(request), value.substr(0, header.kept));
            bool cut = length > header.kept;
            EXPECT_EQ(Diagnostics(), cut ? "Error: " + std::string(header.message) + "\r\n" : "");
        }
    }
}

TEST_F(ParseRequestTest, HeaderNamesAndValues)
{
    struct Row {
        const char* name;
        std::string headers;
        std::string userAgent;
        std::string connection;
    };
    // The value must be separated from the name by a blank, so User-Agent:x is ignored as an
    // unknown name. Blanks before a value are skipped, but those after it stay. A continuation
    // keeps the blank it begins with, which is why a tab ends up inside the value. Of repeated
    // headers the last one wins.
    const Row rows[] = {
        {"lower-case name", "user-agent: small\r\n", "small", ""},
        {"continuation line joins the value", "User-Agent: A\r\n B\r\n", "A B", ""},
        {"tab continuation", "User-Agent: A\r\n\tB\r\n", "A\tB", ""},
        {"trailing blanks kept", "User-Agent: A  \r\n", "A  ", ""},
        {"blanks after the name skipped", "User-Agent: \t A\r\n", "A", ""},
        {"repeated header overwrites", "User-Agent: one\r\nUser-Agent: two\r\n", "two", ""},
        {"name and value not separated", "User-Agent:x\r\nConnection: close\r\n", "", "close"},
        {"Accept headers ignored", "Accept: text/html\r\nAccept-Language: de\r\nConnection: k\r\n", "", "k"},
        {"unknown header ignored", "X-Connection: Keep-Alive\r\n", "", ""},
        {"name longer than 127 ignored", std::string(140, 'N') + ": v\r\nConnection: c\r\n", "", "c"},
        {"name without colon ignored", "User-Agent x\r\n", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        EXPECT_EQ(Parse("GET / HTTP/1.0\r\n" + row.headers + "\r\n"), kParseFullRequest);
        EXPECT_EQ(request.userAgent, row.userAgent);
        EXPECT_EQ(request.connection, row.connection);
        EXPECT_EQ(Diagnostics(), "");
    }
}

TEST_F(ParseRequestTest, BadVersionReadsNoHeaders)
{
    // The version is judged on the request line alone, so headers after it stay unread and
    // Keep-Alive has no effect.
    EXPECT_EQ(Parse("GET / HTTP/2.0\r\nConnection: Keep-Alive\r\nUser-Agent: x\r\n\r\n"), kParseBadVersion);
    EXPECT_EQ(request.connection, "");
    EXPECT_EQ(request.userAgent, "");
}

TEST_F(ParseRequestTest, BodyArrivingWithAndAfterTheHeaders)
{
    // The method is GET, yet the body is read: the announced length decides, not the method. Four
    // bytes come with the head and six in a later receive.
    std::string head = "GET /form HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
    EXPECT_EQ(ParseInPieces({head + "abcd", "efghij"}), kParseFullRequest);
    EXPECT_EQ(request.contentLength, 10u);
    EXPECT_EQ(std::string(request.body.begin(), request.body.end()), "abcdefghij");
}

TEST_F(ParseRequestTest, BodyBytesBeyondTheLengthAreNotKept)
{
    EXPECT_EQ(Parse("POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef"), kParseFullRequest);
    EXPECT_EQ(std::string(request.body.begin(), request.body.end()), "abc");
}

TEST_F(ParseRequestTest, ShortBodyDropsTheRequest)
{
    EXPECT_EQ(ParseInPieces({"POST /f HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd", "ef"}, true), kParseDropped);
    // The six bytes that did arrive must not remain, or a later step could take them for a whole
    // body.
    EXPECT_TRUE(request.body.empty());
}

TEST_F(ParseRequestTest, LargestBodyIsAcceptedAndReadAsItArrives)
{
    // Announces exactly the largest length allowed, while ContentLengthValues refuses one byte
    // more.
    std::string head = "POST /f HTTP/1.0\r\nContent-Length: " + std::to_string(kMaxRequestBody) + "\r\n\r\n";
    std::string sent(100000, 'b');
    // A client that announces the most and sends little is dropped, not refused.
    EXPECT_EQ(ParseInPieces({head, sent}, true), kParseDropped);
    EXPECT_TRUE(request.body.empty());
}

TEST_F(ParseRequestTest, ContentLengthValues)
{
    struct Row {
        const char* name;
        std::string text;
        ParseResult result;
        std::uint32_t length;
    };
    // The number is read up to the first character that is no digit, after an optional sign;
    // without digits it is 0. 4294967301 is 2 to the 32nd plus 5, so arithmetic that wrapped would
    // take it for 5 and accept it.
    const Row rows[] = {
        {"zero", "0", kParseFullRequest, 0},
        {"no digits", "many", kParseFullRequest, 0},
        {"sign", "+3", kParseFullRequest, 3},
        {"digits up to the first other character", "3 bytes", kParseFullRequest, 3},
        {"negative", "-5", kParseBadRequest, 0},
        {"beyond 32 bits", "4294967301", kParseBadRequest, 0},
        {"huge", "99999999999999999999999999999", kParseBadRequest, 0},
        {"one past the largest body", std::to_string(kMaxRequestBody + 1), kParseBadRequest, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        // The three body bytes suit the rows of length 3. With length 0 they stay unread in the
        // buffer and vanish with the next Reconnect.
        std::string bytes = "POST /f HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: " + row.text + "\r\n\r\nxyz";
        EXPECT_EQ(Parse(bytes), row.result);
        EXPECT_EQ(request.contentLengthText, row.text);
        if (row.result == kParseBadRequest) {
            // A refused length also empties Connection, although that header came first; only the
            // text of the length is kept.
            EXPECT_EQ(request.connection, "");
        } else {
            EXPECT_EQ(request.connection, "Keep-Alive");
            EXPECT_EQ(request.contentLength, row.length);
            EXPECT_EQ(std::string(request.body.begin(), request.body.end()), std::string("xyz").substr(0, row.length));
        }
        EXPECT_TRUE(row.result != kParseBadRequest || request.body.empty());
    }
}

TEST_F(ParseRequestTest, NothingReadDropsTheRequest)
{
    struct Row {
        const char* name;
        std::string bytes;
    };
    // A single line that overflows the reader drops the request, whereas a folded line that grows
    // too long once joined is refused with kParseBadRequest. A client that closes before the blank
    // line is dropped too.
    const Row rows[] = {
        {"closed at once", ""},
        {"closed in the request line", "GET / HT"},
        {"closed in the headers", "GET / HTTP/1.0\r\nUser-Agent: x\r\n"},
        {"request line overflow", std::string(300, 'G') + "\r\n\r\n"},
        {"header line overflow", "GET / HTTP/1.0\r\nReferer: " + std::string(250, 'r') + "\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        EXPECT_EQ(Parse(row.bytes, true), kParseDropped);
    }
}

TEST_F(ParseRequestTest, NextRequestStartsWhereThePreviousEnded)
{
    // A pipelining client: the bytes after one request, a body's included,
    // are the start of the next.
    EXPECT_EQ(Parse("GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nPOST /b HTTP/1.0\r\nContent-Length: 3\r\n\r\n"
                    "xyzGET /c HTTP/1.0\r\n\r\n"),
              kParseFullRequest);
    EXPECT_EQ(request.uri, "/a");
    // Called without sending more: the bytes are already in the context's buffer or still on the
    // socket.
    EXPECT_EQ(ParseRequest(context, request), kParseFullRequest);
    EXPECT_EQ(request.uri, "/b");
    EXPECT_EQ(std::string(request.body.begin(), request.body.end()), "xyz");
    EXPECT_EQ(ParseRequest(context, request), kParseFullRequest);
    EXPECT_EQ(request.uri, "/c");
    // The first request asked for Keep-Alive; that value must not carry over to a later one.
    EXPECT_EQ(request.connection, "");
    // Both positions being equal means that no byte is left over after the third request.
    EXPECT_EQ(context.readPosition, context.fillCount);
}

TEST_F(ParseRequestTest, SameRecordWhereverTheBytesAreSplit)
{
    const std::string whole =
        "POST /cgi-bin/t.pl?q=1 HTTP/1.0\r\n"
        "User-Agent: Grind/1.0\r\n"
        "  (folded)\r\n"
        "Referer: http://example.test/\r\n"
        "Accept: */*\r\n"
        "Content-Type: text/plain\r\n"
        "Connection: Keep-Alive\r\n"
        "Content-Length: 11\r\n"
        "\r\n"
        "hello world";
    ASSERT_EQ(Parse(whole), kParseFullRequest);
    const std::string expected = Describe(request);
    // The two blanks that begin the folded line stay in the value.
    EXPECT_NE(expected.find("userAgent=[Grind/1.0  (folded)]"), std::string::npos);
    // The split visits each inner position, so it also falls between CR and LF, before a
    // continuation blank, inside the blank line and inside the body.
    for (std::size_t split = 1; split < whole.size(); ++split) {
        SCOPED_TRACE(split);
        Reconnect();
        ASSERT_EQ(ParseInPieces({whole.substr(0, split), whole.substr(split)}), kParseFullRequest);
        EXPECT_EQ(Describe(request), expected);
    }
}

// What the reader decides from bytes fed one at a time, as the runtime feeds
// what each receive brings, with the held body taken after the head.
ParseResult FeedByteByByte(const std::string& bytes, RequestInfo& request)
{
    RequestReader reader;
    reader.Begin(request);
    std::size_t at = 0;
    bool done = false;
    for (; at < bytes.size() && !done; ++at) {
        std::size_t taken = 0;
        // The loop's increment still runs after the byte that completes the head, so at then
        // stands on the first byte of the body.
        done = reader.Take(&bytes[at], 1, &taken) == RequestReader::kHeadDone;
        EXPECT_EQ(taken, 1u);
    }
    // Nothing more will come: as a client that closed.
    if (!done) reader.Finish(kLineFailed);
    // Simple, refused and unfinished requests end here; a body is taken only for a full request.
    if (reader.Result() != kParseFullRequest) return reader.Result();
    std::size_t taken = 0;
    // Given no bytes, because nothing beyond the head has been read yet. The call can still refuse
    // the announced length.
    BodyStatus body = BeginBody(request, nullptr, 0, &taken);
    if (body == kBodyRefused) return kParseBadRequest;
    // The held part grows as the runtime grows it, a byte received at a time.
    const std::size_t held = std::min<std::size_t>(request.contentLength, kMaxBodyInMemory);
    for (; at < bytes.size() && request.body.size() < held; ++at) {
        const std::size_t stored = request.body.size();
        // The body must have room before the byte is stored, as index stored is past its current
        // end. The resize below then brings the size back to the bytes received, which the loop
        // condition counts.
        if (GrowHeldBody(request) == nullptr) return kParseBadRequest;
        request.body[stored] = bytes[at];
        request.body.resize(stored + 1);
    }
    if (request.body.size() == held) return kParseFullRequest;
    // A client gone before its body ends leaves nothing of it.
    request.body = {};
    return kParseDropped;
}

TEST_F(ParseRequestTest, ReaderFedAByteAtATimeDecidesAsTheParser)
{
    // The rows reach different ends: a body read in full or cut short, a simple request, a bad
    // version, a transfer coding, a NUL, an overlong line, two cut fields, a negative length and a
    // head that breaks off.
    const std::string rows[] = {
        "POST /cgi-bin/t.pl?q=1 HTTP/1.0\r\nUser-Agent: Grind/1.0\r\n  (folded)\r\nReferer: http://x/\r\n"
        "Content-Length: 11\r\n\r\nhello world",
        "GET /plain\r\nnext\r\n",
        "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
        std::string("GET /a\0b HTTP/1.0\r\n\r\n", 21),
        "GET / HTTP/1.0\r\n" + std::string(250, 'x') + "\r\n\r\n",
        "GET / HTTP/1.0\r\nUser-Agent: " + std::string(150, 'a') + "\r\nDate: " + std::string(60, 'd') + "\r\n\r\n",
        "GET / HTTP/1.0\r\nContent-Length: -5\r\n\r\n",
        "GET / HTTP/1.0\r\nContent-Length: 20\r\n\r\nshort",
        "GET / HTTP/1.0\r\nHost: cut",
        "GET / HTTP/1.0\r\n" + FoldedLines("X-Long: ", FoldableText(1100)),
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row.substr(0, 40));
        Reconnect();
        const ParseResult parsed = Parse(row, true);
        const std::string expected = Describe(request);
        const std::string expectedDiagnostics = Diagnostics();
        // Both runs report to the same file, so it is emptied before the second one; otherwise the
        // first run's messages would count for both.
        WriteWholeFile(diagnostics, "");
        RequestInfo fed;
        EXPECT_EQ(FeedByteByByte(row, fed), parsed);
        EXPECT_EQ(Describe(fed), expected);
        EXPECT_EQ(Diagnostics(), expectedDiagnostics);
    }
}

// Ignored header lines of 100 bytes each, then what fills the head to exactly
// `size` bytes with its blank line.
std::string HeadOfSize(std::size_t size, std::string_view requestLine = "GET / HTTP/1.0\r\n")
{
    std::string head(requestLine);
    // Ten characters of name and blank, 88 letters and the line end make 100 bytes.
    const std::string filler = "X-Filler: " + std::string(88, 'f') + "\r\n";
    while (head.size() + filler.size() + 14 <= size) head += filler;
    // What is left for the last header line, with 2 bytes kept for the blank line. For 65536
    // bytes, 16 of request line and 655 fillers give 65516, so rest is 18: 8 of name, 8 letters
    // and 2 of line end. The 14 in the loop condition leaves room for at least two letters.
    std::size_t rest = size - head.size() - 2;
    head += "X-Last: " + std::string(rest - 10, 'l') + "\r\n\r\n";
    return head;
}

TEST_F(ParseRequestTest, HeadOfAtMost64KiBInAllIsRead)
{
    ASSERT_EQ(HeadOfSize(kMaxRequestHead).size(), kMaxRequestHead);
    // Bare carriage returns do not count towards a line's length, or so long a line would be
    // dropped like any other overlong one. They do count towards the head, so the total is what
    // stops them.
    std::string crs(kMaxRequestHead, '\r');
    struct Row {
        const char* name;
        std::string bytes;
        ParseResult result;
    };
    const Row rows[] = {
        {"head of exactly the limit", HeadOfSize(kMaxRequestHead), kParseFullRequest},
        {"head one byte over", HeadOfSize(kMaxRequestHead + 1), kParseBadRequest},
        {"request line padded with bare carriage returns to the limit",
         "GET /" + crs.substr(0, kMaxRequestHead - 20) + " HTTP/1.0\r\n\r\n", kParseFullRequest},
        {"request line padded past it", "GET /" + crs + " HTTP/1.0\r\n\r\n", kParseBadRequest},
        {"header padded past it", "GET / HTTP/1.0\r\nUser-Agent: x" + crs + "\r\n\r\n", kParseBadRequest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        // The head goes in pieces of 1000 bytes, so the limit is met across receives.
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < row.bytes.size(); at += 1000) pieces.push_back(row.bytes.substr(at, 1000));
        EXPECT_EQ(ParseInPieces(pieces), row.result);
        if (row.result == kParseBadRequest) {
            EXPECT_EQ(request.connection, "");
        }
        EXPECT_EQ(Diagnostics(), "");
    }
}

TEST_F(ParseRequestTest, EndlessIgnoredHeadersAreCutAtTheLimit)
{
    std::atomic<bool> parsed{false};
    std::thread sender([&] {
        // Results of SendAll are not checked in this thread, since sending may fail once the
        // parser has stopped and the server end is shut down.
        SendAll(client, "POST /cgi-bin/x HTTP/1.0\r\nConnection: Keep-Alive\r\n");
        // Bounded: the limit is reached long before.
        for (int line = 0; line < 100000 && !parsed; ++line) SendAll(client, "X-Again: and again\r\n");
    });
    EXPECT_EQ(ParseRequest(context, request), kParseBadRequest);
    // The flag is set before the shutdown: a sender blocked on a full socket is woken by the
    // shutdown and then finds the flag set. Without the shutdown the join could wait for good.
    parsed = true;
    kelvo::test::ShutdownBoth(server);
    sender.join();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, "/cgi-bin/x");
    EXPECT_EQ(request.connection, "");
}

// Shortens the time allowed for a whole head to 300 ms while the wait for a single receive stays
// at 10 seconds, so a test can tell which limit ended the request: the head limit refuses it, the
// socket wait drops it.
class HeadTimeLimitTest : public ParseRequestTest {
protected:
    void SetUp() override
    {
        ParseRequestTest::SetUp();
        previousLimit = RequestHeadLimitMs();
        SetRequestHeadLimitMs(kLimitMs);
    }
    void TearDown() override
    {
        SetRequestHeadLimitMs(previousLimit);
        ParseRequestTest::TearDown();
    }
    static constexpr int kLimitMs = 300;
    int previousLimit = kDefaultRequestHeadLimitMs;
};

TEST_F(HeadTimeLimitTest, SlowHeadIsRefusedWhenTheLimitPasses)
{
    std::atomic<bool> parsed{false};
    std::thread sender([&] {
        // The bytes to come never finish the From line. At 20 ms each, about 15 of them pass
        // before the 300 ms are over, and no single gap comes near the socket wait.
        SendAll(client, "GET /slow HTTP/1.0\r\nUser-Agent: a\r\nFrom: ");
        // One byte every 20 ms, each well within the socket wait; bounded.
        for (int i = 0; i < 500 && !parsed; ++i) {
            SendAll(client, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(ParseRequest(context, request), kParseBadRequest);
    parsed = true;
    sender.join();
    EXPECT_EQ(request.uri, "/slow");
}

TEST_F(HeadTimeLimitTest, SilentHeadIsRefusedAtTheLimitNotDroppedAtTheWait)
{
    // Nothing follows the second line, so the parser is inside one long wait when the head limit
    // passes. That wait must be cut short to the time the head has left.
    EXPECT_EQ(Parse("GET /quiet HTTP/1.0\r\nUser-Agent: x\r\n"), kParseBadRequest);
    EXPECT_EQ(request.uri, "/quiet");
}

TEST_F(HeadTimeLimitTest, TimeBeforeTheFirstByteDoesNotCount)
{
    ParseResult result = kParseDropped;
    std::thread parser([&] { result = ParseRequest(context, request); });
    // The parser waits for a first byte for longer than the head may take.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kLimitMs));
    // Sent after 600 ms, twice the head limit, yet accepted: the time runs from the first byte of
    // the head.
    SendAll(client, "GET /late HTTP/1.0\r\n\r\n");
    parser.join();
    EXPECT_EQ(result, kParseFullRequest);
}

TEST_F(HeadTimeLimitTest, EachReadStillHasItsOwnWait)
{
    // A wait shorter than the head limit ends the request as before: dropped.
    SetSocketWaitMs(kLimitMs / 3);
    // Now the wait is 100 ms and the head limit 10 seconds, so the wait ends first.
    SetRequestHeadLimitMs(10000);
    EXPECT_EQ(Parse("GET /quiet HTTP/1.0\r\n"), kParseDropped);
}

TEST_F(ParseRequestTest, TransferCodingIsNotImplemented)
{
    struct Row {
        const char* name;
        std::string header;
        ParseResult result;
    };
    // Here the header is found even without a blank after the colon or with one before it, more
    // loosely than other headers, because missing it would leave the chunks to be read as the next
    // request. The name must still be the whole name at the start of a line.
    const Row rows[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", kParseNotImplemented},
        {"any case, no blank", "transfer-encoding:chunked\r\n", kParseNotImplemented},
        {"blank before the colon", "Transfer-Encoding : identity\r\n", kParseNotImplemented},
        {"with a Content-Length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", kParseNotImplemented},
        {"another header's name", "X-Transfer-Encoding: chunked\r\n", kParseFullRequest},
        {"only in a value", "Pragma: Transfer-Encoding: chunked\r\n", kParseFullRequest},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reconnect();
        // The line end after the header closes the head; the rest is one chunk of five bytes and
        // the closing chunk. Where the request is accepted they stay unread, since no length was
        // announced.
        EXPECT_EQ(Parse("POST /cgi-bin/t HTTP/1.0\r\nConnection: Keep-Alive\r\n" + row.header +
                        "\r\n5\r\nhello\r\n0\r\n\r\n"),
                  row.result);
        EXPECT_EQ(request.uri, "/cgi-bin/t");
        EXPECT_TRUE(request.body.empty());
        EXPECT_EQ(request.connection, row.result == kParseNotImplemented ? "" : "Keep-Alive");
    }
}

// A body of `length` bytes, no two neighbouring 1 KiB blocks alike.
std::string BodyOf(std::size_t length)
{
    std::string body(length, ' ');
    // A byte and the one 1024 places later differ by 1025, which is 11 modulo 26, so neighbouring
    // blocks that were lost, repeated or swapped change the text.
    for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i / 1024 + i) % 26);
    return body;
}

TEST_F(ParseRequestTest, BodyBeyondOneMiBStaysOnTheSocketUntilItIsWritten)
{
    struct Row {
        std::size_t length;
        std::size_t split;  // where the bytes after the head are split
    };
    // The lengths are the most that is held in memory, one byte more, and a body of which most
    // stays on the socket. The splits put the end of a send just before, at and just after the
    // limit. With one byte too many, exactly one stays unread.
    const Row rows[] = {
        {kMaxBodyInMemory, kMaxBodyInMemory / 2},
        {kMaxBodyInMemory + 1, kMaxBodyInMemory - 1},
        {kMaxBodyInMemory + 1, kMaxBodyInMemory},
        {kMaxBodyInMemory + 1, kMaxBodyInMemory + 1},
        {3 * kMaxBodyInMemory + 77, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.length) + " split at " + std::to_string(row.split));
        Reconnect();
        std::string body = BodyOf(row.length);
        std::string head = "POST /f HTTP/1.0\r\nContent-Length: " + std::to_string(row.length) + "\r\n\r\n";
        std::string after = "GET /next HTTP/1.0\r\n\r\n";
        // A body of this size may not fit into the socket's buffering, so it is sent while this
        // thread parses and writes.
        std::thread sender([&] {
            SendAll(client, head + body.substr(0, row.split));
            SendAll(client, body.substr(row.split) + after);
        });
        ASSERT_EQ(ParseRequest(context, request), kParseFullRequest);
        EXPECT_EQ(request.contentLength, row.length);
        std::size_t held = std::min(row.length, kMaxBodyInMemory);
        EXPECT_EQ(std::string(request.body.begin(), request.body.end()), body.substr(0, held));
        EXPECT_EQ(request.bodyUnread, row.length - held);

        FileHandle file = kInvalidFile;
        ASSERT_EQ(CreateFileForWriting(directory.File("stdin").c_str(), &file), 0);
        // The file must get the held part first and then the unread rest from the connection, in
        // that order and without touching the request behind it.
        EXPECT_EQ(WriteRequestBody(context, request, file), kBodyWritten);
        static_cast<void>(CloseFile(file));
        sender.join();
        // Comparing to a bool keeps a failure from printing megabytes of text.
        EXPECT_EQ(ReadWholeFile(directory.File("stdin")) == body, true);
        EXPECT_EQ(request.bodyUnread, 0u);
        // The next request starts right after the body.
        EXPECT_EQ(FinishRequestBody(context, request), 0);
        EXPECT_EQ(ParseRequest(context, request), kParseFullRequest);
        EXPECT_EQ(request.uri, "/next");
    }
}

TEST_F(ParseRequestTest, BodyNobodyTookIsDroppedBeforeTheNextRequest)
{
    std::string body = BodyOf(2 * kMaxBodyInMemory);
    // What a client could hide in a body: it must not be read as a request.
    body.replace(kMaxBodyInMemory + 5, 26, "\r\nGET /hidden HTTP/1.0\r\n\r\n");
    // The inserted text has 26 characters and replaces as many, so the body's size is unchanged.
    // It lies past the held part, among the bytes still on the connection.
    std::string head = "GET /f HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::thread sender([&] { SendAll(client, head + body + "GET /next HTTP/1.0\r\n\r\n"); });
    ASSERT_EQ(ParseRequest(context, request), kParseFullRequest);
    // Reads away the rest of the body and releases the held part. Without this call the next
    // ParseRequest would start inside the body.
    EXPECT_EQ(FinishRequestBody(context, request), 0);
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.bodyUnread, 0u);
    EXPECT_EQ(ParseRequest(context, request), kParseFullRequest);
    EXPECT_EQ(request.uri, "/next");
    sender.join();
}

TEST_F(ParseRequestTest, ClientGoneDuringTheRestOfTheBody)
{
    std::string head = "POST /f HTTP/1.0\r\nContent-Length: " + std::to_string(2 * kMaxBodyInMemory) + "\r\n\r\n";
    std::thread sender([&] {
        // Half of the announced body and 100 bytes more: the held part is complete, so parsing
        // succeeds, and the shortage shows only when the rest is written.
        SendAll(client, head + BodyOf(kMaxBodyInMemory + 100));
        kelvo::test::ShutdownWriting(client);
    });
    ASSERT_EQ(ParseRequest(context, request), kParseFullRequest);
    FileHandle file = kInvalidFile;
    ASSERT_EQ(CreateFileForWriting(directory.File("stdin").c_str(), &file), 0);
    EXPECT_EQ(WriteRequestBody(context, request, file), kBodyClientFailed);
    static_cast<void>(CloseFile(file));
    sender.join();
    // The rest is not waited for a second time.
    EXPECT_EQ(request.bodyUnread, 0u);
    EXPECT_EQ(FinishRequestBody(context, request), 0);
}

}  // namespace
}  // namespace kelvo
