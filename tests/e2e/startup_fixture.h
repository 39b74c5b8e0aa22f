#pragma once
// A server's start-up on a small site: one mapping of a folder with
// hello.txt, logs and temp folders of its own, and a free port.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/server_harness.h"
#include "tests/support/test_support.h"

namespace kelvo::test {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        MakeDirectory(dir.File("www"));
        MakeDirectory(dir.File("logs"));
        MakeDirectory(dir.File("temp"));
        WriteWholeFile(dir.File("www/hello.txt"), "hello\n");
        hive = std::make_unique<HiveBuilder>(port);
        hive->Set("Logs", "Log Path", dir.File("logs/"))
            .Set("HTTPD", "Temp Directory", dir.File("temp/"))
            .Mapping("/", dir.File("www"), false);
    }

    std::string ErrorText() { return ReadWholeFile(dir.File("ERROR.TXT")); }

    TempDir dir;
    int port = 0;
    std::unique_ptr<HiveBuilder> hive;
};

}  // namespace kelvo::test
