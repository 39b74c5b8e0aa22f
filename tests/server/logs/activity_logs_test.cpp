/*
 * Checks the server's common, count and reference logs by making entries and comparing the files
 * byte for byte. The fixture fills the process-wide settings, InitActivityLogs copies them, and
 * tests then make entries from one or more threads. A common log line can be read back at once,
 * whereas counts gather in memory until a round of the log writer adds them to their files, so
 * those are normally read after a flush. Other tests move, remove or edit files under the open
 * logs, limit the file size or start among leftovers. Closing writes the counts still held.
 */
#include "server/logs/activity_logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/config/server_config.h"
#include "server/logs/thread_counts.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::FileExists;
using test::ReadWholeFile;
using test::WaitUntil;
using test::TempDir;
using test::WriteWholeFile;

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kLaterDate = "Mon, 07 Nov 1994 10:00:00 GMT";
constexpr const char* kLatestDate = "Tue, 08 Nov 1994 12:00:00 GMT";
constexpr int kThreads = 8;
constexpr int kEntriesPerThread = 200;
// Lines each writer writes before a change to the log, and at least after it.
constexpr int kLinesBeforeChange = 100;
constexpr int kLinesAfterChange = 200;

Ipv4SocketAddress AddressOf(const char* dotted)
{
    return test::MakeIpv4Address(dotted, 40000);
}

// What the system's resolver names the address, or its dotted form.
std::string ResolvedName(const char* dotted)
{
    std::string name = test::ResolverNameOf(dotted);
    return name.empty() ? dotted : name;
}

// Text that ends with a line end gives no empty last entry: two complete lines give two entries. A
// tail without its line end is kept as an entry, so a torn write changes the number of lines or
// their contents.
std::vector<std::string> SplitCrLfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // an unterminated piece shows up as a failure
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const std::string& name : test::ListDirectory(folder))
        if (name[0] != '.') names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// The settings are shared by the whole process, so each test begins and ends with default ones.
// Settings changed in a test have to be in place before Start, which is where the logs take them
// over.
class ActivityLogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings() = ServerSettings{};
        Settings().logPath.Assign(dir.path() + "/");
    }
    void TearDown() override
    {
        // The logs are closed before the settings are reset and before the fixture's directory
        // goes away, since the log writer may still have counts to put into it.
        CloseActivityLogs();
        Settings() = ServerSettings{};
    }

    // In Start(0, 0, 1, 1, 0, 1, 0) the flags read: no common log, no address conversion, count
    // log on with files, without connects, with KBytes, no reference log. A test that starts a
    // second time closes the logs first.
    void Start(std::int32_t common, std::int32_t convertIp, std::int32_t count, std::int32_t countFiles,
               std::int32_t countConnects, std::int32_t countKBytes, std::int32_t reference)
    {
        ServerSettings& settings = Settings();
        settings.commonLogEnabled = common;
        settings.commonLogConvertIp = convertIp;
        settings.countLogEnabled = count;
        settings.countLogCountFiles = countFiles;
        settings.countLogCountConnects = countConnects;
        settings.countLogCountKBytes = countKBytes;
        settings.referenceLogEnabled = reference;
        InitActivityLogs();
    }

    // A log directory of 238 characters: the common (20) and count (19) logs
    // fit in 259 characters, the reference log (23) does not.
    void UseLogDirectoryOf238Characters(std::string* inner)
    {
        std::string logPath = dir.path() + "/";
        // The filler directory makes up the missing length: a path of 20 characters gets 217
        // letters and a slash. Staying below 200 leaves at least 38 letters for its name. The file
        // names then end at 258, 257 and 261 characters, so the reference log alone is past the
        // limit of 259.
        ASSERT_LT(logPath.size(), 200u);
        *inner = logPath + std::string(238 - logPath.size() - 1, 'd') + "/";
        ASSERT_EQ(inner->size(), 238u);
        test::MakeDirectory(*inner);
        Settings().logPath.Assign(*inner);
    }

    // Needs no flush: a common log line is in its file when WriteCommonLogEntry returns, unlike
    // the counts.
    std::string CommonLog() const { return ReadWholeFile(dir.File("HTTPD Common Log.txt")); }
    // The count log as it is on disk now.
    std::string CountLogOnDisk() const { return ReadWholeFile(dir.File("HTTPD Count Log.txt")); }
    // The count and reference logs as the log writer's next round leaves them.
    std::string CountLog() const
    {
        FlushActivityLogs();
        return ReadWholeFile(dir.File("HTTPD Count Log.txt"));
    }
    std::string ReferenceLog() const
    {
        FlushActivityLogs();
        return ReadWholeFile(dir.File("HTTPD Reference Log.txt"));
    }

    TempDir dir;
};

