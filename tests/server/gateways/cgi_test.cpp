/*
 * Checks the CGI gateway by running real scripts through it and comparing the bytes a client
 * receives. A test writes a script, builds a request and hands both to Run from the fixture, which
 * returns the response and the keep-alive result; many tests then look at the diagnostics, the
 * access log or the temporary directory too. The tests cover what a script is given, how its
 * header block becomes a response head, and how a run ends when the script, the client or the
 * server stops early. Port, thread count and time limits are set through global functions and
 * settings, so a test sets those it depends on.
 */
#include "server/gateways/cgi.h"


#include <atomic>
#include <cstdio>
#include <optional>

#include "tests/server/gateways/gateway_fixture.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::WaitUntil;
using test::WriteWholeFile;

// The path comes from __FILE__, so the source tree has to be present where the test runs, with the
// scripts in a directory beside this file.
std::string SourceScript(const std::string& name)
{
    std::string here = __FILE__;
    return ReadWholeFile(here.substr(0, here.rfind('/')) + "/scripts/" + name);
}

// Builds the layout of /proc/self/environ, where a zero byte ends each variable, the last one
// included. The terminator is added as a character; a "\0" string literal would add nothing.
std::string Block(std::initializer_list<std::string> variables)
{
    std::string block;
    for (const std::string& variable : variables) block += variable + '\0';
    return block;
}

