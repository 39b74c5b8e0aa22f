// The common log on Windows, where the system's change notification tells
// the log that its folder changed: a renamed log is followed, a removed one
// made again, and no line is lost or split.
#include <gtest/gtest.h>

#include <string>

#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "tests/support/test_support.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::WaitUntil;

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

class CommonLogWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings() = ServerSettings{};
        Settings().logPath.Assign(dir.path() + "\\");
        Settings().commonLogEnabled = 1;
        InitActivityLogs();
    }
    void TearDown() override
    {
        CloseActivityLogs();
        Settings() = ServerSettings{};
    }

    std::string Path(const char* name) const { return dir.path() + "\\" + name; }
    std::string Log() const { return ReadWholeFile(Path("HTTPD Common Log.txt")); }
    // Writes the line of request number i and returns it.
    std::string Write(int i)
    {
        const std::string uri = "/" + std::to_string(i);
        Ipv4SocketAddress client{};
        client.family = AF_INET;
        client.address = htonl(0x0A000001);  // 10.0.0.1
        WriteCommonLogEntry({client, nullptr, kDate, "GET", uri.c_str(), "200", i});
        return std::string("10.0.0.1 - - [") + kDate + "] \"GET " + uri + "\" 200 " + std::to_string(i) + "\r\n";
    }

    test::TempDir dir;
};

TEST_F(CommonLogWin32, ARenamedLogIsFollowedToANewFileAtItsName)
{
    std::string all = Write(0);
    ASSERT_TRUE(MoveFileA(Path("HTTPD Common Log.txt").c_str(), Path("rotated.txt").c_str()));
    // Lines reach the renamed file until the notice is taken in, then a new
    // file at the log's name; none is lost or split between them.
    int next = 1;
    std::string last;
    EXPECT_TRUE(WaitUntil([&] {
        last = Write(next++);
        all += last;
        return !Log().empty();
    }));
    EXPECT_EQ(Log(), last);
    EXPECT_EQ(ReadWholeFile(Path("rotated.txt")) + Log(), all);
}

TEST_F(CommonLogWin32, ARemovedLogIsMadeAgainWithTheLinesAfterTheRemoval)
{
    Write(0);
    FlushActivityLogs();  // the watch's next look: the line is in a file with a name
    ASSERT_TRUE(DeleteFileA(Path("HTTPD Common Log.txt").c_str()));
    if (GetFileAttributesA(Path("HTTPD Common Log.txt").c_str()) != INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "a file deleted while open keeps its name here until it is closed, so the log it is "
                        "cannot be told removed";
    const std::string line = Write(1);
    EXPECT_TRUE(WaitUntil([&] { return Log() == line; })) << Log();
    FlushActivityLogs();
    EXPECT_EQ(Log(), line);
}

}  // namespace
}  // namespace kelvo
