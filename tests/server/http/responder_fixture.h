#pragma once
// One connection over a socketpair, with the three activity logs and the
// diagnostic file in a fresh folder: what every responder test stands on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/sockets.h"
#include "store/profile.h"
#include "server/config/server_config.h"
#include "server/http/request.h"
#include "server/http/responses.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo::test {

class ResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder.emplace();
        ServerSettings& settings = Settings();
        settings = ServerSettings{};
        settings.errorMessagePath.Assign(folder->File("errors/"));
        settings.logPath.Assign(folder->path() + "/");
        settings.commonLogEnabled = 1;
        settings.countLogEnabled = 1;
        settings.countLogCountFiles = 1;
        settings.countLogCountKBytes = 1;
        settings.referenceLogEnabled = 1;
        SetDiagnosticFilePath(folder->File("ERROR.TXT").c_str());
        InitActivityLogs();

        ASSERT_EQ(CreateSocketPair(&serverEnd, &clientEnd), 0);
        context.socket = serverEnd;
        context.buffer = buffer;
        context.bufferSize = sizeof buffer;
        context.clientAddress = MakeIpv4Address("127.0.0.1");
        request.method.Assign("GET");
    }
    void TearDown() override
    {
        CloseActivityLogs();
        if (serverEnd != kInvalidSocket) static_cast<void>(CloseSocket(serverEnd));
        if (clientEnd != kInvalidSocket) static_cast<void>(CloseSocket(clientEnd));
        serverEnd = clientEnd = kInvalidSocket;
    }

    // Answers as the server does: keep-alive is decided from the request
    // first. kept: the connection stays open after the answer.
    template <typename Responder>
    void Respond(Responder&& responder)
    {
        context.keepAlive = WantsKeepAlive(request) ? 1 : 0;
        kept = responder() == kConnectionMayGoOn && context.keepAlive == 1;
    }

    // Everything the responder sent, once it is done.
    std::string Received()
    {
        // Closing this end lets the read below reach the end of the stream. Nothing more can be
        // sent afterwards, and TearDown skips the handle.
        static_cast<void>(CloseSocket(serverEnd));
        serverEnd = kInvalidSocket;
        return ReadUntilClosed(clientEnd);
    }
    std::string CommonLog() const { return ReadWholeFile(folder->File("HTTPD Common Log.txt")); }
    // The date text of the first common-log line.
    std::string LoggedDate() const
    {
        std::string log = CommonLog();
        std::size_t open = log.find('[');
        std::size_t close = log.find(']');
        if (open == std::string::npos || close == std::string::npos) return "";
        return log.substr(open + 1, close - open - 1);
    }
    // Takes the date from the log itself, so the comparison does not depend on the clock and does
    // not check the date.
    std::string ExpectedLogLine(const std::string& status, long long bytes) const
    {
        return "127.0.0.1 - - [" + LoggedDate() + "] \"" + std::string(request.method.view()) + " " +
               std::string(request.uri.view()) + "\" " + status + " " + std::to_string(bytes) + "\r\n";
    }
    std::string Profile(const char* file, const std::string& section, const std::string& key) const
    {
        char value[128];
        FlushActivityLogs();  // what the log writer's next round writes
        // The default text tells an absent key from an empty value.
        static_cast<void>(ReadProfileValue(folder->File(file).c_str(), section.c_str(), key.c_str(), "missing", value, sizeof value));
        return value;
    }

    std::optional<TempDir> folder;
    SocketHandle serverEnd = kInvalidSocket;
    SocketHandle clientEnd = kInvalidSocket;
    char buffer[kReceiveBufferSize];
    ConnectionContext context;
    bool kept = false;
    RequestInfo request;
};

}  // namespace kelvo::test