// The body of a response whose head the gateway built.
std::string BodyOf(const std::string& response)
{
    // Searches for the first blank line, so a body may contain further ones. A response without
    // any gives an empty body.
    std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

class CgiTest : public GatewayTest {
protected:
    // A script that writes exactly the bytes of a file and ends.
    std::string ScriptWriting(const std::string& name, const std::string& output)
    {
        // The output lies in a file of its own, so quotes, backslashes and carriage returns reach
        // the gateway without any shell quoting. Only the file's path stands in the script.
        WriteWholeFile(root.File(name + ".out"), output);
        return WriteScript(name, "#!/bin/sh\nexec /bin/cat '" + root.File(name + ".out") + "'\n");
    }

    SocketHandle parked = kInvalidSocket;  // a client end nobody reads
};

// The blocks are compared as a whole, so an extra variable, a missing one or another order fails.
// The GET has 11 and the POST 13; together they make 14, since the GET lacks CONTENT_TYPE,
// REMOTE_USER and AUTH_TYPE and the POST lacks QUERY_STRING. An empty user agent is still passed.
TEST_F(CgiTest, ScriptSeesExactlyTheFourteenVariables)
{
    // /proc/self/environ shows the environment as the process received it, whatever the
    // interpreter changes later. The flush is needed because the header goes through the text
    // layer and the block straight to the buffer beneath it.
    std::string script = WriteScript("env.py",
                                     "#!/usr/bin/python3\n"
                                     "import sys\n"
                                     "sys.stdout.write('Content-type: application/octet-stream\\n\\n')\n"
                                     "sys.stdout.flush()\n"
                                     "sys.stdout.buffer.write(open('/proc/self/environ', 'rb').read())\n");
    RequestInfo get = Get("/cgi-bin/env.py?a=1&b=%20x+y");
    get.userAgent.Assign("Mozilla/4.0 (compatible)");
    get.host.Assign("visitor.example:9000");  // names no variable: SERVER_NAME stays the host name
    // The body "x=1&y" has five characters, which is the CONTENT_LENGTH expected below.
    RequestInfo post = Post("/cgi-bin/env.py", "x=1&y", "application/x-www-form-urlencoded");
    post.userName.Assign("alice");
    struct Row {
        const char* name;
        RequestInfo request;
        std::string expected;
    } rows[] = {
        {"get with query",
         get,
         Block({"CONTENT_LENGTH=0", "SERVER_SOFTWARE=Kelvo", "SERVER_NAME=www.example.org",
                "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "SERVER_PROTOCOL=HTTP/1.0", "SERVER_PORT=8080",
                "REMOTE_ADDR=10.1.2.3", "QUERY_STRING=a=1&b=%20x+y", "User Agent=Mozilla/4.0 (compatible)",
                "SCRIPT_NAME=/cgi-bin/env.py"})},
        {"post with a user and no query",
         post,
         Block({"CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=5", "SERVER_SOFTWARE=Kelvo",
                "SERVER_NAME=www.example.org", "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST",
                "SERVER_PROTOCOL=HTTP/1.0", "SERVER_PORT=8080", "REMOTE_USER=alice", "AUTH_TYPE=Basic",
                "REMOTE_ADDR=10.1.2.3", "User Agent=", "SCRIPT_NAME=/cgi-bin/env.py"})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayResult result = Run(RunCgiScript, row.request, script);
        EXPECT_EQ(result.response.substr(0, result.response.find("\r\n\r\n") + 4),
                  "HTTP/1.0 200 OK\r\nContent-type: application/octet-stream\r\nServer: Kelvo\r\n\r\n");
        EXPECT_EQ(BodyOf(result.response), row.expected);
    }
}

TEST_F(CgiTest, StandardInputHoldsExactlyTheBodyAndIsRemovedAfterwards)
{
    // The listing runs while the script does, so it shows the work file that holds the body.
    // Programs are named by full path because the environment given to scripts has no PATH.
    std::string script = WriteScript("stdin.sh",
                                     "#!/bin/sh\n"
                                     "printf 'Content-type: text/plain\\n\\n'\n"
                                     "/bin/ls " + temp + "\n"
                                     "exec /bin/cat\n");
    // The length has to be given: the body contains a zero byte, and without the 7 the string
    // would end after "b".
    std::string body("a\r\nb\0c\xff", 7);
    GatewayResult result = Run(RunCgiScript, Post("/cgi-bin/stdin.sh", body, "application/octet-stream"), script);
    EXPECT_EQ(BodyOf(result.response), "CGIIN3.TXT\n" + body);
    EXPECT_TRUE(TempFiles().empty());

    // A GET has no body but still gets a work file, so the script reads an immediate end of input.
    result = Run(RunCgiScript, Get("/cgi-bin/stdin.sh?q"), script);
    EXPECT_EQ(BodyOf(result.response), "CGIIN3.TXT\n");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(CgiTest, QueryReachesTheScriptUnchangedAsOneArgument)
{
    // The script prints the number of its arguments and then each one in brackets. With no
    // arguments printf still runs its format once, which is why the empty query expects "0" and
    // "[]".
    std::string text = "#!/bin/sh\n"
                       "printf 'Content-type: text/plain\\n\\n%s\\n' \"$#\"\n"
                       "printf '[%s]' \"$@\"\n";
    std::string throughShebang = WriteScript("args.sh", text);
    std::string direct = WriteScript("args-direct.sh", text, 0755);
    // Holds blanks, quotes, backquotes, redirections and a trailing backslash, all of which a
    // shell would act on. "%20" has to arrive undecoded as well.
    std::string tricky = "a b;/bin/touch%20x|`id`$(id)'\"<in>out&*\\";
    struct Row {
        const char* name;
        std::string script;
        std::string uri;
        std::string expected;
    } rows[] = {
        {"through its interpreter", throughShebang, "/cgi-bin/args.sh?" + tricky, "1\n[" + tricky + "]"},
        {"run directly", direct, "/cgi-bin/args-direct.sh?" + tricky, "1\n[" + tricky + "]"},
        {"empty query adds no argument", throughShebang, "/cgi-bin/args.sh?", "0\n[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayResult result = Run(RunCgiScript, Get(row.uri), row.script);
        EXPECT_EQ(BodyOf(result.response), row.expected);
    }
    // A file of this name would mean that the touch command inside the query had been run.
    EXPECT_FALSE(test::FileExists(scripts + "x"));
}

TEST_F(CgiTest, HeadIsBuiltFromTheHeaderBlock)
{
    // Eleven lines go in with LF endings and ten are expected back with CR LF, because the head
    // keeps at most ten lines besides the ones it treats specially.
    std::string elevenLines;
    std::string tenLines;
    for (int i = 1; i <= 11; ++i) {
        std::string line = "X-Line-" + std::to_string(i) + ": " + std::to_string(i);
        elevenLines += line + "\n";
        if (i <= 10) tenLines += line + "\r\n";
    }
    // The status column is the code expected in the access log. It follows a Status line, or is
    // 302 for a Location alone; for a script that sends its own status line it stays 200, even
    // though the client sees 203. A port of 80 is left out of the absolute address.
    struct Row {
        const char* name;
        int port;
        std::string output;
        std::string expected;
        const char* status;
    } rows[] = {
        {"content type", 8080, "Content-type: text/html\n\n<p>hi</p>",
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nServer: Kelvo\r\n\r\n<p>hi</p>", "200"},
        {"status with CR LF", 8080, "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nServer: Kelvo\r\n\r\nnope", "404"},
        {"status without a blank", 8080, "Status:404 Not Found\n\n",
         "HTTP/1.0 404 Not Found\r\nServer: Kelvo\r\n\r\n", "404"},
        {"local location with port", 8080, "Location: /docs/a.html\n\n",
         "HTTP/1.0 302 MOVED\r\nLocation: http://www.example.org:8080/docs/a.html\r\nServer: Kelvo\r\n\r\n", "302"},
        {"local location on port 80", 80, "location:\t/docs/a.html\n\n",
         "HTTP/1.0 302 MOVED\r\nLocation: http://www.example.org/docs/a.html\r\nServer: Kelvo\r\n\r\n", "302"},
        {"absolute location as written", 8080, "Location:  http://elsewhere/x\n\n",
         "HTTP/1.0 302 MOVED\r\nLocation:  http://elsewhere/x\r\nServer: Kelvo\r\n\r\n", "302"},
        {"status wins over location", 8080, "Location: /a\nStatus: 301 Moved\n\n",
         "HTTP/1.0 301 Moved\r\nLocation: http://www.example.org:8080/a\r\nServer: Kelvo\r\n\r\n", "301"},
        {"later lines replace earlier", 8080, "Content-type: a/b\nContent-Type: c/d\n\nx",
         "HTTP/1.0 200 OK\r\nContent-Type: c/d\r\nServer: Kelvo\r\n\r\nx", "200"},
        {"ten of eleven other lines", 8080, elevenLines + "\nbody",
         "HTTP/1.0 200 OK\r\n" + tenLines + "Server: Kelvo\r\n\r\nbody", "200"},
        {"status line passes through", 8080, "HTTP/1.0 203 Fine\r\nContent-type: text/plain\r\n\r\nok",
         "HTTP/1.0 203 Fine\r\nContent-type: text/plain\r\n\r\nok", "200"},
        {"no end of the header block", 8080, "hello", "", "200"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The port decides whether the absolute location carries ":8080", so it is set again for
        // each row.
        Settings().portNumber = row.port;
        std::string script = ScriptWriting("head.sh", row.output);
        GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/head.sh?x=1"), script);
        EXPECT_EQ(result.response, row.expected);
        EXPECT_EQ(result.keepAlive, 0);
        std::string logLine = LastCommonLogLine();
        // The size in the log is that of the whole response, head included, not of the body alone.
        std::string logEnd = "\"GET /cgi-bin/head.sh?x=1\" " + std::string(row.status) + " " +
                             std::to_string(row.expected.size()) + "\r\n";
        // Compares only the end of the log line. The minimum keeps the subtraction from wrapping
        // when the line is shorter than the expected end, so the check fails with the line shown
        // and does not throw.
        EXPECT_EQ(logLine.substr(logLine.size() - std::min(logLine.size(), logEnd.size())), logEnd) << logLine;
    }
}

TEST_F(CgiTest, LocalLocationNamesTheHostTheClientAskedFor)
{
    Settings().portNumber = 8080;
    std::string script = ScriptWriting("moved.sh", "Location: /docs/a.html\n\n");
    RequestInfo request = Get("/cgi-bin/moved.sh?x=1");
    // The client's host brings its own port, so 18501 is expected and the configured 8080 is not
    // added.
    request.host.Assign("Kelvo.Example:18501");
    EXPECT_EQ(Run(RunCgiScript, request, script).response,
              "HTTP/1.0 302 MOVED\r\nLocation: http://Kelvo.Example:18501/docs/a.html\r\nServer: Kelvo\r\n\r\n");
    // In a URL the text before "@" is user information, not a host. Such a value is not used, and
    // the location falls back to the configured name and port.
    request.host.Assign("user@evil.example");
    EXPECT_EQ(Run(RunCgiScript, request, script).response,
              "HTTP/1.0 302 MOVED\r\nLocation: http://www.example.org:8080/docs/a.html\r\nServer: Kelvo\r\n\r\n");
}

TEST_F(CgiTest, NphScriptOutputPassesThroughUnchanged)
{
    // Both spellings are there because the "nph-" prefix counts in either letter case.
    struct Row {
        const char* name;
    } rows[] = {{"nph-count.sh"}, {"NPH-COUNT.SH"}};
    // The bare LF line ends make any rewriting visible: a head built by the gateway would have CR
    // LF and a Server line.
    std::string output = "HTTP/1.0 200 OK\nX-Raw: yes\n\nbody\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string script = ScriptWriting(row.name, output);
        GatewayResult result = Run(RunCgiScript, Get(std::string("/cgi-bin/") + row.name + "?a"), script);
        EXPECT_EQ(result.response, output);
        EXPECT_EQ(result.keepAlive, 0);
    }
    // Here "nph" is not at the start of the name, so the script is an ordinary one and its head is
    // built.
    std::string notNph = ScriptWriting("count-nph.sh", "X-Raw: yes\n\nbody\n");
    EXPECT_EQ(Run(RunCgiScript, Get("/cgi-bin/count-nph.sh?a"), notNph).response,
              "HTTP/1.0 200 OK\r\nX-Raw: yes\r\nServer: Kelvo\r\n\r\nbody\n");
}

TEST_F(CgiTest, OutputLargerThanThePipeArrivesWhole)
{
    // Writes 20000 records of 8 + 256 bytes, 5280000 in all, far more than a Linux pipe holds. It
    // can finish only if the gateway reads while the script is still running. Every byte value
    // occurs, so altered line ends or zero bytes would show.
    std::string script = WriteScript("big.py",
                                     "#!/usr/bin/python3\n"
                                     "import sys\n"
                                     "out = sys.stdout.buffer\n"
                                     "out.write(b'Content-type: application/octet-stream\\n\\n')\n"
                                     "for i in range(20000):\n"
                                     "    out.write(b'%07d:' % i + bytes(range(256)))\n");
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%07d:", i);
        expected += number;
        for (int b = 0; b < 256; ++b) expected += static_cast<char>(b);
    }
    GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/big.py?x"), script);
    std::string head = "HTTP/1.0 200 OK\r\nContent-type: application/octet-stream\r\nServer: Kelvo\r\n\r\n";
    ASSERT_EQ(result.response.size(), head.size() + expected.size());
    // Compared as a truth value so that a failure does not print megabytes of binary data; the
    // size was checked just before.
    EXPECT_TRUE(result.response == head + expected);
    std::string logLine = LastCommonLogLine();
    EXPECT_NE(logLine.find("\" 200 " + std::to_string(result.response.size()) + "\r\n"), std::string::npos);
}

TEST_F(CgiTest, HeaderLinesAreKeptWholeUpTo4096CharactersAndDroppedWholeBeyond)
{
    const std::string cookie = "Set-Cookie: id=" + std::string(4096 - 15, 'c');  // 4096 characters
    const std::string path = "/" + std::string(4096 - 11, 'p');                 // "Location: " + path: 4096
    // Each line has 5 + 1400 characters, so the ten of them take 14070 bytes once CR LF is added.
    // The head must have room for the sum and not just for one long line.
    std::string tenLines;
    std::string tenLinesSent;
    for (int i = 0; i < 10; ++i) {
        std::string line = "X-" + std::to_string(i) + ": " + std::string(1400, 'x');
        tenLines += line + "\n";
        tenLinesSent += line + "\r\n";
    }
    struct Row {
        const char* name;
        std::string output;
        std::string expected;
        // The number of "header line too long" reports expected. A dropped line has no other
        // effect: without its Location the response is a plain 200, not a 302.
        int dropped;
    } rows[] = {
        {"longest line kept", "Content-type: text/plain\n" + cookie + "\n\nbody",
         "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n" + cookie + "\r\nServer: Kelvo\r\n\r\nbody", 0},
        {"carriage returns do not count", cookie + "\r\n\r\nbody",
         "HTTP/1.0 200 OK\r\n" + cookie + "\r\nServer: Kelvo\r\n\r\nbody", 0},
        {"one character more is dropped whole", cookie + "c\nX-After: 1\n\nbody",
         "HTTP/1.0 200 OK\r\nX-After: 1\r\nServer: Kelvo\r\n\r\nbody", 1},
        {"longest status", "Status: 200 " + std::string(4096 - 12, 'v') + "\n\n",
         "HTTP/1.0 200 " + std::string(4096 - 12, 'v') + "\r\nServer: Kelvo\r\n\r\n", 0},
        {"longest local location made absolute", "Location: " + path + "\n\n",
         "HTTP/1.0 302 MOVED\r\nLocation: http://www.example.org:8080" + path + "\r\nServer: Kelvo\r\n\r\n", 0},
        {"long location dropped whole", "Location: " + path + "p\nContent-type: text/plain\n\n",
         "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\n", 1},
        {"ten long lines fit the head", tenLines + "\nbody",
         "HTTP/1.0 200 OK\r\n" + tenLinesSent + "Server: Kelvo\r\n\r\nbody", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reports are appended, so the file is removed to leave only those of this row.
        std::remove(root.File("ERROR.TXT").c_str());
        std::string script = ScriptWriting("long.sh", row.output);
        GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/long.sh?x"), script);
        EXPECT_TRUE(result.response == row.expected) << result.response.substr(0, 300);
        std::string diagnostics;
        for (int i = 0; i < row.dropped; ++i) diagnostics += "Error: CGI header line too long\r\n";
        EXPECT_EQ(Diagnostics(), diagnostics);
    }
}

TEST_F(CgiTest, ScriptsThatCannotRunGetTheirAnswers)
{
    test::MakeDirectory(scripts + "dir");
    std::string plain = WriteScript("plain.txt", "echo hello\n");
    std::string noInterpreter = WriteScript("gone.sh", "#!/nonexistent/sh\necho\n");
    // The literal is split because "E" is a hexadecimal digit and would otherwise be read as part
    // of the escape. The file starts like an ELF program and is executable but cannot be loaded.
    std::string notExecutable = WriteScript("binary", "\x7f" "ELFjunk", 0755);
    struct Row {
        const char* name;
        std::string path;
        std::string statusLine;
        const char* diagnostic;
    } rows[] = {
        {"missing", scripts + "missing.sh", "HTTP/1.0 404 Script not found\n", nullptr},
        {"directory", scripts + "dir", "HTTP/1.0 400 This resource does not support query\n", nullptr},
        {"no interpreter line", plain, "HTTP/1.0 501 Internal CGI Server Error\n", "Error: Failure to create CGI Process"},
        {"interpreter missing", noInterpreter, "HTTP/1.0 501 Internal CGI Server Error\n",
         "Error: Failure to create CGI Process"},
        {"not a program", notExecutable, "HTTP/1.0 501 Internal CGI Server Error\n",
         "Error: Failure to create CGI Process"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root.File("ERROR.TXT").c_str());
        GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/x?q"), row.path);
        // Only the start of the answer is compared, so the row does not depend on the rest of the
        // error page.
        EXPECT_EQ(result.response.substr(0, row.statusLine.size()), row.statusLine);
        EXPECT_EQ(result.keepAlive, 1);  // the error answer keeps what the client asked for
        // The missing script and the directory have no diagnostic text to look for; their rows
        // check only the answer, the keep-alive result and the temporary files.
        if (row.diagnostic != nullptr) {
            EXPECT_NE(Diagnostics().find(row.diagnostic), std::string::npos);
        }
        // The work file must be gone even when no script was started.
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(CgiTest, StdinFileThatCannotBeCreatedGets501)
{
    // A link planted at the work file's name is never followed.
    test::MakeSymbolicLink(root.File("target"), temp + "CGIIN3.TXT");
    std::string script = ScriptWriting("ok.sh", "Content-type: text/plain\n\nok");
    GatewayResult result = Run(RunCgiScript, Post("/cgi-bin/ok.sh", "secret", "text/plain"), script);
    EXPECT_EQ(result.response.rfind("HTTP/1.0 501 Internal CGI Server Error\n", 0), 0u);
    EXPECT_NE(Diagnostics().find("Error: Failure to create CGI Stdin file"), std::string::npos);
    // The target did not exist before, so creating the work file through the link would have made
    // it appear.
    EXPECT_FALSE(test::FileExists(root.File("target")));
}

// Two requests of one worker at once (a body still arriving while the
// worker answers another) never share a work file's number: the worker's
// own when it is free, else the lowest no worker has; each comes back once
// let go.
TEST_F(CgiTest, AWorkNumberIsTheWorkersOwnWhenFreeElseTheLowestNoWorkerHas)
{
    // With two workers, numbers 0 and 1 are their own, so the spare numbers start at 2.
    Settings().threadCount = 2;
    // Held in an optional so that reset can give the number back in the middle of the test.
    std::optional<WorkNumber> first(std::in_place, 1);
    EXPECT_EQ(first->value(), 1);
    std::optional<WorkNumber> second(std::in_place, 1);
    EXPECT_EQ(second->value(), 2);
    {
        // Number 1 is held by first and 2 by second, so the next spare is 3. Worker 0 is not
        // affected and gets its own 0. Both numbers are given back at the end of this block.
        WorkNumber third(1);
        EXPECT_EQ(third.value(), 3);
        WorkNumber otherWorker(0);
        EXPECT_EQ(otherWorker.value(), 0);
    }
    // Frees 1, so worker 1 gets its own number again at the next request, although second still
    // holds 2.
    first.reset();
    WorkNumber again(1);
    EXPECT_EQ(again.value(), 1);
    WorkNumber beside(1);
    // Both 1 and 2 are in use here, and 3 was given back by the block above.
    EXPECT_EQ(beside.value(), 3);
    // Number 2 becomes free while 1 and 3 are still held, so it is the lowest one left.
    second.reset();
    WorkNumber lowest(1);
    EXPECT_EQ(lowest.value(), 2);
}

TEST_F(CgiTest, SilentScriptIsStoppedAfterTheIdleLimit)
{
    // Far shorter than the 60 seconds the script sleeps, so the run can end early only through the
    // limit.
    SetCgiIdleLimitMs(300);
    std::string script = WriteScript("silent.sh",
                                     "#!/bin/sh\n"
                                     "printf 'Content-type: text/plain\\n\\npart'\n"
                                     "/bin/sleep 60 &\n"
                                     "echo $! > " + root.File("child.pid") + "\n"
                                     "exec /bin/sleep 60\n");
    GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/silent.sh?x"), script);
    // What was written before the silence is still delivered, with the head built from it.
    EXPECT_EQ(result.response, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\npart");
    EXPECT_EQ(result.keepAlive, 0);
    EXPECT_NE(Diagnostics().find("Error: CGI script timed out\r\n"), std::string::npos);
    // The script's own child went with it.
    int child = static_cast<int>(std::stol(ReadWholeFile(root.File("child.pid"))));
    EXPECT_TRUE(WaitUntil([&] {
        std::string stat = test::FileExists("/proc/" + std::to_string(child) + "/stat")
                               ? ReadWholeFile("/proc/" + std::to_string(child) + "/stat")
                               : "";
        // A killed process may stay listed as a zombie until it is collected, so state Z counts as
        // gone, just like a missing entry.
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_NE(LastCommonLogLine().find("\" 200 " + std::to_string(result.response.size()) + "\r\n"),
              std::string::npos);
}

TEST_F(CgiTest, ScriptThatKeepsWritingIsNotStopped)
{
    // The script writes 20 dots 0.1 seconds apart and so runs for about 2 seconds, longer than the
    // limit. It survives because the limit measures the silence between outputs, not the whole
    // run.
    SetCgiIdleLimitMs(1500);
    std::string script = WriteScript("slow.sh",
                                     "#!/bin/sh\n"
                                     "printf 'Content-type: text/plain\\n\\n'\n"
                                     "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
                                     "  printf .; /bin/sleep 0.1\n"
                                     "done\n");
    GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/slow.sh?x"), script);
    EXPECT_EQ(BodyOf(result.response), std::string(20, '.'));
    EXPECT_EQ(Diagnostics().find("timed out"), std::string::npos);
}

TEST_F(CgiTest, ClientThatGoesAwayDoesNotHoldTheWorker)
{
    // The idle limit is never reached: the script ends on its broken pipe.
    SetCgiIdleLimitMs(60000);
    std::string endless = WriteScript("endless.sh",
                                      "#!/bin/sh\n"
                                      "printf 'Content-type: text/plain\\n\\n'\n"
                                      "exec /usr/bin/yes\n");
    // Each row says what happens to the client's end of the connection. Setting the handle to
    // kInvalidSocket marks it as given up; the second row keeps the open socket in parked, so the
    // connection stays up with nobody reading.
    struct Row {
        const char* name;
        std::function<void(SocketHandle&)> client;
    } rows[] = {
        {"client closed", [](SocketHandle& client) {
             static_cast<void>(CloseSocket(client));
             client = kInvalidSocket;
         }},
        {"client stops reading", [this](SocketHandle& client) {
             // Never read; the gateway's sends time out.
             SetSocketWaitMs(200);
             parked = client;
             client = kInvalidSocket;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        parked = kInvalidSocket;
        GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/endless.sh?x"), endless, row.client);
        // The parked socket is closed only after the run; closing it earlier would turn this row
        // into the first one.
        if (parked != kInvalidSocket) static_cast<void>(CloseSocket(parked));
        EXPECT_EQ(result.keepAlive, 0);
        EXPECT_EQ(Diagnostics().find("timed out"), std::string::npos);
    }
}

TEST_F(CgiTest, EndlessHeaderBlockStillGetsAnAnswer)
{
    // Writes 100000 bytes of the same header line with no blank line among them, so the end of the
    // header block never comes.
    std::string script = WriteScript("headers.sh", "#!/bin/sh\nexec /usr/bin/yes X-Header: y | /usr/bin/head -c 100000\n");
    GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/headers.sh?x"), script);
    std::string tenLines;
    for (int i = 0; i < 10; ++i) tenLines += "X-Header: y\r\n";
    std::string head = "HTTP/1.0 200 OK\r\n" + tenLines + "Server: Kelvo\r\n\r\n";
    ASSERT_EQ(result.response.substr(0, head.size()), head);
    std::string body = result.response.substr(head.size());
    // After the ten kept lines the remaining output is passed on as the body. The bound allows for
    // less than two receive buffers being used up as header.
    EXPECT_GT(body.size(), 100000u - 2 * kReceiveBufferSize);
    // The body has the script's bare LF line ends, so a carriage return would mean that header
    // lines had been rewritten into it.
    EXPECT_EQ(body.find("\r"), std::string::npos);
}

TEST_F(CgiTest, StopRunningScriptsReleasesTheWorker)
{
    std::string marker = root.File("running");
    // The marker is created after the text is written, so once it exists the output is already on
    // its way. The script then sleeps, and only the stop ends it within the test.
    std::string script = WriteScript("wait.sh",
                                     "#!/bin/sh\n"
                                     "printf 'Content-type: text/plain\\n\\nstarted'\n"
                                     ": > " + marker + "\n"
                                     "exec /bin/sleep 60\n");
    std::atomic<bool> stopped{false};
    // Run blocks this thread until the script ends, so the stop has to come from another one. It
    // waits for the marker, because a stop before the script runs would have nothing to act on.
    std::thread stopper([&] {
        EXPECT_TRUE(WaitUntil([&] { return test::FileExists(marker); }));
        StopRunningScripts();
        stopped = true;
    });
    GatewayResult result = Run(RunCgiScript, Get("/cgi-bin/wait.sh?x"), script);
    // Joining first guarantees that the flag below is final and that the thread no longer uses the
    // local variables it refers to.
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(BodyOf(result.response), "started");
    // Shows that the script ended through the stop and not through the idle limit.
    EXPECT_EQ(Diagnostics().find("timed out"), std::string::npos);
}

TEST_F(CgiTest, PerlCgiModuleReadsAPostedForm)
{
    std::string script = WriteScript("form.pl", SourceScript("form.pl"));
    // "%26" and "%3D" must be decoded only after the form is split at "&" and "=", which gives
    // "a&b=c" as one value. "%0A" adds a newline to it, hence the two at the end of the expected
    // text.
    RequestInfo request =
        Post("/cgi-bin/form.pl", "name=J%C3%B6rg+M&note=a%26b%3Dc%0A", "application/x-www-form-urlencoded");
    GatewayResult result = Run(RunCgiScript, request, script);
    EXPECT_EQ(result.response,
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nServer: Kelvo\r\n\r\n"
              "method=POST\nname=J\xC3\xB6rg M\nnote=a&b=c\n\n");
}

TEST_F(CgiTest, PythonScriptReadsEnvironmentAndStandardInput)
{
    std::string script = WriteScript("echo.py", SourceScript("echo.py"));
    // A POST with a query uses both ways in: the body arrives on standard input, while "mode=full"
    // arrives as the query and as the only argument.
    RequestInfo post = Post("/cgi-bin/echo.py?mode=full", "first=1&second=two+words", "application/x-www-form-urlencoded");
    post.userAgent.Assign("curl/7.88");
    GatewayResult result = Run(RunCgiScript, post, script);
    std::string text = "method=POST\nscript=/cgi-bin/echo.py\nagent=curl/7.88\nargv=['mode=full']\n"
                       "form first=1\nform second=two words\nquery mode=full\n";
    // The script's own Content-Length passes through as an ordinary header line and counts the
    // body alone.
    EXPECT_EQ(result.response, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(text.size()) + "\r\nServer: Kelvo\r\n\r\n" + text);
}

}  // namespace
}  // namespace kelvo
