/*
 * Runs the WinCGI gateway against real shell scripts and checks what the program was given, what
 * the client received and what stayed on disk. The gateway passes the program the path of a data
 * file, and the bytes the program writes to the output file become the answer. Work file names end
 * in the worker number, so kWorker = 3 gives W_CON3.TXT and W_OUT3, which scripts and expectations
 * spell out. Those files are gone once Run returns, so a script has to copy its evidence into the
 * root folder first. The failure tests compare the start of the answer and the text in ERROR.TXT.
 */
#include "server/gateways/wincgi.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "tests/server/gateways/gateway_fixture.h"

namespace kelvo {
namespace {

using test::FileExists;
using test::ReadWholeFile;
using test::WriteWholeFile;

// Puts back the two process-wide settings these tests change, the time zone and the WinCGI wait,
// so that one test cannot affect the next.
class WinCgiTest : public GatewayTest {
protected:
    void SetUp() override
    {
        GatewayTest::SetUp();
        const char* zone = std::getenv("TZ");
        hadZone = zone != nullptr;
        // Copied because the pointer from getenv may stop being valid once the test changes TZ.
        if (hadZone) savedZone = zone;
        SetWinCgiWaitMs(kDefaultWinCgiWaitMs);
    }
    void TearDown() override
    {
        test::SetTimeZone(hadZone ? savedZone.c_str() : nullptr);
        SetWinCgiWaitMs(kDefaultWinCgiWaitMs);
        GatewayTest::TearDown();
    }

    // A program that keeps copies of what it was given and writes output
    // (a file's bytes) into the output file.
    std::string RecordingScript(const std::string& output)
    {
        // The response goes through a file, not the script text, so it may hold NUL bytes, quotes
        // or nothing at all. The script records its argument count, the inherited mark and its
        // working directory in "seen", and fills W_OUT3 last. Mode 0755 is needed because the
        // gateway starts the program directly.
        WriteWholeFile(root.File("response"), output);
        return WriteScript("record.sh",
                           "#!/bin/sh\n"
                           "/bin/cp \"$1\" " + root.File("data.ini") + "\n"
                           "/bin/cp " + temp + "W_CON3.TXT " + root.File("content.txt") + "\n"
                           "printf '%s %s|%s' \"$#\" \"$KELVO_GATEWAY_MARK\" \"$(/bin/pwd)\" > " + root.File("seen") + "\n"
                           "/bin/cp " + root.File("response") + " " + temp + "W_OUT3\n",
                           0755);
    }