// The fields of a line are separated by spaces, so blanks in the user name become "_", while a
// null or empty name becomes "-". The size is written as given, even -1.
TEST_F(ActivityLogs, CommonLogLineIsExact)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    Ipv4SocketAddress client = AddressOf("192.0.2.7");
    WriteCommonLogEntry({client, "John Doe\t", kDate, "GET", "/docs/index.html?q=1&r=2", "200", 1234});
    WriteCommonLogEntry({client, nullptr, kDate, "HEAD", "/", "304", 0});
    WriteCommonLogEntry({client, "", kDate, "POST", "/cgi-bin/x", "500", -1});
    EXPECT_EQ(CommonLog(),
              "192.0.2.7 - John_Doe_ [Sun, 06 Nov 1994 08:49:37 GMT] \"GET /docs/index.html?q=1&r=2\" 200 1234\r\n"
              "192.0.2.7 - - [Sun, 06 Nov 1994 08:49:37 GMT] \"HEAD /\" 304 0\r\n"
              "192.0.2.7 - - [Sun, 06 Nov 1994 08:49:37 GMT] \"POST /cgi-bin/x\" 500 -1\r\n");
}

TEST_F(ActivityLogs, ACommonLogMovedAwayIsFollowedToANewFileAtItsName)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    const std::string line = std::string("10.0.0.1 - - [") + kDate + "] \"GET /\" 200 1\r\n";
    WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", "/", "200", 1});
    ASSERT_EQ(std::rename(dir.File("HTTPD Common Log.txt").c_str(), dir.File("rotated.txt").c_str()), 0);
    // Counts the line written before the rename. The loop writes one line per look and stops at
    // the first one found under the log's name, so the new file must hold exactly one and the
    // moved file the rest; together they must make up this number.
    int written = 1;
    // Lines reach the moved file until the name is looked at again, then a
    // new file at the name; none is lost or split between them.
    EXPECT_TRUE(WaitUntil([&] {
        WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", "/", "200", 1});
        ++written;
        return !CommonLog().empty();
    }));
    EXPECT_EQ(CommonLog(), line);
    std::string all;
    for (int i = 0; i < written; ++i) all += line;
    EXPECT_EQ(ReadWholeFile(dir.File("rotated.txt")) + CommonLog(), all);
}

TEST_F(ActivityLogs, ACommonLogRemovedIsCreatedAgainByTheNextLine)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    const std::string line = std::string("10.0.0.1 - - [") + kDate + "] \"GET /\" 200 1\r\n";
    WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", "/", "200", 1});
    FlushActivityLogs();  // the watch's next look: the line is in a file with a name
    ASSERT_EQ(std::remove(dir.File("HTTPD Common Log.txt").c_str()), 0);
    WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", "/", "200", 1});
    // The line after the removal reaches the new file as soon as the watch
    // reports the removal, and alone.
    EXPECT_TRUE(WaitUntil([&] { return CommonLog() == line; })) << CommonLog();
    FlushActivityLogs();
    EXPECT_EQ(CommonLog(), line);
}

// A line end in a field would start a line of the client's choosing, and a quote would end the
// request field early; both become "_". Spaces are replaced in the user name but kept in the URI,
// which stands between quotes. Bytes above 0x7f pass unchanged, while 0x7f itself is replaced.
TEST_F(ActivityLogs, ControlCharactersAndQuotesCannotForgeLines)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    WriteCommonLogEntry({AddressOf("10.1.2.3"), "eve\r\n10.0.0.1 - admin\x7f", kDate, "G\x01T",
                        "/x\r\n10.9.9.9 - - [forged] \"GET /\xc3\xa9\"", "404", 17});
    EXPECT_EQ(CommonLog(), "10.1.2.3 - eve__10.0.0.1_-_admin_ [Sun, 06 Nov 1994 08:49:37 GMT] \"G_T "
                           "/x__10.9.9.9 - - [forged] _GET /\xc3\xa9_\" 404 17\r\n");
}

// What an address resolves to depends on the machine, so the expected text comes from the same
// resolver. An address without a name must appear in dotted form.
TEST_F(ActivityLogs, ConvertIpNamesTheClientWhenTheResolverCan)
{
    Start(1, 1, 0, 0, 0, 0, 0);
    WriteCommonLogEntry({AddressOf("127.0.0.1"), nullptr, kDate, "GET", "/", "200", 5});
    WriteCommonLogEntry({AddressOf("192.0.2.1"), nullptr, kDate, "GET", "/", "200", 5});
    EXPECT_EQ(CommonLog(), ResolvedName("127.0.0.1") + " - - [" + kDate + "] \"GET /\" 200 5\r\n" +
                               ResolvedName("192.0.2.1") + " - - [" + kDate + "] \"GET /\" 200 5\r\n");
}

// The detail flags are on while each log's own switch is off; the details alone must not create a
// file.
TEST_F(ActivityLogs, EachLogWritesOnlyWhenSwitchedOn)
{
    Start(0, 1, 0, 1, 1, 1, 0);
    WriteCommonLogEntry({AddressOf("10.1.2.3"), "u", kDate, "GET", "/", "200", 5});
    CountConnect();
    CountFileSent("/a.html", kDate, 100);
    CountReference("/a.html", "http://example.com/", kDate);
    EXPECT_FALSE(FileExists(dir.File("HTTPD Common Log.txt")));
    EXPECT_FALSE(FileExists(dir.File("HTTPD Count Log.txt")));
    EXPECT_FALSE(FileExists(dir.File("HTTPD Reference Log.txt")));
}

