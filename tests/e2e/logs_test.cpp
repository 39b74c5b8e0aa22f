#include <gtest/gtest.h>


#include <memory>
#include <string>

#include "tests/e2e/server_harness.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

constexpr const char* kHello = "GET /hello.txt HTTP/1.0\r\n\r\n";
// Has "=" and brackets in the query and "=" in the referrer, the characters that also delimit keys
// and sections in the log files.
constexpr const char* kQuery = "GET /cgi-bin/q.sh?x=1&ids[]=2 HTTP/1.0\r\nReferer: http://ref.example/?a=b\r\n\r\n";

// The count of key within the text, "-1" when the key is not there.
std::string CountOf(const std::string& log, const std::string& key)
{
    // The leading line feed ties the key to the start of a line, and one is put before the log too
    // so that its first line can match. That shifts positions by one, hence the -1 below: in
    // "/hello.txt=1002 x" the match is at 0, wanted has 12 characters, and the number starts at 11
    // and ends before the space.
    std::string wanted = "\n" + key + "=";
    std::size_t at = ("\n" + log).find(wanted);
    if (at == std::string::npos) return "-1";
    std::size_t start = at + wanted.size() - 1;
    return log.substr(start, log.find_first_of(" \r", start) - start);
}

class LogsTest : public SiteTest {
protected:
    void SetUp() override
    {
        BuildScriptedSite();
        WriteCgiScript("q.sh", "printf 'Content-type: text/plain\\r\\n\\r\\nq\\n'\n");
        hive->Set("Logs\\HTTPD Count", "Enabled", "1").Set("Logs\\HTTPD Reference", "Enabled", "1");
    }

    // A failed assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void Request(const char* request, int times)
    {
        for (int i = 0; i < times; ++i) ASSERT_EQ(Exchange(port, request).rfind("HTTP/1.0 200 OK", 0), 0u) << i;
    }

    std::string CountLog() { return ReadWholeFile(dir.File("logs/HTTPD Count Log.txt")); }
    std::string ReferenceLog() { return ReadWholeFile(dir.File("logs/HTTPD Reference Log.txt")); }
};

TEST_F(LogsTest, CountsReachTheFilesWithinASecondAndAreExactAtStop)
{
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    ASSERT_NO_FATAL_FAILURE(Request(kHello, 20));
    ASSERT_NO_FATAL_FAILURE(Request(kQuery, 3));
    EXPECT_TRUE(WaitUntil([&] { return CountOf(CountLog(), "FilesSentOK") == "23"; })) << CountLog();
    EXPECT_EQ(CountOf(CountLog(), "/hello.txt"), "20");
    // Keys holding "=" are found again; sections holding "]" too.
    EXPECT_EQ(CountOf(CountLog(), "/cgi-bin/q.sh?x%3D1&ids[]%3D2"), "3") << CountLog();
    // The section name keeps its "=" as it is, while in the key it becomes %3D. The space after
    // the 3 keeps 30 or more from matching.
    EXPECT_TRUE(WaitUntil([&] { return ReferenceLog().find("[/cgi-bin/q.sh?x=1&ids[]=2]\r\nhttp://ref.example/?a%3Db=3 ") !=
                                       std::string::npos; }))
        << ReferenceLog();

    // Counted just before the stop: the shutdown writes them.
    ASSERT_NO_FATAL_FAILURE(Request(kHello, 7));
    EXPECT_EQ(server.Stop(), 0);
    std::string counts = CountLog();
    // 20 before and 7 after the first check; with the 3 script requests that makes 30 files sent.
    EXPECT_EQ(CountOf(counts, "/hello.txt"), "27") << counts;
    EXPECT_EQ(CountOf(counts, "FilesSentOK"), "30") << counts;
    // One for each of the 30 answers, small as they are.
    EXPECT_EQ(CountOf(counts, "KBytesSent"), "30") << counts;
    EXPECT_EQ(CountOf(counts, "Connects"), "31") << counts;  // and the probe that waited for the port
    EXPECT_EQ(ReferenceLog().rfind("[/hello.txt]\r\nDirect=27 ", 0), 0u) << ReferenceLog();
}

TEST_F(LogsTest, AnAdministratorsResetIsKeptAndADeletedLogComesBack)
{
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    ASSERT_NO_FATAL_FAILURE(Request(kHello, 3));
    // The first three must be on disk before the file is replaced, or they would be added to the
    // number set by hand.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(CountLog(), "/hello.txt") == "3"; })) << CountLog();

    WriteWholeFile(dir.File("logs/HTTPD Count Log.txt"), "[Commands]\r\n/hello.txt=1000 reset by hand\r\n");
    ASSERT_NO_FATAL_FAILURE(Request(kHello, 2));
    // The 1000 set by hand plus the 2 new requests, not a total kept in memory, which would give
    // 5.
    EXPECT_TRUE(WaitUntil([&] { return CountOf(CountLog(), "/hello.txt") == "1002"; })) << CountLog();
    EXPECT_EQ(CountLog().rfind("[Commands]\r\n/hello.txt=1002 ", 0), 0u) << CountLog();
    // The edited file has no such key, so it starts again from nothing.
    EXPECT_EQ(CountOf(CountLog(), "FilesSentOK"), "2") << CountLog();

    // Removed once the writer is done with it: it writes the reference log
    // after the count log, and a removal landing inside its write would be
    // undone by the rename.
    ASSERT_TRUE(WaitUntil([&] { return ReferenceLog().rfind("[/hello.txt]\r\nDirect=5 ", 0) == 0; }))
        << ReferenceLog();
    ASSERT_EQ(std::remove(dir.File("logs/HTTPD Reference Log.txt").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(Request(kHello, 1));
    // Only the request made since the removal counts; 6 would mean the old total had survived.
    EXPECT_TRUE(WaitUntil([&] { return ReferenceLog().rfind("[/hello.txt]\r\nDirect=1 ", 0) == 0; }))
        << ReferenceLog();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(CountOf(CountLog(), "/hello.txt"), "1003");
}

TEST_F(LogsTest, TemporariesAKilledServerLeftAreRemovedAtStartUp)
{
    // Both leftovers carry a log's full name plus a dot and six characters. The third file has the
    // same kind of ending on another name and must stay.
    WriteWholeFile(dir.File("logs/HTTPD Count Log.txt.Ab12Cd"), "[Totals]\r\n");
    WriteWholeFile(dir.File("logs/HTTPD Reference Log.txt.000000"), "[/]\r\n");
    WriteWholeFile(dir.File("logs/keep.txt.Ab12Cd"), "x");
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr();
    // Checked without polling, so the removal has to be finished by the time Start returns.
    EXPECT_FALSE(FileExists(dir.File("logs/HTTPD Count Log.txt.Ab12Cd")));
    EXPECT_FALSE(FileExists(dir.File("logs/HTTPD Reference Log.txt.000000")));
    EXPECT_TRUE(FileExists(dir.File("logs/keep.txt.Ab12Cd")));
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvo::test