    // Tells an unset TZ from one set to an empty string, which savedZone alone could not.
    bool hadZone = false;
    std::string savedZone;
};

// Ends each line with CRLF, the last one too, so the result can be compared with a whole data file
// byte for byte.
std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

TEST_F(WinCgiTest, ProgramGetsTheDataFileContentFileAndServerEnvironment)
{
    std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\ndone";
    std::string script = RecordingScript(response);
    // Set in the test's own process before the gateway runs, so the script can see it only by
    // inheriting the server's environment.
    test::SetEnvironmentVariable("KELVO_GATEWAY_MARK", "inherited");
    std::string contentFile = temp + "W_CON3.TXT";

    RequestInfo get = Get("/cgi-bin/record.sh?a=1");
    RequestInfo post = Post("/cgi-bin/record.sh", "a=b&c", "application/x-www-form-urlencoded");
    post.referer.Assign("http://from.example/page");
    post.userAgent.Assign("Mozilla/4.0");
    // TZ counts hours west of Greenwich as positive: EST5EDT gives -5 * 3600 = -18000 and
    // CET-1CEST gives 3600. Both zones have summer time, yet the expected offsets are fixed, so
    // the data file must carry the standard offset whatever the date. The GET row also shows that
    // an empty User Agent keeps its line, while an empty Referer or Content Type has none.
    struct Row {
        const char* name;
        const char* zone;
        RequestInfo request;
        std::string data;
        std::string content;
    } rows[] = {
        {"get with a query", "EST5EDT", get,
         Lines({"[CGI]", "Request Protocol=HTTP/1.0", "Request Method=GET", "Executable Path=" + script,
                "Query String=a=1", "User Agent=", "Content Length=0", "Content File=" + contentFile,
                "Server Software=Kelvo", "Server Name=www.example.org", "Server Port=8080", "CGI Version=CGI/1.3 WIN",
                "Remote Address=10.1.2.3", "[System]", "Output File=" + temp + "W_OUT3",
                "Content File=" + contentFile, "GMT Offset=-18000", "Debug Mode=No"}),
         ""},
        {"post with a body", "CET-1CEST", post,
         Lines({"[CGI]", "Request Protocol=HTTP/1.0", "Request Method=POST", "Executable Path=" + script,
                "Referer=http://from.example/page", "User Agent=Mozilla/4.0",
                "Content Type=application/x-www-form-urlencoded", "Content Length=5", "Content File=" + contentFile,
                "Server Software=Kelvo", "Server Name=www.example.org", "Server Port=8080", "CGI Version=CGI/1.3 WIN",
                "Remote Address=10.1.2.3", "[System]", "Output File=" + temp + "W_OUT3",
                "Content File=" + contentFile, "GMT Offset=3600", "Debug Mode=No"}),
         "a=b&c"},
    };
    std::error_code error;
    const std::string cwd = std::filesystem::current_path(error).string();
    ASSERT_FALSE(error);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::SetTimeZone(row.zone);
        GatewayResult result = Run(RunWinCgiScript, row.request, script);
        EXPECT_EQ(result.response, response);
        // The request asks for Keep-Alive, but this output has no Content-Length, so closing the
        // connection is what tells the client where it ends.
        EXPECT_EQ(result.keepAlive, 0);
        EXPECT_EQ(ReadWholeFile(root.File("data.ini")), row.data);
        EXPECT_EQ(ReadWholeFile(root.File("content.txt")), row.content);
        // One argument, the inherited mark, and the server's own working directory.
        EXPECT_EQ(ReadWholeFile(root.File("seen")), std::string("1 inherited|") + cwd);
        EXPECT_TRUE(TempFiles().empty());
    }
    test::RemoveEnvironmentVariable("KELVO_GATEWAY_MARK");
    // A sent output writes no log entry.
    EXPECT_FALSE(FileExists(logs + "HTTPD Common Log.txt"));
}

TEST_F(WinCgiTest, OutputFileIsSentUnchanged)
{
    const char bytes[] = "HTTP/1.0 200 OK\nContent-Type: application/octet-stream\n\n\0\r\n\xff";
    // The explicit length keeps the NUL inside the data, where a plain C string would stop; the -
    // 1 drops only the terminator. The bare LF line ends must also arrive as they are.
    std::string binary(bytes, sizeof bytes - 1);
    std::string big = "HTTP/1.0 200 OK\r\n\r\n" + std::string(100000, 'z');
    struct Row {
        const char* name;
        std::string output;
    } rows[] = {{"binary", binary}, {"larger than the buffer", big}, {"empty", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string script = RecordingScript(row.output);
        GatewayResult result = Run(RunWinCgiScript, Get("/cgi-bin/record.sh?x"), script);
        // Compared inside EXPECT_TRUE so that a failure does not print 100,019 bytes. The empty
        // row expects the connection to close with nothing sent.
        EXPECT_TRUE(result.response == row.output);
        EXPECT_EQ(result.keepAlive, 0);
    }
}

TEST_F(WinCgiTest, ProgramRunningTooLongIsStopped)
{
    SetWinCgiWaitMs(300);
    // Leaves two processes running: the background sleep, and a second one that exec puts in place
    // of the shell under the same process id. Both sleep far longer than the 300 ms limit and the
    // 20 seconds Run reads for.
    std::string script = WriteScript("slow.sh", "#!/bin/sh\n/bin/sleep 60 &\nexec /bin/sleep 60\n", 0755);
    GatewayResult result = Run(RunWinCgiScript, Get("/cgi-bin/slow.sh?x"), script);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // answer begins with this status line.
    EXPECT_EQ(result.response.rfind("HTTP/1.0 501 WinCGI Script Timed Out\n", 0), 0u) << result.response;
    EXPECT_NE(Diagnostics().find("Error: WinCGI script timed out\r\n"), std::string::npos);
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(WinCgiTest, ProgramsThatCannotRunGetTheirAnswers)
{
    test::MakeDirectory(scripts + "dir");
    std::string plain = WriteScript("plain.txt", "not a program\n");
    // The program itself is started: an interpreter line does not stand in
    // for the right to execute it.
    std::string interpreted = WriteScript("script.sh", "#!/bin/sh\necho 'HTTP/1.0 200 OK' > \"$1\"\n");
    // The path selects the case, since the request is the same in each row. A null diagnostic
    // means that the log is not checked.
    struct Row {
        const char* name;
        std::string path;
        std::string statusLine;
        const char* diagnostic;
    } rows[] = {
        {"missing", scripts + "missing.sh", "HTTP/1.0 404 Script not found\n", nullptr},
        {"directory", scripts + "dir", "HTTP/1.0 400 This resource does not support query\n", nullptr},
        {"not startable", plain, "HTTP/1.0 501 Internal WinCGI Server Error\n",
         "Error: Failure to create WinCGI Process"},
        {"not executable, with an interpreter line", interpreted, "HTTP/1.0 501 Internal WinCGI Server Error\n",
         "Error: Failure to create WinCGI Process"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The last two rows expect the same message, so without this the fourth could pass on text
        // left by the third.
        std::remove(root.File("ERROR.TXT").c_str());
        GatewayResult result = Run(RunWinCgiScript, Get("/cgi-bin/x?q"), row.path);
        EXPECT_EQ(result.response.substr(0, row.statusLine.size()), row.statusLine);
        if (row.diagnostic != nullptr) {
            EXPECT_NE(Diagnostics().find(row.diagnostic), std::string::npos);
        }
        EXPECT_TRUE(TempFiles().empty());
    }
}

TEST_F(WinCgiTest, WorkFileNeverFollowsALink)
{
    struct Row {
        const char* file;
        const char* diagnostic;
    } rows[] = {
        {"W_CON3.TXT", "Error: Failure to create WinCGI Content file"},
        {"W_DAT3.INI", "Error: Failure to create WinCGI Data file"},
        {"W_OUT3", "Error: Failure to create WinCGI Output file"},
    };
    std::string script = RecordingScript("HTTP/1.0 200 OK\r\n\r\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::string link = temp + row.file;
        // The link's target does not exist, so a gateway that opened the work file through the
        // link would create it, and the check on "target" below would notice.
        ASSERT_TRUE(test::MakeSymbolicLink(root.File("target"), link));
        GatewayResult result = Run(RunWinCgiScript, Post("/cgi-bin/record.sh", "secret", "text/plain"), script);
        EXPECT_EQ(result.response.rfind("HTTP/1.0 501 Internal WinCGI Server Error\n", 0), 0u);
        EXPECT_NE(Diagnostics().find(row.diagnostic), std::string::npos);
        EXPECT_FALSE(FileExists(root.File("target")));
        // Removes the link itself, so that just one work file name is blocked in each pass.
        // ERROR.TXT may keep growing here because the three messages differ.
        std::remove(link.c_str());
    }
}

// A temp folder so long that a work file's name would be cut: a cut name
// could be another file's, so nothing is created there, and the answer says
// the file could not be.
TEST_F(WinCgiTest, AWorkFileWhoseNameWouldBeCutIsNeverCreated)
{
    // The folder fits its setting; the names of its work files do not.
    std::string longTemp = root.path() + "/";
    // Brings the folder, with its closing slash, to kMaxPath - 4 characters. Adding the 10
    // characters of W_CON3.TXT makes kMaxPath + 6, which is too long. The root path must be
    // shorter than kMaxPath - 5, or the unsigned subtraction wraps round.
    longTemp += std::string(kMaxPath - 5 - longTemp.size(), 't') + "/";
    test::MakeDirectory(longTemp);
    ASSERT_TRUE(Settings().tempDirectory.Assign(longTemp));
    struct Row {
        const char* name;
        GatewayFunction gateway;
        const char* statusLine;
        const char* diagnostic;
    } rows[] = {
        {"CGI", RunCgiScript, "HTTP/1.0 501 Internal CGI Server Error\n", "Error: Failure to create CGI Stdin file"},
        {"WinCGI", RunWinCgiScript, "HTTP/1.0 501 Internal WinCGI Server Error\n",
         "Error: Failure to create WinCGI Content file"},
    };
    // This script still names the fixture's usual temp folder, which does not matter: the shell
    // carries on after a failed copy, so "seen" would appear if the program ran at all.
    std::string script = RecordingScript("HTTP/1.0 200 OK\r\n\r\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root.File("ERROR.TXT").c_str());
        GatewayResult result = Run(row.gateway, Post("/cgi-bin/record.sh", "secret", "text/plain"), script);
        EXPECT_EQ(result.response.rfind(row.statusLine, 0), 0u) << result.response;
        EXPECT_NE(Diagnostics().find(row.diagnostic), std::string::npos) << Diagnostics();
        // Looks for any entry, not for a known name, so a file created under a cut name is caught
        // too.
        EXPECT_TRUE(std::filesystem::is_empty(longTemp));
        EXPECT_FALSE(FileExists(root.File("seen")));  // nothing ran
    }
}

TEST_F(WinCgiTest, IsapiRequestIsAnsweredNotImplemented)
{
    // The file exists and can be read, so the 501 does not come from a missing script.
    std::string script = WriteScript("ext.dll", "binary");
    GatewayResult result = Run(RunIsapiScript, Get("/scripts/ext.dll?x"), script);
    EXPECT_EQ(result.response.rfind("HTTP/1.0 501 Not Implemented\n", 0), 0u) << result.response;
}

}  // namespace
}  // namespace kelvo