// Changing the settings or even the path after the start has no effect on logs that are already
// running.
TEST_F(ActivityLogs, FlagsAreCopiedAtStart)
{
    Start(1, 0, 1, 1, 1, 1, 1);
    Settings().commonLogEnabled = 0;
    Settings().countLogEnabled = 0;
    Settings().referenceLogEnabled = 0;
    Settings().logPath.Assign("/nonexistent/");
    WriteCommonLogEntry({AddressOf("10.1.2.3"), nullptr, kDate, "GET", "/", "200", 5});
    CountConnect();
    CountReference("/", nullptr, kDate);
    EXPECT_EQ(CommonLog(), std::string("10.1.2.3 - - [") + kDate + "] \"GET /\" 200 5\r\n");
    EXPECT_EQ(CountLog(), "[Totals]\r\nConnects=1\r\n");
    EXPECT_EQ(ReferenceLog(), std::string("[/]\r\nDirect=1 ") + kDate + "\r\n");
}

TEST_F(ActivityLogs, CountConnectNeedsBothFlags)
{
    Start(0, 0, 1, 1, 0, 1, 0);
    CountConnect();
    EXPECT_FALSE(FileExists(dir.File("HTTPD Count Log.txt")));
    CloseActivityLogs();

    Start(0, 0, 1, 0, 1, 0, 0);
    // Written after Start, so the value has to be read when counts are added and not once at the
    // start. The number ends at the blank: 41 + 2 gives 43, and the text behind it is dropped.
    WriteWholeFile(dir.File("HTTPD Count Log.txt"), "[Totals]\r\nConnects=41 ignored\r\n");
    CountConnect();
    CountConnect();
    EXPECT_EQ(CountLog(), "[Totals]\r\nConnects=43\r\n");
}

// Each file is rounded down to whole KBytes but counts at least one, before adding: 1 + 4 + 2 + 1
// + 1 = 9. Rounding the sum instead would give 8. The key keeps the spelling it was first counted
// with, and its date is that of the last count.
TEST_F(ActivityLogs, FilesSentCountsEntriesFilesAndWholeKBytes)
{
    Start(0, 0, 1, 1, 0, 1, 0);
    CountFileSent("/a.html", kDate, 0);          // below a KByte counts one
    CountFileSent("/a.html", kDate, 4608);       // four and a half KBytes count four
    CountFileSent("/A.HTML", kDate, 2048);       // the same key ignoring case
    CountFileSent("/b.html", kLaterDate, 1023);  // one
    CountFileSent("/a.html", kLaterDate, 1025);  // one
    EXPECT_EQ(CountLog(), std::string("[Commands]\r\n") + "/a.html=4 " + kLaterDate + "\r\n" + "/b.html=1 " +
                              kLaterDate + "\r\n" + "[Totals]\r\nFilesSentOK=5\r\nKBytesSent=9\r\n");
}

// The entry per file needs just the count log's own switch; the flags govern the totals. In the
// second part the saved 2 becomes 3 and the date goes back to kDate: the count made last sets the
// date, even when that date is earlier.
TEST_F(ActivityLogs, CommandsAreKeptWithTheTotalsSwitchedOff)
{
    Start(0, 0, 1, 0, 0, 0, 0);
    CountFileSent("/a.html", kDate, 5000);
    CountFileSent("/a.html", kLaterDate, 5000);
    EXPECT_EQ(CountLog(), std::string("[Commands]\r\n/a.html=2 ") + kLaterDate + "\r\n");
    CloseActivityLogs();

    Start(0, 0, 1, 0, 0, 1, 0);
    CountFileSent("/a.html", kDate, 5000);
    EXPECT_EQ(CountLog(), std::string("[Commands]\r\n/a.html=3 ") + kDate + "\r\n[Totals]\r\nKBytesSent=4\r\n");
}

TEST_F(ActivityLogs, ReferencesCountPerUriAndReferer)
{
    Start(0, 0, 0, 0, 0, 0, 1);
    CountReference("/a.html", nullptr, kDate);
    CountReference("/a.html", "", kDate);
    CountReference("/a.html", "http://example.com/links", kDate);
    CountReference("/b.html", "http://example.com/links", kLaterDate);
    CountReference("/a.html", "", kLaterDate);
    EXPECT_EQ(ReferenceLog(), std::string("[/a.html]\r\n") + "Direct=3 " + kLaterDate + "\r\n" +
                                  "http://example.com/links=1 " + kDate + "\r\n" + "[/b.html]\r\n" +
                                  "http://example.com/links=1 " + kLaterDate + "\r\n");
}

// A key ends at the first "=" of its line, so one inside the key is written as %3D. Both counts
// have to arrive under the same encoded key, hence the 2.
TEST_F(ActivityLogs, KeysHoldingEqualsAreWrittenEncodedAndFoundAgain)
{
    Start(0, 0, 1, 0, 0, 0, 1);
    CountFileSent("/find?q=kelvo&n=2", kDate, 10);
    CountFileSent("/find?q=kelvo&n=2", kLaterDate, 10);
    CountReference("/a.html?x=1", "http://example.com/?page=2", kDate);
    CountReference("/a.html?x=1", "http://example.com/?page=2", kLaterDate);
    std::string entry = std::string("=2 ") + kLaterDate + "\r\n";
    EXPECT_EQ(CountLog(), "[Commands]\r\n/find?q%3Dkelvo&n%3D2" + entry);
    // A section name may hold "=": only keys end at one.
    EXPECT_EQ(ReferenceLog(), "[/a.html?x=1]\r\nhttp://example.com/?page%3D2" + entry);
}

