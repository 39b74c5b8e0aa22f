// The CGI gateway on Windows, run in this process over a socket pair, with
// the command-interpreter probe's answer stood in for: what the server does
// on each answer, whatever this system's cmd.exe would say.
#include "platform/owners.h"
#include "server/gateways/cgi.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "server/config/server_config.h"
#include "server/diagnostics/diagnostics.h"
#include "server/http/request.h"
#include "server/logs/activity_logs.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

class CgiWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripts_ = Windows(root_.File("cgi-bin"));
        const std::string temp = Windows(root_.File("temp")) + "\\";
        for (const std::string& folder : {scripts_, temp, root_.File("logs")}) test::MakeDirectory(folder);
        ServerSettings& settings = Settings();
        settings = ServerSettings{};
        settings.hostName.Assign("www.example.org");
        settings.portNumber = 8080;
        settings.tempDirectory.Assign(temp);
        settings.logPath.Assign(Windows(root_.File("logs")) + "\\");
        InitActivityLogs();
        SetDiagnosticFilePath(root_.File("ERROR.TXT").c_str());
    }

    void TearDown() override
    {
        CloseActivityLogs();
        SetBatchPercentVerdict(kBatchPercentUnproven);
    }

    static std::string Windows(std::string path)
    {
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }

    // Every byte the client gets for a GET of uri, answered by the gateway.
    std::string Run(const std::string& uri, const std::string& localPath)
    {
        RequestInfo request;
        request.method.Assign("GET");
        request.uri.Assign(uri);
        request.protocol.Assign("HTTP/1.0");
        SocketHandle server = kInvalidSocket;
        SocketHandle client = kInvalidSocket;
        EXPECT_EQ(CreateSocketPair(&server, &client), 0);
        EXPECT_EQ(SetSocketNonBlocking(server), 0);
        std::vector<char> buffer(kReceiveBufferSize);
        ConnectionContext context;
        context.buffer = buffer.data();
        context.bufferSize = static_cast<std::int32_t>(buffer.size());
        context.socket = server;
        std::string_view whole = request.uri.view();
        std::string path(whole.substr(0, whole.find('?')));
        std::string query(whole.substr(whole.find('?') + 1));
        // The script opened as the router opens it.
        OwnedFile script;
        static_cast<void>(OpenFileForReading(localPath.c_str(), script.Receive()));
        std::thread worker([&] {
            static_cast<void>(RunCgiScript(context, request, path, query, localPath.c_str(), script));
            static_cast<void>(CloseSocket(server));
        });
        std::string answer = test::ReadUntilClosed(static_cast<int>(client), 20000);
        worker.join();
        static_cast<void>(CloseSocket(client));
        return answer;
    }

    std::string Diagnostics() const
    {
        return test::FileExists(root_.File("ERROR.TXT")) ? test::ReadWholeFile(root_.File("ERROR.TXT")) : "";
    }

    test::TempDir root_;
    std::string scripts_;
};

// Where the escape holds, a query holding "%" goes to the batch file as
// every other query does; where it does not, it is refused with one line
// saying why. Neither answer asks this system's cmd.exe again.
TEST_F(CgiWin32, BatchFileQueryHoldingPercentFollowsTheProbesAnswer)
{
    const std::string script = scripts_ + "\\query.bat";
    test::WriteWholeFile(script,
                         "@echo off\r\necho Content-Type: text/plain\r\necho.\r\nset QUERY_STRING\r\n");
    struct Row {
        const char* name;
        BatchPercentVerdict verdict;
        std::string answer;
        std::string diagnostics;
    };
    const Row rows[] = {
        {"the escape holds", kBatchPercentKept,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nServer: Kelvo\r\n\r\nQUERY_STRING=a%20b%OS%\r\n", ""},
        {"the interpreter expands it", kBatchPercentExpanded, "HTTP/1.0 400 Bad Request\n",
         "Error: Query with % refused for a batch file: the command interpreter expands it\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(root_.File("ERROR.TXT").c_str());
        SetBatchPercentVerdict(row.verdict);
        std::string answer = Run("/cgi-bin/query.bat?a%20b%OS%", script);
        EXPECT_EQ(answer.substr(0, row.answer.size()), row.answer) << answer;
        EXPECT_EQ(Diagnostics(), row.diagnostics);
        // The probe's batch file was never written.
        EXPECT_FALSE(test::FileExists(Settings().tempDirectory.view().data() + std::string("PERCENT.BAT")));
    }
}

}  // namespace
}  // namespace kelvo
