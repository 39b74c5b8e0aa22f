// A script may answer at once and finish its work in the background: what it
// leaves running outlives it, and never holds the worker.
#include <csignal>
#include <string>

#include "server/gateways/cgi.h"
#include "server/gateways/wincgi.h"
#include "tests/server/gateways/gateway_fixture.h"

namespace kelvo {
namespace {

using test::FileExists;
using test::ReadWholeFile;
using test::WaitUntil;
using test::WriteWholeFile;

// Running, not a zombie waiting for its parent.
bool IsRunning(int id)
{
    std::string statPath = "/proc/" + std::to_string(id) + "/stat";
    if (!FileExists(statPath)) return false;
    std::string stat = ReadWholeFile(statPath);
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class BackgroundWorkTest : public GatewayTest {
protected:
    // Starts a child that keeps the script's standard output, waits (a bounded
    // while) for the test's go and then says it finished; the script's own
    // answer follows.
    std::string Script(const std::string& name, const std::string& answer)
    {
        return WriteScript(name,
                           "#!/bin/sh\n"
                           "( i=0; while [ ! -e " + root.File("go") + " ] && [ $i -lt 3000 ]; do\n"
                           "    /bin/sleep 0.01; i=$((i+1)); done\n"
                           "  echo finished > " + root.File("done") + " ) &\n"
                           "echo $! > " + root.File("child.pid") + "\n" +
                               answer,
                           0755);
    }
};

TEST_F(BackgroundWorkTest, ChildOutlivesTheScriptAndTheAnswerDoesNotWaitForIt)
{
    struct Row {
        const char* name;
        GatewayFunction gateway;
        std::string answer;
        std::string response;
    } rows[] = {
        {"CGI", RunCgiScript, "printf 'Content-type: text/plain\\n\\nanswered'\n",
         "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\nanswered"},
        {"WinCGI", RunWinCgiScript, "printf 'HTTP/1.0 200 OK\\r\\n\\r\\nanswered' > " + temp + "W_OUT3\n",
         "HTTP/1.0 200 OK\r\n\r\nanswered"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root.File("go").c_str());
        std::remove(root.File("done").c_str());
        std::string script = Script("work.sh", row.answer);
        GatewayResult result = Run(row.gateway, Get("/cgi-bin/work.sh?x"), script);
        EXPECT_EQ(result.response, row.response);
        EXPECT_EQ(result.keepAlive, 0);
        // The answer came while the child still waited, and the child lives on.
        EXPECT_FALSE(FileExists(root.File("done")));
        int child = static_cast<int>(std::stol(ReadWholeFile(root.File("child.pid"))));
        EXPECT_TRUE(IsRunning(child));
        WriteWholeFile(root.File("go"), "");
        // The file may be seen created before it is written.
        EXPECT_TRUE(WaitUntil([&] {
            return FileExists(root.File("done")) && ReadWholeFile(root.File("done")) == "finished\n";
        }));
        EXPECT_EQ(Diagnostics().find("timed out"), std::string::npos);
    }
}

TEST_F(BackgroundWorkTest, StoppingAScriptStopsWhatItStarted)
{
    // Stopped by the idle limit (CGI), the program limit (WinCGI) or a
    // shutdown, the script takes its child with it.
    struct Row {
        const char* name;
        GatewayFunction gateway;
        bool shutdown;
    } rows[] = {
        {"CGI idle limit", RunCgiScript, false},
        {"WinCGI limit", RunWinCgiScript, false},
        {"CGI at shutdown", RunCgiScript, true},
        {"WinCGI at shutdown", RunWinCgiScript, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetCgiIdleLimitMs(row.shutdown ? 60000 : 300);
        SetWinCgiWaitMs(row.shutdown ? 60000 : 300);
        std::remove(root.File("child.pid").c_str());
        std::string script = Script("stuck.sh", "exec /bin/sleep 60\n");
        std::thread stopper;
        if (row.shutdown)
            stopper = std::thread([&] {
                EXPECT_TRUE(WaitUntil([&] { return FileExists(root.File("child.pid")); }));
                StopRunningScripts();
            });
        Run(row.gateway, Get("/cgi-bin/stuck.sh?x"), script);
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(WaitUntil([&] { return FileExists(root.File("child.pid")); }));
        int child = 0;
        EXPECT_TRUE(WaitUntil([&] {
            std::string text = ReadWholeFile(root.File("child.pid"));
            if (text.empty() || text.back() != '\n') return false;
            child = static_cast<int>(std::stol(text));
            return !IsRunning(child);
        }));
    }
    SetWinCgiWaitMs(kDefaultWinCgiWaitMs);
}

}  // namespace
}  // namespace kelvo