TEST_F(ActivityLogs, UriHoldingBracketsIsCountedUnderItsOwnSection)
{
    Start(0, 0, 0, 0, 0, 0, 1);
    CountReference("/list?ids[]=1", "", kDate);
    CountReference("/list?ids[]=1", "", kLaterDate);
    EXPECT_EQ(ReferenceLog(), std::string("[/list?ids[]=1]\r\nDirect=2 ") + kLaterDate + "\r\n");
}

// A key that would read as a section line, or hold a byte that could start
// a line of its own or move the terminal's cursor, is written so that it is
// counted and found again.
TEST_F(ActivityLogs, KeysBeginningWithABracketOrHoldingControlBytesAreCountedAndFoundAgain)
{
    // The same URI is a key in the count log and a section name in the reference log, so each row
    // states both forms. A bracket matters only at the start of a key, where it becomes %5B;
    // elsewhere, and in section names, it stays. Control bytes become "_" in both.
    struct Row {
        const char* name;
        const char* uri;
        const char* referer;
        std::string countLog;
        std::string referenceLog;
    };
    const std::string entry = std::string("=2 ") + kLaterDate + "\r\n";
    const Row rows[] = {
        {"bracket", "/a]", "[bracketed referer", "[Commands]\r\n/a]" + entry, "[/a]]\r\n%5Bbracketed referer" + entry},
        {"inner bracket", "[/c", "http://x/?a[1]", "[Commands]\r\n%5B/c" + entry, "[[/c]\r\nhttp://x/?a[1]" + entry},
        {"control bytes", "/d\x1b[2J\x07", "http://x/\x1b]0;t\x07\x7f", "[Commands]\r\n/d_[2J_" + entry,
         "[/d_[2J_]\r\nhttp://x/_]0;t__" + entry},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Closed before the files are removed, because closing writes pending counts and would
        // bring a file back. In the first row nothing has been started yet, so closing must also
        // work then.
        CloseActivityLogs();
        std::remove(dir.File("HTTPD Count Log.txt").c_str());
        std::remove(dir.File("HTTPD Reference Log.txt").c_str());
        Start(0, 0, 1, 0, 0, 0, 1);
        for (const char* date : {kDate, kLaterDate}) {
            CountFileSent(row.uri, date, 10);
            CountReference(row.uri, row.referer, date);
        }
        EXPECT_EQ(CountLog(), row.countLog);
        EXPECT_EQ(ReferenceLog(), row.referenceLog);
    }
}

TEST_F(ActivityLogs, ALogWhosePathWouldNotFitIsNotWritten)
{
    std::string inner;
    // A fatal assertion in the helper ends the helper alone; the wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(UseLogDirectoryOf238Characters(&inner));
    Start(1, 0, 1, 0, 1, 0, 1);
    WriteCommonLogEntry({AddressOf("10.1.2.3"), nullptr, kDate, "GET", "/", "200", 5});
    CountConnect();
    CountReference("/", nullptr, kDate);
    FlushActivityLogs();
    EXPECT_EQ(ReadWholeFile(inner + "HTTPD Common Log.txt"), std::string("10.1.2.3 - - [") + kDate + "] \"GET /\" 200 5\r\n");
    EXPECT_EQ(ReadWholeFile(inner + "HTTPD Count Log.txt"), "[Totals]\r\nConnects=1\r\n");
    std::vector<std::string> names;
    for (const std::string& name : test::ListDirectory(inner))
        if (name[0] != '.') names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"HTTPD Common Log.txt", "HTTPD Count Log.txt"}));
}

// Counts for a log that cannot be written would stay in memory and grow with each new URI. Taking
// what the threads hold for the reference log must therefore yield nothing; the URIs differ so
// that they could not merge into one entry.
TEST_F(ActivityLogs, ALogWhosePathWouldNotFitKeepsNoCountsForIt)
{
    std::string inner;
    ASSERT_NO_FATAL_FAILURE(UseLogDirectoryOf238Characters(&inner));
    Start(0, 0, 0, 0, 0, 0, 1);
    for (int i = 0; i < 3; ++i) CountReference(("/" + std::to_string(i)).c_str(), nullptr, kDate);
    std::size_t held = 0;
    TakeThreadCounts(kReferenceLogIndex, [&](const TakenCounts& counts) { held += counts.size(); });
    EXPECT_EQ(held, 0u);
}

