/*
 * Runs single requests through the router on one end of a socket pair and checks the bytes that
 * come out at the other. The fixture builds a small document tree and refills the process-wide
 * settings, types, users, groups and mappings before each case, so a case may change them without
 * touching the next. Requests are handed over as filled-in structures, so no header parsing takes
 * part. The cases compare status lines, redirects, script output and the bare answers of simple
 * requests. The splitting of a query from its path is checked by itself, without the fixture.
 */
#include "server/router/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::CloseDescriptor;
using test::MakeDirectory;
using test::ReadUntilClosed;
using test::ReadWholeFile;
using test::TempDir;
using test::SetFileMode;
using test::WriteWholeFile;

DirectoryMapping MakeMapping(const std::string& remote, const std::string& local, int listing,
                             ScriptingMode scripting = kScriptingNone, const std::string& user = "Anyone")
{
    // The stored length has to agree with the stored path, so both come from the same string:
    // "/cgi" gives 4, the root mapping's empty path gives 0. The default user asks for no login,
    // as the unprotected rows below show.
    DirectoryMapping mapping;
    mapping.remotePath.Assign(remote);
    mapping.remotePathLength = static_cast<std::int32_t>(remote.size());
    mapping.localDirectory.Assign(local);
    mapping.allowDirectoryListing = listing;
    mapping.scriptingMode = scripting;
    mapping.authorizedUser.Assign(user);
    return mapping;
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDiagnosticFilePath(dir.File("ERROR.TXT").c_str());
        MakeDirectory(dir.File("www/docs"));
        MakeDirectory(dir.File("www/listed"));
        MakeDirectory(dir.File("www/plain"));
        MakeDirectory(dir.File("www/club"));
        MakeDirectory(dir.File("private"));
        MakeDirectory(dir.File("cgi"));
        MakeDirectory(dir.File("temp"));
        WriteWholeFile(dir.File("www/page.html"), "<p>page</p>");
        WriteWholeFile(dir.File("www/docs/index.html"), "<p>docs</p>");
        // No index.html here, so a request for the directory falls through to a listing, while
        // docs answers with its default document.
        WriteWholeFile(dir.File("www/listed/a.txt"), "a");
        WriteWholeFile(dir.File("www/club/list.txt"), "members");
        WriteWholeFile(dir.File("www/.hidden"), "secret");
        // The script prints its first argument after "ran ", so the body shows which query reached
        // it; without one the body ends right after the blank.
        WriteWholeFile(dir.File("cgi/prog.sh"), "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nran %s' \"$1\"\n");
        SetFileMode(dir.File("cgi/prog.sh"), 0755);
        WriteWholeFile(dir.File("cgi/page.html"), "<p>help</p>");

        ServerSettings& settings = Settings();
        // The settings outlive a test. Without this reset the port 80 set by the redirect test
        // would still hold in the next one.
        settings = ServerSettings{};
        settings.hostName.Assign("kelvo.test");
        settings.portNumber = 8080;
        settings.errorMessagePath.Assign(dir.File("none/"));
        settings.tempDirectory.Assign(dir.File("temp/"));
        settings.logPath.Assign(dir.File("logs/"));
        InitActivityLogs();
        MimeTypes() = {MimeTypeEntry{"HTML", "text/html"}, MimeTypeEntry{"SH", "text/plain"}};
        // Route() sends no credentials, so mappings that belong to bob answer 401.
        Users() = {UserAccount{"bob", "pw"}};
        Groups().clear();
        ResetAuthenticationState();
        // Two pairs share a directory on purpose. /cgi and /isapi differ just in their scripting
        // mode, so a different answer for the same file comes from the mode. /members and the root
        // mapping both reach www/club, which shows that the folder stays protected when it is
        // asked for as /club.
        Mappings() = {MakeMapping("/cgi", dir.File("cgi"), 0, kScriptingCgi),
                      MakeMapping("/isapi", dir.File("cgi"), 0, kScriptingIsapi),
                      MakeMapping("/private", dir.File("private"), 0, kScriptingNone, "bob"),
                      MakeMapping("/members", dir.File("www/club"), 1, kScriptingNone, "bob"),
                      MakeMapping("/plain", dir.File("www/plain"), 0),
                      MakeMapping("", dir.File("www"), 1)};
        // The root mapping's empty path is a prefix of every path, so it has to come after the
        // longer ones. WithoutARootMapping relies on finding it last.
        OrderDirectoryMappings(Mappings());
    }
    void TearDown() override { CloseActivityLogs(); }

    std::string Route(const std::string& method, const std::string& uri, const std::string& body = "",
                      bool simple = false)
    {
        // The router writes its whole answer before anyone reads the other end, all on one thread.
        // An answer larger than the socket's buffer would block here, so the test files stay tiny.
        int pair[2];
        EXPECT_EQ(CreateSocketPair(&pair[0], &pair[1]), 0);
        auto buffer = std::make_unique<char[]>(kReceiveBufferSize);
        ConnectionContext context;
        // The context only borrows this memory; the owning pointer must live until the router has
        // returned.
        context.buffer = buffer.get();
        context.bufferSize = static_cast<std::int32_t>(kReceiveBufferSize);
        context.socket = pair[0];
        auto request = std::make_unique<RequestInfo>();
        request->method.Assign(method);
        request->uri.Assign(uri);
        request->protocol.Assign("HTTP/1.0");
        request->host.Assign(hostHeader);
        request->contentLength = static_cast<std::uint32_t>(body.size());
        request->body.assign(body.begin(), body.end());
        // Worked out from the request itself, so it has to follow the lines that fill it in.
        context.keepAlive = WantsKeepAlive(*request) ? 1 : 0;
        if (simple)
            AnswerSimpleRequest(context, *request);
        else
            static_cast<void>(RouteRequest(context, *request));
        // Closing the router's end is what ends the stream. ReadUntilClosed would otherwise wait
        // without end.
        CloseDescriptor(pair[0]);
        std::string response = ReadUntilClosed(pair[1]);
        CloseDescriptor(pair[1]);
        return response;
    }

    static std::string StatusLine(const std::string& response)
    {
        // The router's own answers end their lines with LF and script answers with CRLF, so the
        // cut is at whichever comes first. With no line break at all, substr gets npos and returns
        // the whole text.
        std::size_t end = response.find_first_of("\r\n");
        return response.substr(0, end);
    }

    TempDir dir;
    std::string hostHeader;  // the request's Host value; none when empty
};

