/*
 * Runs the real server on a temporary site and checks what a client sees over loopback: response
 * bytes, redirects, logins, CGI output, and the process title, logs and exit status beside them.
 * The fixture writes the files and builds the hive before a server exists. StartServer then turns
 * the hive into text, so a test that wants another setting changes the hive first. Title and log
 * checks poll where the server may update them just after the client has its answer.
 */
#include <gtest/gtest.h>


#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/server_harness.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

class ServerTest : public SiteTest {
protected:
    void SetUp() override
    {
        // Has to come first: it picks the port, makes www/ and creates the hive that Mapping is
        // called on below. The argument true lets / list its folders, which the request for
        // /listed/ relies on.
        BuildScriptedSite(true);
        MakeDirectory(dir.File("www/docs"));
        MakeDirectory(dir.File("www/private"));
        MakeDirectory(dir.File("www/listed"));
        WriteWholeFile(dir.File("www/docs/index.html"), "<p>docs</p>");
        WriteWholeFile(dir.File("www/private/index.html"), "<p>private</p>");
        WriteWholeFile(dir.File("www/listed/a.txt"), "a");
        // 8 MiB cannot fit in the 4096-byte receive buffer the SIGTERM test asks for, so that
        // transfer stalls part-way.
        WriteWholeFile(dir.File("www/big.bin"), std::string(8 * 1024 * 1024, 'x'));
        // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. The
        // script echoes its first argument as it received it, which shows whether the query was
        // decoded or expanded on the way.
        WriteCgiScript("echo.sh", "printf 'Content-type: text/plain\\r\\n\\r\\n'\nprintf 'query=%s method=%s\\n' "
                                  "\"$1\" \"$REQUEST_METHOD\"\n");
        // The password is stored in mixed case; the tests log in with "secret" and "SECRET" to
        // show that case does not matter.
        hive->Mapping("/private/", dir.File("www/private"), false, "None", "demo").User("demo", "Secret");
    }

    bool StartServer() { return server.Start(hive->Text(), dir.path(), port); }
};

TEST_F(ServerTest, MissingConfigurationReportsEachLoadWithTheHivesPathAndShutsDown)
{
    WriteWholeFile(dir.File("hklm.reg"), "");
    // The hive has its header line and no keys, so the process ends before the port opens and
    // Start returns false.
    ASSERT_FALSE(server.Start("REGEDIT4\r\n\r\n", dir.path(), port));
    const std::string cause = "Error: no configuration at " + dir.File("hklm.reg") + "\r\n";
    // Four loads fail for the same cause, and each reports it again in load order. The closing "-"
    // line is also what a run without errors leaves.
    EXPECT_EQ(ErrorText(),
              "Critical Error: Couldn't open HTTPD registry key\r\n" + cause +
              "Critical Error: Couldn't open MIME registry key\r\n" + cause +
              "Critical Error: Couldn't open Directory Map registry key\r\n" + cause +
              "Critical Error: Couldn't open Users registry key\r\n" + cause +
              "-\r\n");
    EXPECT_EQ(server.exitStatus(), 1);
}

TEST_F(ServerTest, PortInUseIsACriticalErrorWithThePortAndWhyAndExitStatusOne)
{
    ASSERT_TRUE(StartServer());
    ServerProcess second;
    // A folder of its own gives the second server a separate ERROR.TXT, so the last check can show
    // that the first server logged no error.
    TempDir other;
    // Launch rather than Start: Start waits for the port to accept connections, and the first
    // server would answer that probe.
    second.Launch(hive->Text(), other.path());
    EXPECT_EQ(second.WaitForExit(), 1);
    const std::string cause = "Error: port " + std::to_string(port) + ": Address already in use";
    EXPECT_EQ(ReadWholeFile(other.File("ERROR.TXT")), "Critical Error: Couldn't bind socket\r\n" + cause + "\r\n-\r\n");
    EXPECT_EQ(second.Stderr(), "Kelvo! Server Critical Error\nCritical Error: Couldn't bind socket\n"
                               "Kelvo will be shut down.\n" + cause + "\n");
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
}