// The 8 * 200 = 1600 lines are all different, so the line count shows a lost or doubled line and
// the set shows a mixed or torn one. The order between threads is left open.
TEST_F(ActivityLogs, ConcurrentCommonLogEntriesAreAllWhole)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEntriesPerThread; ++i) {
                std::string uri = "/t" + std::to_string(t) + "/" + std::to_string(i) + ".html";
                WriteCommonLogEntry({AddressOf("10.0.0.1"), "user name", kDate, "GET", uri.c_str(), "200", i});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEntriesPerThread; ++i)
            expected.insert(std::string("10.0.0.1 - user_name [") + kDate + "] \"GET /t" + std::to_string(t) + "/" +
                            std::to_string(i) + ".html\" 200 " + std::to_string(i));
    std::vector<std::string> lines = SplitCrLfLines(CommonLog());
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntriesPerThread));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

// 1600 rounds add to the values found in the file: connects 100 + 1600, files 200 + 1600, KBytes
// 300 + 2 * 1600 = 3500. Even rounds share one key, which gets 800; odd rounds go to a key of the
// thread's own, 100 each. The searched text includes what follows the number, so 1700 would not
// match inside 17000.
TEST_F(ActivityLogs, ConcurrentCountsLoseNothing)
{
    Start(0, 0, 1, 1, 1, 1, 0);
    WriteWholeFile(dir.File("HTTPD Count Log.txt"), "[Totals]\r\nConnects=100\r\nFilesSentOK=200\r\nKBytesSent=300\r\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string own = "/own" + std::to_string(t);
            for (int i = 0; i < kEntriesPerThread; ++i) {
                CountConnect();
                CountFileSent(i % 2 == 0 ? "/shared.html" : own.c_str(), kDate, 2048);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string log = CountLog();
    constexpr int kAll = kThreads * kEntriesPerThread;
    EXPECT_NE(log.find("Connects=" + std::to_string(100 + kAll) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FilesSentOK=" + std::to_string(200 + kAll) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("KBytesSent=" + std::to_string(300 + 2 * kAll) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/shared.html=" + std::to_string(kAll / 2) + " " + kDate + "\r\n"), std::string::npos) << log;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(log.find("/own" + std::to_string(t) + "=" + std::to_string(kEntriesPerThread / 2) + " "),
                  std::string::npos)
            << log;
}

TEST_F(ActivityLogs, ConcurrentReferencesLoseNothing)
{
    Start(0, 0, 0, 0, 0, 0, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEntriesPerThread; ++i) CountReference("/page.html", i % 2 ? "" : "http://a/", kDate);
        });
    }
    for (std::thread& thread : threads) thread.join();
    constexpr int kHalf = kThreads * kEntriesPerThread / 2;
    std::string first = ReferenceLog().substr(0, ReferenceLog().find("\r\n") + 2);
    EXPECT_EQ(first, "[/page.html]\r\n");
    // Searched with the line end in front, so the key has to begin its line. The two referers are
    // looked up separately, which leaves their order open; each gets 800 of the 1600 counts.
    EXPECT_NE(ReferenceLog().find("\r\nDirect=" + std::to_string(kHalf) + " " + kDate + "\r\n"), std::string::npos);
    EXPECT_NE(ReferenceLog().find("\r\nhttp://a/=" + std::to_string(kHalf) + " " + kDate + "\r\n"), std::string::npos);
    EXPECT_EQ(SplitCrLfLines(ReferenceLog()).size(), 3u);
}

// What one writer of WriteWhileChanging wrote: lines 0 to count - 1, the
// first after the change had been made being firstAfterChange.
struct WriterLines {
    int count = 0;
    int firstAfterChange = 0;
};

// Must match, character for character, what the log makes of the entries in WriteWhileChanging,
// where the thread and line number go into the URI and the line number into the size as well.
std::string NumberedLine(int thread, int line)
{
    return std::string("10.0.0.1 - - [") + kDate + "] \"GET /t" + std::to_string(thread) + "/" +
           std::to_string(line) + "\" 200 " + std::to_string(line);
}

// The number of lines is taken before the set merges equal ones, so a caller sees a doubled line
// as a difference between the two sizes.
std::set<std::string> LineSet(const std::string& text, std::size_t* lines)
{
    std::vector<std::string> split = SplitCrLfLines(text);
    *lines = split.size();
    return std::set<std::string>(split.begin(), split.end());
}

// A thread that runs what it is given, one job after the other, and stays
// alive between them.
class CountingThread {
public:
    CountingThread() : thread_([this] { Run(); }) {}
    ~CountingThread()
    {
        // An empty job is the signal to end: Run acknowledges it like any other and then returns,
        // which lets the join finish.
        Do(nullptr);
        thread_.join();
    }
    // Runs job on the thread; returns once it has run.
    void Do(std::function<void()> job)
    {
        // Waiting releases the lock so that Run can take the job, and ends once pending_ is false
        // again. Calls have to come from one thread at a time: a second one could replace a job
        // that has not run yet.
        std::unique_lock<std::mutex> guard(lock_);
        job_ = std::move(job);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !pending_; });
    }