TEST_F(RouterTest, DecisionTableInItsOrder)
{
    // Several rows break two rules at once, and the status tells which is checked first. DELETE on
    // /.hidden gives 403, so the hidden name counts before the method; /private/../x gives 401, so
    // the login counts before the dot element. A lone "?" already counts as a query. Where
    // scripting is off, a POST with a body gets 403 and one without gets 405, while PUT gets 405
    // even with a body.
    struct Row {
        const char* name;
        const char* method;
        const char* uri;
        const char* body;
        const char* status;
    } rows[] = {
        {"file", "GET", "/page.html", "", "HTTP/1.0 200 OK"},
        {"query without scripting", "GET", "/page.html?x=1", "", "HTTP/1.0 403 Forbidden"},
        {"empty query", "GET", "/page.html?", "", "HTTP/1.0 403 Forbidden"},
        {"post with body without scripting", "POST", "/page.html", "a=1", "HTTP/1.0 403 Forbidden"},
        {"post without body", "POST", "/page.html", "", "HTTP/1.0 405 Method Not Allowed"},
        {"delete", "DELETE", "/page.html", "", "HTTP/1.0 405 Method Not Allowed"},
        {"put", "PUT", "/page.html", "x", "HTTP/1.0 405 Method Not Allowed"},
        {"head", "head", "/page.html", "", "HTTP/1.0 200 OK"},
        {"dot element", "GET", "/docs/../page.html", "", "HTTP/1.0 403 Forbidden"},
        {"hidden file", "DELETE", "/.hidden", "", "HTTP/1.0 403 Forbidden"},
        {"directory with default document", "GET", "/docs", "", "HTTP/1.0 301 Moved"},
        {"listing", "GET", "/listed", "", "HTTP/1.0 200 OK"},
        {"no listing allowed", "GET", "/plain/", "", "HTTP/1.0 404 File Not Found"},
        {"missing", "GET", "/nothing.html", "", "HTTP/1.0 404 File Not Found"},
        {"script without query runs", "GET", "/cgi/prog.sh", "", "HTTP/1.0 200 OK"},
        {"script without query or body", "POST", "/cgi/prog.sh", "", "HTTP/1.0 405 Method Not Allowed"},
        {"page beside scripts", "GET", "/cgi/page.html", "", "HTTP/1.0 200 OK"},
        {"encoded name", "GET", "/p%61ge.html", "", "HTTP/1.0 200 OK"},
        {"encoded dot element", "GET", "/docs/%2E%2e/page.html", "", "HTTP/1.0 403 Forbidden"},
        {"percent without hex digits", "GET", "/page%2.html", "", "HTTP/1.0 400 Bad Request"},
        {"encoded NUL", "GET", "/page.html%00.txt", "", "HTTP/1.0 400 Bad Request"},
        {"cgi with query", "GET", "/cgi/prog.sh?go", "", "HTTP/1.0 200 OK"},
        {"isapi", "GET", "/isapi/prog.sh?go", "", "HTTP/1.0 501 Not Implemented"},
        {"protected", "GET", "/private/index.html", "", "HTTP/1.0 401 Access Denied"},
        {"protected dot path", "GET", "/private/../x", "", "HTTP/1.0 401 Access Denied"},
        {"a protected folder inside the root's", "GET", "/members/list.txt", "", "HTTP/1.0 401 Access Denied"},
        {"the same folder by its own name", "GET", "/club/list.txt", "", "HTTP/1.0 403 Forbidden"},
        {"its listing by its own name", "GET", "/club/", "", "HTTP/1.0 403 Forbidden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StatusLine(Route(row.method, row.uri, row.body)), row.status);
    }
}

TEST_F(RouterTest, RedirectCarriesHostPortAndTheDefaultDocument)
{
    // Both spellings lead to the full name of the default document. With no Host value the address
    // comes from the settings.
    for (const char* uri : {"/docs", "/docs/"}) {
        SCOPED_TRACE(uri);
        std::string response = Route("GET", uri);
        EXPECT_NE(response.find("Location: http://kelvo.test:8080/docs/index.html\n"), std::string::npos)
            << response;
    }
    // Port 80 is the default of http, so the address leaves it out.
    Settings().portNumber = 80;
    EXPECT_NE(Route("GET", "/docs/").find("Location: http://kelvo.test/docs/index.html\n"), std::string::npos);
}

TEST_F(RouterTest, RedirectKeepsAHostHeaderThatNamesAHost)
{
    // 253 characters are the longest DNS name; with the closing dot and ":65535" that makes 260.
    // The last row, with 261, is refused for its length alone.
    const std::string longestName = std::string(253, 'n') + ".:65535";
    struct Row {
        const char* name;
        std::string host;
        std::string locationHost;
    } rows[] = {
        {"name", "example.org", "example.org"},
        {"name with port", "example.org:8081", "example.org:8081"},
        {"address with port", "127.0.0.1:18500", "127.0.0.1:18500"},
        {"letter case kept", "WWW.Example.ORG", "WWW.Example.ORG"},
        {"IPv6 literal", "[::1]:8080", "[::1]:8080"},
        {"IPv6 literal without port", "[fe80::a:B]", "[fe80::a:B]"},
        {"longest real name with port", longestName, longestName},
        {"empty", "", "kelvo.test:8080"},
        {"trailing blank", "example.org ", "kelvo.test:8080"},
        {"inner blank", "example .org", "kelvo.test:8080"},
        {"slash", "example.org/evil", "kelvo.test:8080"},
        {"user part", "user@example.org", "kelvo.test:8080"},
        {"port not a number", "example.org:80a", "kelvo.test:8080"},
        {"empty port", "example.org:", "kelvo.test:8080"},
        {"only a port", ":8080", "kelvo.test:8080"},
        {"unclosed bracket", "[::1", "kelvo.test:8080"},
        {"name in brackets", "[example.org]", "kelvo.test:8080"},
        {"longer than any real name", std::string(261, 'n'), "kelvo.test:8080"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hostHeader = row.host;
        std::string response = Route("GET", "/docs/");
        // The line breaks on both sides pin the whole header line, so nothing can stand before or
        // after the expected address.
        EXPECT_NE(response.find("\nLocation: http://" + row.locationHost + "/docs/index.html\n"), std::string::npos)
            << response;
    }
}

TEST_F(RouterTest, ScriptsAndListingsAnswerWithTheirBodies)
{
    std::string cgi = Route("GET", "/cgi/prog.sh?a;b");
    // The query arrives as one argument with its semicolon intact, so no shell has split it. The 4
    // skips the blank line that ends the headers.
    EXPECT_EQ(cgi.substr(cgi.find("\r\n\r\n") + 4), "ran a;b");
    // A script's own bytes never leave: without a query it runs as with an empty one.
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        // The full answer is compared: the script's LF header lines come out with CRLF, the Server
        // line is added after them, and HEAD gets the script's output too.
        EXPECT_EQ(Route(method, "/cgi/prog.sh"), "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\nran ");
    }
    std::string page = Route("GET", "/cgi/page.html");
    EXPECT_EQ(page.substr(page.find("\n\n") + 2), "<p>help</p>");
    std::string listing = Route("GET", "/listed/");
    EXPECT_NE(listing.find("<A HREF=\"a.txt\">a.txt</A>"), std::string::npos);
    std::string realm = Route("GET", "/private/");
    // The realm is the remote path of the mapping that asked for the login.
    EXPECT_NE(realm.find("WWW-Authenticate: Basic realm=\"/private\"\n"), std::string::npos);
}

TEST_F(RouterTest, WithoutARootMappingUnmappedPathsGet500)
{
    // Drops the root mapping, which the ordering put last. A path that matches no mapping is then
    // a 500, not the 404 that a missing file gives.
    Mappings().pop_back();
    EXPECT_EQ(StatusLine(Route("GET", "/nothing/here")), "HTTP/1.0 500 Internal Server Error");
}

TEST_F(RouterTest, SimpleRequestsGetTheBareFileOrAPlainText)
{
    EXPECT_EQ(Route("GET", "/page.html", "", true), "<p>page</p>");
    // A simple answer has no headers to carry a redirect, so the default document is sent at once.
    EXPECT_EQ(Route("GET", "/docs/", "", true), "<p>docs</p>");
    EXPECT_EQ(Route("GET", "/nothing.html", "", true), "File not found");
    // A dot element, a protected path and a protected folder under its other name give the same
    // text as a missing file, so the answer does not tell them apart.
    EXPECT_EQ(Route("GET", "/docs/../page.html", "", true), "File not found");
    EXPECT_EQ(Route("GET", "/private/index.html", "", true), "File not found");
    EXPECT_EQ(Route("GET", "/club/list.txt", "", true), "File not found");
    // The root mapping allows listings, yet a simple request gets none.
    EXPECT_EQ(Route("GET", "/listed/", "", true), "File IO Error");
    // The method does not count and the query is part of the path; a script
    // is not found, a page beside it is sent.
    EXPECT_EQ(Route("POST", "/cgi/prog.sh", "", true), "File not found");
    EXPECT_EQ(Route("GET", "/cgi/prog.sh?x", "", true), "File not found");
    EXPECT_EQ(Route("GET", "/cgi/page.html", "", true), "<p>help</p>");
    EXPECT_EQ(Route("GET", "/page%2.html", "", true), "File not found");
}

TEST(SplitQuery, SplitsAtTheFirstQuestionMark)
{
    RouterText path;
    RouterText query;
    // The result is 1 with a query, 0 without and -1 when the text does not fit. Later question
    // marks stay in the query.
    EXPECT_EQ(SplitQuery("/a/b?x=1?y", path, query), 1);
    EXPECT_EQ(path.view(), "/a/b");
    EXPECT_EQ(query.view(), "x=1?y");
    EXPECT_EQ(SplitQuery("/a", path, query), 0);
    EXPECT_EQ(path.view(), "/a");
    // The second call must clear the query, or "x=1?y" from the first would remain.
    EXPECT_EQ(query.view(), "");
    EXPECT_EQ(SplitQuery(std::string(501, 'a'), path, query), -1);
}

}  // namespace
}  // namespace kelvo