TEST_F(ServerTest, KeepAliveServesThreeRequestsOnOneConnectionAndCountsThem)
{
    ASSERT_TRUE(StartServer());
    // The readiness probe of Start is a connection too; it ends without a request.
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 0 Served"; })) << server.Title();
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(SendAll(fd, "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        std::string response = ReadResponse(fd);
        EXPECT_EQ(response.substr(0, 16), "HTTP/1.0 200 OK\n");
        EXPECT_NE(response.find("Connection: Keep-Alive\nKeep-Alive: timeout=180\n"), std::string::npos);
        EXPECT_EQ(response.substr(response.size() - 13), "hello, world\n");
    }
    // Active counts open connections and Served counts requests: one connection that asked three
    // times reads "1 Active 3 Served".
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 1 Active 3 Served"; })) << server.Title();
    CloseDescriptor(fd);
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 3 Served"; })) << server.Title();
    EXPECT_EQ(CountLines(CommonLog()), 3u);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerTest, SimpleRequestAndBadVersionCloseTheConnection)
{
    ASSERT_TRUE(StartServer());
    // A request line without a version gets the bare body, with no status line or header; the
    // error text below comes back the same way.
    EXPECT_EQ(Exchange(port, "GET /hello.txt\r\n\r\n"), "hello, world\n");
    EXPECT_EQ(Exchange(port, "GET /missing.txt\r\n\r\n"), "File not found");
    std::string response = Exchange(port, "GET / HTTP/2.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(response.substr(0, response.find('\n')), "HTTP/1.0 400 HTTP Version not supported");
    EXPECT_EQ(response.find("Keep-Alive"), std::string::npos);
    // 4294967301 is 2^32 + 5. Cut to 32 bits it would pass as a length of 5, so the 400 shows that
    // the value is not wrapped.
    std::string tooLong = Exchange(port, "GET / HTTP/1.0\r\nContent-Length: 4294967301\r\n\r\n");
    EXPECT_EQ(tooLong.substr(0, tooLong.find('\n')), "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerTest, RedirectListingProtectionAndCgiOverTheWire)
{
    ASSERT_TRUE(StartServer());
    // Without a Host header the redirect has to name a host itself, and the test expects the
    // machine's own name.
    std::string redirect = Exchange(port, "GET /docs HTTP/1.0\r\n\r\n");
    char host[256] = {};
    gethostname(host, sizeof host);
    EXPECT_NE(redirect.find("Location: http://" + std::string(host) + ":" + std::to_string(port) +
                            "/docs/index.html\n"),
              std::string::npos)
        << redirect;
    // A client that says which name it used is sent back to that name.
    std::string named = "127.0.0.1:" + std::to_string(port);
    redirect = Exchange(port, "GET /docs HTTP/1.0\r\nHost: " + named + "\r\n\r\n");
    EXPECT_NE(redirect.find("Location: http://" + named + "/docs/index.html\n"), std::string::npos) << redirect;
    std::string listing = Exchange(port, "GET /listed/ HTTP/1.0\r\n\r\n");
    EXPECT_NE(listing.find("<A HREF=\"a.txt\">a.txt</A>"), std::string::npos) << listing;
    std::string challenge = Exchange(port, "GET /private/index.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(challenge.find("HTTP/1.0 401 Access Denied\n"), std::string::npos);
    EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"/private\"\n"), std::string::npos);
    // demo:secret, the password's case ignored.
    std::string granted =
        Exchange(port, "GET /private/index.html HTTP/1.0\r\nAuthorization: Basic ZGVtbzpzZWNyZXQ=\r\n\r\n");
    EXPECT_EQ(granted.substr(granted.size() - 14), "<p>private</p>");
    // The query must reach the script untouched: %20 stays encoded and $(id) is not run by a
    // shell. Keep-Alive is requested, yet the answer does not offer it and the connection closes,
    // which is what lets Exchange return.
    std::string cgi = Exchange(port, "GET /cgi-bin/echo.sh?a%20b;$(id) HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(cgi, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\nquery=a%20b;$(id) method=GET\n");
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerTest, NeitherAnIdleConnectionNorAnArrivingRequestHoldsTheWorker)
{
    hive->Set("HTTPD", "Number of Threads", "1");
    ASSERT_TRUE(StartServer());
    int idle = ConnectTo(port);
    ASSERT_TRUE(SendAll(idle, "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    ASSERT_EQ(ReadResponse(idle).substr(0, 16), "HTTP/1.0 200 OK\n");
    // Between its requests the kept-alive connection waits without a
    // worker: the only worker serves the next visitor.
    EXPECT_EQ(Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n").substr(0, 16), "HTTP/1.0 200 OK\n");

    // A request still arriving waits without the worker too, with what it
    // sent so far: the next visitor is answered at once.
    int reading = ConnectTo(port);
    ASSERT_TRUE(SendAll(reading, "GET /hello.txt HTTP/1.0\r\n"));
    int waiting = ConnectTo(port);
    ASSERT_TRUE(SendAll(waiting, "GET /hello.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(ReadUntilClosed(waiting, 10000).substr(0, 16), "HTTP/1.0 200 OK\n");
    // Active are idle and reading. Served are idle's first request, the Exchange visitor and
    // waiting; the unfinished request does not count yet.
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 2 Active 3 Served"; })) << server.Title();
    ASSERT_TRUE(SendAll(reading, "\r\n"));
    EXPECT_EQ(ReadUntilClosed(reading, 10000).substr(0, 16), "HTTP/1.0 200 OK\n");
    CloseDescriptor(reading);
    CloseDescriptor(waiting);

    // No Keep-Alive this time, so the server closes after answering and ReadUntilClosed can
    // finish. This makes the fifth request, after the three above and the one from reading.
    ASSERT_TRUE(SendAll(idle, "GET /hello.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(ReadUntilClosed(idle, 10000).substr(0, 16), "HTTP/1.0 200 OK\n");
    CloseDescriptor(idle);
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 5 Served"; })) << server.Title();
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerTest, SigtermDuringATransferEndsPromptlyAndInOrder)
{
    ASSERT_TRUE(StartServer());
    int fd = ConnectTo(port);
    SetReceiveBufferSize(fd, 4096);
    ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    char chunk[1024];
    ASSERT_GT(ReadSome(fd, chunk, sizeof chunk), 0);  // the transfer has begun and now stalls
    // Stop gives -1 when the process does not end in time, so 0 covers promptness as well as a
    // normal exit. The client keeps its descriptor open until afterwards, so the server cannot be
    // ending merely because the client left.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ErrorText(), "-\r\n");
    CloseDescriptor(fd);
}

TEST_F(ServerTest, HundredWorkersServeConcurrentClients)
{
    hive->Set("HTTPD", "Number of Threads", "100");
    ASSERT_TRUE(StartServer());
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&] {
            // The threads just count successes in an atomic; the expectation is made once, after
            // the joins.
            if (Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n").find("hello, world") != std::string::npos) ++ok;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(ok.load(), 50);
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 50 Served"; })) << server.Title();
    EXPECT_EQ(CountLines(CommonLog()), 50u);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerTest, RealClientsAreServed)
{
    ASSERT_TRUE(StartServer());
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(RunCommand("curl -s -0 " + base + "/hello.txt"), "hello, world\n");
    EXPECT_EQ(RunCommand("curl -s -0 -u demo:SECRET " + base + "/private/index.html"), "<p>private</p>");
    const std::string python = "python3 -c \"import http.client; c = http.client.HTTPConnection('127.0.0.1', " +
                               std::to_string(port) +
                               "); c.request('GET', '/hello.txt'); r = c.getresponse(); print(r.status, "
                               "r.getheader('Content-Type'), r.read().decode().strip())\"";
    // strip() drops the file's own line feed and print adds one back.
    EXPECT_EQ(RunCommand(python), "200 text/plain hello, world\n");

    // Requests logged so far. The title counts from the server's start, so the total expected
    // below is this number plus ab's 200.
    std::size_t before = CountLines(CommonLog());
    // More keep-alive clients than workers: idle connections wait in the
    // main loop, not in a worker.
    std::string ab = RunCommand("ab -q -n 200 -c 16 -k " + base + "/hello.txt 2>&1");
    EXPECT_NE(ab.find("Complete requests:      200"), std::string::npos) << ab;
    EXPECT_NE(ab.find("Failed requests:        0"), std::string::npos) << ab;
    // The last line and count are written just after the last response went out.
    EXPECT_TRUE(WaitUntil([&] { return CountLines(CommonLog()) - before == 200u; }));
    const std::string expectedTitle = "kelvo: Kelvo! 0 Active " + std::to_string(before + 200) + " Served";
    EXPECT_TRUE(WaitUntil([&] { return server.Title() == expectedTitle; })) << server.Title();
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvo::test