private:
    void Run()
    {
        for (;;) {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait(guard, [this] { return pending_; });
            std::function<void()> job = std::move(job_);
            // Runs with lock_ held, so a job must not call Do on the same object; it would wait
            // for itself.
            if (job) job();
            pending_ = false;
            changed_.notify_all();
            if (!job) return;
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool pending_ = false;
    // Declared last so that the lock, the condition variable and the flag exist before the thread
    // starts to use them in Run.
    std::thread thread_;
};

class CommonLogChangedWhileWriting : public ActivityLogs {
protected:
    std::string LogPath() const { return dir.File("HTTPD Common Log.txt"); }

    // kThreads writers write numbered lines; once each wrote its first lines,
    // change is made to the log, and they go on until each wrote some more
    // and a new file at the log's name holds lines.
    std::vector<WriterLines> WriteWhileChanging(const std::function<void()>& change)
    {
        // Set after the change has returned, so a line begun by a writer that has seen it is
        // surely later than the change. Lines written between the change and that moment count as
        // earlier ones, and the tests accept them in either file.
        std::atomic<bool> changed{false};
        std::atomic<bool> stop{false};
        std::atomic<int> before{0};
        std::atomic<int> after{0};
        std::vector<WriterLines> lines(kThreads);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                // Each writer fills its own element of a vector that is not resized, so no lock is
                // needed; the results are read after the joins.
                WriterLines& own = lines[t];
                bool sawChange = false;
                while (!stop.load()) {
                    if (!sawChange && changed.load()) {
                        sawChange = true;
                        own.firstAfterChange = own.count;
                    }
                    const std::string uri = "/t" + std::to_string(t) + "/" + std::to_string(own.count);
                    WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", uri.c_str(), "200",
                                        own.count});
                    ++own.count;
                    // The comparison holds once per writer, so before reaches kThreads only when
                    // each of them has written 100 lines.
                    if (own.count == kLinesBeforeChange) ++before;
                    if (sawChange && own.count - own.firstAfterChange == kLinesAfterChange) ++after;
                }
            });
        }
        // EXPECT and not ASSERT, so that a timeout still gets as far as stopping and joining the
        // writers.
        EXPECT_TRUE(WaitUntil([&] { return before.load() == kThreads; }));
        change();
        changed.store(true);
        EXPECT_TRUE(WaitUntil([&] { return after.load() == kThreads && !CommonLog().empty(); }));
        stop.store(true);
        for (std::thread& writer : writers) writer.join();
        FlushActivityLogs();  // the watch's last look
        return lines;
    }
};

TEST_F(CommonLogChangedWhileWriting, ARemovedLogLosesNoLineWrittenAfterItsRemoval)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    std::ifstream removed;  // what went to the removed file stays readable
    std::vector<WriterLines> lines = WriteWhileChanging([&] {
        // Opened before the removal, because an open file keeps its contents after its name is
        // gone. It is read once the writers have finished, to include lines that reached it late.
        removed.open(LogPath(), std::ios::binary);
        ASSERT_EQ(std::remove(LogPath().c_str()), 0);
    });
    std::size_t oldCount = 0;
    std::size_t newCount = 0;
    const std::set<std::string> old = LineSet(std::string(std::istreambuf_iterator<char>(removed), {}), &oldCount);
    const std::set<std::string> now = LineSet(CommonLog(), &newCount);
    EXPECT_EQ(old.size(), oldCount) << "a line twice in the removed file";
    EXPECT_EQ(now.size(), newCount) << "a line twice in the new file";
    std::set<std::string> expected;
    int lost = 0;
    int lostAfter = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < lines[t].count; ++i) {
            const std::string line = NumberedLine(t, i);
            expected.insert(line);
            // Two different losses: a line begun after the removal must be in the new file even if
            // the old one has it too, while an earlier line may be in either. Lines found in both
            // files are accepted here.
            if (i >= lines[t].firstAfterChange && now.count(line) == 0) ++lostAfter;
            if (old.count(line) + now.count(line) == 0) ++lost;
        }
    }
    EXPECT_EQ(lost, 0) << "lines in neither file";
    // Written after the removal: in the new file, wherever else.
    EXPECT_EQ(lostAfter, 0) << "lines written after the removal missing from the new file";
    for (const std::set<std::string>* file : {&old, &now})
        for (const std::string& line : *file) EXPECT_EQ(expected.count(line), 1u) << "not a line written: " << line;
}

TEST_F(CommonLogChangedWhileWriting, ARenamedLogIsFollowedAndNoLineGoesBackToIt)
{
    Start(1, 0, 0, 0, 0, 0, 0);
    const std::string rotated = dir.File("rotated.txt");
    std::vector<WriterLines> lines = WriteWhileChanging(
        [&] { ASSERT_EQ(std::rename(LogPath().c_str(), rotated.c_str()), 0); });
    std::size_t oldCount = 0;
    std::size_t newCount = 0;
    const std::set<std::string> old = LineSet(ReadWholeFile(rotated), &oldCount);
    const std::set<std::string> now = LineSet(CommonLog(), &newCount);
    std::size_t written = 0;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        written += static_cast<std::size_t>(lines[t].count);
        // Each writer's lines reach the renamed file up to a point, then the
        // new one only.
        int firstInNew = lines[t].count;
        for (int i = 0; i < lines[t].count; ++i) {
            const std::string line = NumberedLine(t, i);
            const bool inOld = old.count(line) != 0;
            const bool inNew = now.count(line) != 0;
            ASSERT_NE(inOld, inNew) << line << (inOld ? " in both files" : " lost");
            if (inNew && firstInNew == lines[t].count) firstInNew = i;
            ASSERT_FALSE(inOld && i > firstInNew) << line << " went back to the renamed file";
        }
        EXPECT_LT(firstInNew, lines[t].count) << "the new file holds none of this writer's lines";
    }
    // The loop has placed each written line in exactly one file, so a larger sum can come only
    // from doubled or foreign lines.
    EXPECT_EQ(oldCount + newCount, written) << "lines twice, or lines no writer wrote";
}

