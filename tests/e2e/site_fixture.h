#pragma once
// The site the end-to-end tests serve, in a temporary folder on a free port:
// www/ with hello.txt, logs/ and temp/, and a hive mapping / to www/. Most
// tests add scripts: cgi/ mapped as /cgi-bin/ for CGI, with the common log
// on. Each test's fixture adds what it needs before its server starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/server_harness.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {

class SiteTest : public ::testing::Test {
protected:
    // hello: what www/hello.txt holds; listed: whether / lists its folders.
    void BuildSite(const std::string& hello, bool listed = false)
    {
        port = FreePort();
        MakeDirectory(dir.File("www"));
        MakeDirectory(dir.File("logs"));
        MakeDirectory(dir.File("temp"));
        WriteWholeFile(dir.File("www/hello.txt"), hello);
        hive = std::make_unique<HiveBuilder>(port);
        hive->Set("Logs", "Log Path", dir.File("logs/"))
            .Set("HTTPD", "Temp Directory", dir.File("temp/"))
            .Mapping("/", dir.File("www"), listed);
    }
    // BuildSite with hello.txt saying "hello, world", and CGI scripts.
    void BuildScriptedSite(bool listed = false)
    {
        BuildSite("hello, world\n", listed);
        MakeDirectory(dir.File("cgi"));
        hive->Set("Logs\\HTTPD Common", "Enabled", "1").Mapping("/cgi-bin/", dir.File("cgi"), false, "CGI");
    }

    // A file of the site at name (below its folder) with text, as a script's
    // text names its interpreter.
    void WriteScript(const std::string& name, const std::string& text, unsigned mode = 0755)
    {
        WriteWholeFile(dir.File(name), text);
        SetFileMode(dir.File(name), mode);
    }
    // A shell script in cgi/.
    void WriteCgiScript(const std::string& name, const std::string& body)
    {
        WriteScript("cgi/" + name, "#!/bin/sh\n" + body);
    }

    int SignalAndWait(int signal, int timeoutMs)
    {
        SendSignal(server.pid(), signal);
        return server.WaitForExit(timeoutMs);
    }

    std::string CommonLog() { return ReadWholeFile(dir.File("logs/HTTPD Common Log.txt")); }
    std::string ErrorText() { return ReadWholeFile(dir.File("ERROR.TXT")); }

    TempDir dir;
    int port = 0;
    std::unique_ptr<HiveBuilder> hive;
    ServerProcess server;
};

}  // namespace kelvo::test
