#pragma once
// What the gateway tests share: a configured server in a temporary folder,
// requests run through a gateway over a real socket pair, and the checks
// that nothing the scripts started is left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/owners.h"
#include "platform/sockets.h"
#include "server/config/server_config.h"
#include "server/gateways/cgi.h"
#include "server/http/request.h"
#include "server/http/socket_io.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {

using GatewayFunction = AnswerEnd (*)(ConnectionContext&, RequestInfo&, std::string_view, std::string_view,
                                      const char*, OwnedFile&);

struct GatewayResult {
    std::string response;  // every byte the client received
    int keepAlive = -1;    // 1 when the connection stays open after the gateway's answer
};

class GatewayTest : public ::testing::Test {
protected:
    static constexpr int kWorker = 3;

    void SetUp() override
    {
        scripts = root.path() + "/cgi-bin/";
        temp = root.path() + "/temp/";
        logs = root.path() + "/logs/";
        errors = root.path() + "/errors/";
        for (const std::string& dir : {scripts, temp, logs, errors}) test::MakeDirectory(dir);
        ServerSettings& settings = Settings();
        settings = ServerSettings{};
        settings.hostName.Assign("www.example.org");
        settings.portNumber = 8080;
        settings.tempDirectory.Assign(temp);
        settings.logPath.Assign(logs);
        settings.errorMessagePath.Assign(errors);
        settings.commonLogEnabled = 1;
        InitActivityLogs();
        SetDiagnosticFilePath(root.File("ERROR.TXT").c_str());
        SetCgiIdleLimitMs(kDefaultCgiIdleLimitMs);
        SetScriptPollPauseMs(kDefaultScriptPollPauseMs);
    }

    void TearDown() override
    {
        CloseActivityLogs();
        SetCgiIdleLimitMs(kDefaultCgiIdleLimitMs);
        SetSocketWaitMs(kDefaultSocketWaitMs);
        // Every script was reaped: nothing is left for anyone to collect.
        EXPECT_TRUE(test::NoChildProcessLeft());
    }

    // Writes a script into the script directory; mode 0644 runs it through
    // its "#!" line, 0755 directly.
    std::string WriteScript(const std::string& name, const std::string& text, unsigned mode = 0644)
    {
        std::string path = scripts + name;
        test::WriteWholeFile(path, text);
        test::SetFileMode(path, mode);
        return path;
    }

    static RequestInfo Get(const std::string& uri)
    {
        RequestInfo request;
        request.method.Assign("GET");
        request.uri.Assign(uri);
        request.protocol.Assign("HTTP/1.0");
        request.connection.Assign("Keep-Alive");
        return request;
    }

    static RequestInfo Post(const std::string& uri, const std::string& body, const std::string& contentType)
    {
        RequestInfo request = Get(uri);
        request.method.Assign("POST");
        request.contentType.Assign(contentType);
        request.contentLengthText.Assign(std::to_string(body.size()));
        request.contentLength = static_cast<std::uint32_t>(body.size());
        request.body.assign(body.begin(), body.end());
        return request;
    }

    static std::string_view PathOf(const RequestInfo& request)
    {
        std::string_view uri = request.uri;
        return uri.substr(0, uri.find('?'));
    }
    static std::string_view QueryOf(const RequestInfo& request)
    {
        std::string_view uri = request.uri;
        std::size_t mark = uri.find('?');
        return mark == std::string_view::npos ? std::string_view() : uri.substr(mark + 1);
    }

    // Runs the gateway on a worker-like thread; the client end is read until
    // the gateway has returned and the server end is closed. before(client)
    // runs first, for clients that misbehave.
    GatewayResult Run(GatewayFunction gateway, RequestInfo request, const std::string& localPath,
                      const std::function<void(SocketHandle&)>& before = {})
    {
        SocketHandle server = kInvalidSocket;
        SocketHandle client = kInvalidSocket;
        EXPECT_EQ(CreateSocketPair(&server, &client), 0);
        // As an accepted connection is.
        EXPECT_EQ(SetSocketNonBlocking(server), 0);
        if (before) before(client);
        std::vector<char> buffer(kReceiveBufferSize);
        ConnectionContext context;
        context.workerIndex = kWorker;
        context.buffer = buffer.data();
        context.bufferSize = static_cast<std::int32_t>(buffer.size());
        context.socket = server;
        context.clientAddress = test::MakeIpv4Address("10.1.2.3");
        // Decided from the request, as the server does before it answers.
        context.keepAlive = WantsKeepAlive(request) ? 1 : 0;
        GatewayResult result;
        // The script opened as the router opens it; what cannot be opened
        // is left to the gateway.
        OwnedFile script;
        static_cast<void>(OpenFileForReading(localPath.c_str(), script.Receive()));
        std::thread worker([&] {
            AnswerEnd end = gateway(context, request, PathOf(request), QueryOf(request), localPath.c_str(), script);
            result.keepAlive = context.keepAlive == 1 && end == kConnectionMayGoOn ? 1 : 0;
            static_cast<void>(CloseSocket(server));
        });
        if (client != kInvalidSocket) result.response = test::ReadUntilClosed(client, 20000);
        worker.join();
        if (client != kInvalidSocket) static_cast<void>(CloseSocket(client));
        return result;
    }

    std::string Diagnostics() const
    {
        return test::FileExists(root.File("ERROR.TXT")) ? test::ReadWholeFile(root.File("ERROR.TXT")) : "";
    }
    std::string LastCommonLogLine() const
    {
        std::string log = test::ReadWholeFile(logs + "HTTPD Common Log.txt");
        std::size_t end = log.rfind("\r\n");
        if (end == std::string::npos) return "";
        std::size_t start = log.rfind("\r\n", end - 1);
        return log.substr(start == std::string::npos ? 0 : start + 2, end + 2 - (start == std::string::npos ? 0 : start + 2));
    }
    // Names of the files left in the temp directory.
    std::vector<std::string> TempFiles() const
    {
        std::vector<std::string> names;
        DirectoryHandle directory = nullptr;
        if (OpenDirectory(temp.c_str(), &directory) != 0) return names;
        DirectoryEntry entry{};
        while (ReadDirectory(directory, &entry) == 0) {
            std::string name = entry.name;
            if (name != "." && name != "..") names.push_back(name);
        }
        CloseDirectory(directory);
        return names;
    }

    test::TempDir root;
    std::string scripts;
    std::string temp;
    std::string logs;
    std::string errors;
};

}  // namespace kelvo