// Entries must appear in the order in which they were first counted, whichever thread did it.
// Taking one thread's counts after the other's would give x, d, z, y instead of z, x, d, y. The
// count for d.html comes from both threads, 1 + 1 + 1, with the date of the last one. Both threads
// are still alive at the flush, so their counts are collected without waiting for them to end.
TEST_F(ActivityLogs, CountsOfSeveralThreadsKeepTheOrderAndTheLatestDateOfTheirMaking)
{
    Start(0, 0, 1, 0, 0, 0, 0);
    CountingThread first;
    CountingThread second;
    second.Do([] { CountFileSent("/z.html", kDate, 1); });
    first.Do([] { CountFileSent("/x.html", kDate, 1); });
    first.Do([] { CountFileSent("/d.html", kDate, 1); });
    second.Do([] { CountFileSent("/d.html", kLaterDate, 1); });
    second.Do([] { CountFileSent("/y.html", kDate, 1); });
    first.Do([] { CountFileSent("/d.html", kLatestDate, 1); });
    EXPECT_EQ(CountLog(), std::string("[Commands]\r\n/z.html=1 ") + kDate + "\r\n/x.html=1 " + kDate +
                              "\r\n/d.html=3 " + kLatestDate + "\r\n/y.html=1 " + kDate + "\r\n");
}

// Leaves out the flush on purpose and polls the files for up to five intervals, so the writer has
// to act by itself. The 10 saved earlier grow to 15, and the new section goes behind the existing
// one. The last count arrives through the close.
TEST_F(ActivityLogs, CountsReachTheirFilesWithinAnIntervalWithoutAnyoneWaiting)
{
    WriteWholeFile(dir.File("HTTPD Count Log.txt"), "[Totals]\r\nFilesSentOK=10\r\n");
    Start(0, 0, 1, 1, 0, 0, 1);
    for (int i = 0; i < 5; ++i) {
        CountFileSent("/a.html", kDate, 10);
        CountReference("/a.html", "", kDate);
    }
    const std::string counts = std::string("[Totals]\r\nFilesSentOK=15\r\n[Commands]\r\n/a.html=5 ") + kDate + "\r\n";
    EXPECT_TRUE(WaitUntil([&] { return CountLogOnDisk() == counts; }, 5 * kActivityLogWriteIntervalMs))
        << CountLogOnDisk();
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(dir.File("HTTPD Reference Log.txt")) == std::string("[/a.html]\r\nDirect=5 ") + kDate + "\r\n"; },
                          5 * kActivityLogWriteIntervalMs));
    // The shutdown writes what the writer had not.
    CountFileSent("/b.html", kLaterDate, 10);
    CloseActivityLogs();
    EXPECT_EQ(CountLogOnDisk(), std::string("[Totals]\r\nFilesSentOK=16\r\n[Commands]\r\n/a.html=5 ") + kDate +
                                    "\r\n/b.html=1 " + kLaterDate + "\r\n");
}

TEST_F(ActivityLogs, AnAdministratorsChangeIsKeptAndLaterCountsAddedToIt)
{
    Start(0, 0, 1, 1, 1, 0, 0);
    CountConnect();
    CountFileSent("/a.html", kDate, 10);
    EXPECT_EQ(CountLog(), std::string("[Totals]\r\nConnects=1\r\nFilesSentOK=1\r\n[Commands]\r\n/a.html=1 ") + kDate +
                              "\r\n");
    // A reset while the server runs, then counts before the next write.
    WriteWholeFile(dir.File("HTTPD Count Log.txt"), "; reset by hand\r\n[Commands]\r\n/a.html=100 then\r\n");
    // Only what was counted since the last write is added to whatever the file now holds. The
    // edited 100 becomes 101, and the removed totals start again: Connects is 1, not 2, because
    // the connect written before the edit is not added a second time. The comment line at the top
    // survives.
    CountConnect();
    CountFileSent("/a.html", kLaterDate, 10);
    CountFileSent("/b.html", kLaterDate, 10);
    EXPECT_EQ(CountLog(), std::string("; reset by hand\r\n[Commands]\r\n/a.html=101 ") + kLaterDate + "\r\n/b.html=1 " +
                              kLaterDate + "\r\n[Totals]\r\nConnects=1\r\nFilesSentOK=2\r\n");
    // A deleted file comes back with the counts since.
    ASSERT_EQ(std::remove(dir.File("HTTPD Count Log.txt").c_str()), 0);
    CountFileSent("/b.html", kDate, 10);
    EXPECT_EQ(CountLog(), std::string("[Commands]\r\n/b.html=1 ") + kDate + "\r\n[Totals]\r\nFilesSentOK=1\r\n");
}

