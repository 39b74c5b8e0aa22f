// What the real server says at start-up about its configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/server_harness.h"
#include "tests/e2e/startup_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

TEST_F(StartupTest, PortOutsideTheTcpRangeCannotBeBoundAndSaysSo)
{
    for (const char* number : {"0", "85536", "65536", "-80"}) {
        SCOPED_TRACE(number);
        TempDir work;
        ServerProcess server;
        hive->Set("HTTPD", "Port Number", number);
        server.Launch(hive->Text(), work.path());
        EXPECT_EQ(server.WaitForExit(), 1);
        const std::string cause = std::string("Error: port ") + number + ": not a port from 1 to 65535";
        EXPECT_EQ(ReadWholeFile(work.File("ERROR.TXT")), "Critical Error: Couldn't bind socket\r\n" + cause + "\r\n-\r\n");
        EXPECT_NE(server.Stderr().find("Kelvo will be shut down.\n" + cause + "\n"), std::string::npos)
            << server.Stderr();
    }
}

TEST_F(StartupTest, UnparsableHiveIsEachLoadsCauseWithItsFileAndLine)
{
    ServerProcess server;
    server.Launch("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\"Port Number\"=80\r\n", dir.path());
    EXPECT_EQ(server.WaitForExit(), 1);
    const std::string cause = "Error: " + dir.File("hklm.reg") + ":4: malformed value";
    EXPECT_EQ(ErrorText(), "Critical Error: Couldn't open HTTPD registry key\r\n" + cause + "\r\n"
                           "Critical Error: Couldn't open MIME registry key\r\n" + cause + "\r\n"
                           "Critical Error: Couldn't open Directory Map registry key\r\n" + cause + "\r\n"
                           "Critical Error: Couldn't open Users registry key\r\n" + cause + "\r\n"
                           "-\r\n");
    EXPECT_NE(server.Stderr().find("Critical Error: Couldn't open Users registry key\nKelvo will be shut down.\n" +
                                   cause + "\n"),
              std::string::npos)
        << server.Stderr();
}

}  // namespace
}  // namespace kelvo::test