TEST_F(ActivityLogs, AFullDiskTearsNoLineAndLosesNoSavedCount)
{
    // A file-size limit stands for the full disk: a write past it is cut
    // short and the next one fails, as on a file system with no space left.
    // It holds for the whole process, so the logs run in a child.
    const std::string common = std::string("10.0.0.1 - - [") + kDate + "] \"GET /a.html\" 200 10\r\n";
    // Larger than the limit below, so no new copy of it fits.
    const std::string note = "; " + std::string(200, 'n') + "\r\n";
    const std::string saved = note + "[Commands]\r\n/a.html=7 " + kDate + "\r\n";
    WriteWholeFile(dir.File("HTTPD Common Log.txt"), common);
    WriteWholeFile(dir.File("HTTPD Count Log.txt"), saved);
    const int childStatus = test::RunInChild([&] {
        // Writing past the limit raises a signal that ends the process by default; ignored, it
        // lets the write fail with an error the logs can handle.
        test::IgnoreFileSizeSignal();
        Start(1, 0, 1, 0, 0, 0, 0);
        const std::uint64_t limit = test::FileSizeLimit();
        // The common log already holds 67 bytes and the limit is 77, so 10 bytes of the next line
        // fit and have to be taken back. The count log's note alone is 204 bytes, so a rewritten
        // copy fails and the saved file must stay as it was.
        test::SetFileSizeLimit(common.size() + 10);
        CountFileSent("/a.html", kLaterDate, 10);
        WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", "/a.html", "200", 10});
        FlushActivityLogs();
        // Failed checks inside the child would not reach this process's test result, so each gets
        // a bit of the exit status: 1 for the common log, 2 for the count log, 3 for both.
        int status = 0;
        if (ReadWholeFile(dir.File("HTTPD Common Log.txt")) != common) status |= 1;
        if (ReadWholeFile(dir.File("HTTPD Count Log.txt")) != saved) status |= 2;
        // Space again: the next line is whole and the unwritten count arrives.
        test::SetFileSizeLimit(limit);
        WriteCommonLogEntry({AddressOf("10.0.0.2"), nullptr, kDate, "GET", "/a.html", "200", 10});
        CloseActivityLogs();
        return status;
    });
    ASSERT_GE(childStatus, 0) << "the child did not end by itself";
    EXPECT_EQ(childStatus & 1, 0) << "the common log kept a piece of a line";
    EXPECT_EQ(childStatus & 2, 0) << "the count log lost its saved values";
    EXPECT_EQ(CommonLog(), common + "10.0.0.2 - - [" + kDate + "] \"GET /a.html\" 200 10\r\n");
    EXPECT_EQ(CountLogOnDisk(), note + "[Commands]\r\n/a.html=8 " + kLaterDate + "\r\n");
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"HTTPD Common Log.txt", "HTTPD Count Log.txt"}));
}

// A leftover is recognised by the full name of a counted log, a dot and exactly six letters or
// digits. Three characters, six with dashes, the common log and foreign files do not match and
// must stay. The removal happens at the start even with the logs switched off.
TEST_F(ActivityLogs, StaleTemporariesOfTheCountedLogsAreRemovedAtStart)
{
    const char* names[] = {"HTTPD Count Log.txt.a1B2c3", "HTTPD Reference Log.txt.ZZZZZZ", "HTTPD Count Log.txt.abc",
                           "HTTPD Common Log.txt.aaaaaa", "notes.txt.aaaaaa", "HTTPD Count Log.txt.a-b-c-"};
    for (const char* name : names) WriteWholeFile(dir.File(name), "x");
    Start(0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"HTTPD Common Log.txt.aaaaaa", "HTTPD Count Log.txt.a-b-c-",
                                                             "HTTPD Count Log.txt.abc", "notes.txt.aaaaaa"}));
}

TEST_F(ActivityLogs, EveryLogIsCreatedWithTheSameRights)
{
    // The mask 027 takes group write and all rights of others from 0666, which gives 0640. A log
    // put in place from a temporary file with narrower rights would differ. The files have to
    // exist before the mask is restored, hence the flush; the restore comes before the assertions
    // because the mask belongs to the whole process.
    unsigned previous = test::SetCreationMask(027);
    Start(1, 0, 1, 0, 0, 0, 1);
    WriteCommonLogEntry({AddressOf("10.0.0.1"), nullptr, kDate, "GET", "/", "200", 1});
    CountFileSent("/", kDate, 1);
    CountReference("/", nullptr, kDate);
    FlushActivityLogs();
    test::SetCreationMask(previous);
    for (const char* name : {"HTTPD Common Log.txt", "HTTPD Count Log.txt", "HTTPD Reference Log.txt"}) {
        unsigned mode = 0;
        ASSERT_TRUE(test::ReadFileMode(dir.File(name), &mode)) << name;
        EXPECT_EQ(mode & 0777, 0640u) << name;
    }
}

}  // namespace
}  // namespace kelvo
