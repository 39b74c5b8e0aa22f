/*
 * Compares the HTML page and header from SendDirectoryListing, byte for byte, with expected text
 * built for real directories in a temporary folder. A test fills the directory named by listed,
 * then calls List, which opens it, runs the responder on serverEnd and splits what arrives at
 * clientEnd into header and page. Lines and Targets cut the page into entries, while Prologue,
 * Header and kEpilogue build the expected text. List closes the server end, so a test that needs a
 * second listing calls TearDown and SetUp in between.
 */
#include "server/http/directory_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "store/profile.h"
#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/server/http/responder_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::ReadUntilClosed;
using test::ReadWholeFile;
using test::SetModificationTime;
using test::TempDir;
using test::WriteWholeFile;

constexpr std::int64_t kJan1996 = 820490400;  // Mon, 01 Jan 1996 10:00:00 GMT
constexpr const char* kDateColumn = "Mon, 01 Jan 1996 10:00:00 GMT     ";

std::string Spaces(std::size_t count)
{
    return std::string(count, ' ');
}

std::string Prologue(const std::string& shownUri)
{
    return "<HTML><HEAD><TITLE>Directory of " + shownUri + "</TITLE></HEAD>\r\n<BODY><H2>Directory of " +
           shownUri + "</H2><PRE>Name" + Spaces(31) + "  Last Modified" + Spaces(14) + "   Size</PRE><HR>\r\n<PRE>";
}

constexpr const char* kEpilogue = "</PRE><HR></BODY></HTML>";

class DirectoryListingTest : public test::ResponderTest {
protected:
    void SetUp() override
    {
        ResponderTest::SetUp();
        listed = folder->File("listed");
        test::MakeDirectory(listed);
        request.uri.Assign("/docs/");
    }

    void MakeFile(const std::string& name, std::size_t size)
    {
        std::string path = listed + "/" + name;
        WriteWholeFile(path, "");
        ASSERT_TRUE(test::ResizeFile(path, size));
        // The time is set last because creating and resizing a file can move its modification time
        // to now, which would not match the fixed date column.
        SetModificationTime(path, kJan1996);
    }
    void MakeSubdirectory(const std::string& name)
    {
        std::string path = listed + "/" + name;
        test::MakeDirectory(path);
        SetModificationTime(path, kJan1996);
    }
    // The listing, split into header and page.
    struct Response {
        std::string header;
        std::string page;
    };
    Response List()
    {
        // Opened as the router opens a directory it has checked.
        OwnedDirectory directory;
        // A failed open is not caught here: the unopened directory goes on to
        // SendDirectoryListing, which then has to answer with a 500.
        static_cast<void>(OpenDirectory(listed.c_str(), directory.Receive()));
        Respond([&] { return SendDirectoryListing(directory, context, request); });
        // ReadUntilClosed needs the other side closed to finish, so the server end goes first.
        // Marking it invalid keeps the closed handle from being used again.
        static_cast<void>(CloseSocket(serverEnd));
        serverEnd = kInvalidSocket;
        std::string received = ReadUntilClosed(clientEnd);
        // Header lines end in a bare line feed and page lines in CR LF, so the first two line
        // feeds in a row end the header. Without such a pair everything counts as header.
        std::size_t end = received.find("\n\n");
        if (end == std::string::npos) return {received, ""};
        return {received.substr(0, end + 2), received.substr(end + 2)};
    }
    // The entry lines of a page, in order.
    static std::vector<std::string> Lines(const std::string& page)
    {
        std::vector<std::string> lines;
        std::size_t start = page.find("<PRE><A HREF");
        if (start == std::string::npos) return lines;
        start += 5;
        for (;;) {
            std::size_t end = page.find("\r\n", start);
            // The epilogue holds no CR LF and does not begin with a link, so the loop stops after
            // the last entry.
            if (end == std::string::npos || page.compare(start, 8, "<A HREF=") != 0) break;
            lines.push_back(page.substr(start, end + 2 - start));
            start = end + 2;
        }
        return lines;
    }
    // The link targets of a page, in order.
    static std::vector<std::string> Targets(const std::string& page)
    {
        std::vector<std::string> targets;
        // The target starts at offset 9, after the opening quote, and runs to the next quote. A
        // quote inside a name arrives as %22, so it cannot end the target early.
        for (const std::string& line : Lines(page)) targets.push_back(line.substr(9, line.find('"', 9) - 9));
        return targets;
    }
    static std::string Header(std::size_t length, bool keepAlive = false)
    {
        return std::string("HTTP/1.0 200 OK\nServer: Kelvo\n") +
               (keepAlive ? "Connection: Keep-Alive\nKeep-Alive: timeout=180\n" : "") +
               "Content-Type: text/html\nContent-Length: " + std::to_string(length) + "\n\n";
    }

    std::string listed;
};

TEST_F(DirectoryListingTest, EmptyDirectoryGivesPrologueAndEpilogue)
{
    Response response = List();

    std::string page = Prologue("/docs/") + kEpilogue;
    // The fixed text is 170 bytes of prologue and 24 of epilogue, 194 together; the six characters
    // of /docs/ come in twice, in title and heading.
    EXPECT_EQ(page.size(), 194u + 2 * 6);
    EXPECT_EQ(response.header, Header(page.size()));
    EXPECT_EQ(response.page, page);
    EXPECT_FALSE(kept);
}

TEST_F(DirectoryListingTest, ReadmeLineAndLogs)
{
    MakeFile("readme.txt", 1536);
    request.referer.Assign("http://elsewhere/");

    Response response = List();

    std::string line = "<A HREF=\"readme.txt\">readme.txt</A>" + Spaces(21) + kDateColumn + Spaces(7) + "1K\r\n";
    // The parts are 9 to open the link, 10 of name, 2 to end the tag, 10 of name, 4 of closing
    // tag, 21 blanks, 34 of date column, 9 of size and 2 of line end.
    EXPECT_EQ(line.size(), 101u);
    std::string page = Prologue("/docs/") + line + kEpilogue;
    EXPECT_EQ(response.header, Header(page.size()));
    EXPECT_EQ(response.page, page);

    long long logged = static_cast<long long>(response.header.size() + page.size());
    ASSERT_EQ(LoggedDate().size(), 29u);
    EXPECT_EQ(CommonLog(), "127.0.0.1 - - [" + LoggedDate() + "] \"GET /docs/\" 200 " + std::to_string(logged) + "\r\n");
    EXPECT_EQ(Profile("HTTPD Count Log.txt", "Commands", "/docs/"), "1 " + LoggedDate());
    EXPECT_EQ(Profile("HTTPD Count Log.txt", "Totals", "FilesSentOK"), "1");
    EXPECT_EQ(Profile("HTTPD Reference Log.txt", "/docs/", "http://elsewhere/"), "1 " + LoggedDate());
}

TEST_F(DirectoryListingTest, SizeColumn)
{
    // Below 1024 the size is shown in bytes; from there on it is divided by 1024, rounded down and
    // marked K. So 1048575 bytes give 1023K, and ten MiB give 10240K because no larger unit is
    // used. The column is nine characters, right-aligned.
    struct Row {
        const char* name;
        std::size_t size;
        const char* column;
    } rows[] = {
        {"zero", 0, "        0"},           {"one", 1, "        1"},
        {"below1k", 1023, "     1023"},     {"exactly1k", 1024, "       1K"},
        {"almost1m", 1024 * 1024 - 1, "    1023K"}, {"tenmeg", 10 * 1024 * 1024, "   10240K"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        MakeFile(row.name, row.size);

        Response response = List();

        std::string name = row.name;
        std::vector<std::string> lines = Lines(response.page);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "<A HREF=\"" + name + "\">" + name + "</A>" + Spaces(31 - name.size()) + kDateColumn +
                                row.column + "\r\n");
        // Shown name and blanks together fill 31 columns, so a line varies only by the name inside
        // the link; the other parts add up to 91.
        EXPECT_EQ(lines[0].size(), 91 + name.size());
    }
}

// The shown name is cut at 30 characters while the link keeps all 31. A directory's slash follows
// the cut name and takes the 31st column, where a file has a blank.
TEST_F(DirectoryListingTest, DirectoryLineAndLongNames)
{
    std::string longFile(31, 'f');
    std::string longDirectory(31, 'd');
    std::string thirtyFile(30, 'g');
    MakeFile(longFile, 5);
    MakeFile(thirtyFile, 5);
    MakeSubdirectory(longDirectory);
    MakeSubdirectory("sub");

    Response response = List();

    std::vector<std::string> expected = {
        "<A HREF=\"" + longDirectory + "/\">" + longDirectory.substr(0, 30) + "/</A>" + kDateColumn + "*Directory\r\n",
        "<A HREF=\"sub/\">sub/</A>" + Spaces(27) + kDateColumn + "*Directory\r\n",
        "<A HREF=\"" + longFile + "\">" + longFile.substr(0, 30) + "</A> " + kDateColumn + "        5\r\n",
        "<A HREF=\"" + thirtyFile + "\">" + thirtyFile + "</A> " + kDateColumn + "        5\r\n",
    };
    EXPECT_EQ(Lines(response.page), expected);
    // A directory line is two longer than a file line: one for the slash in the link, one because
    // *Directory has ten characters where a size has nine.
    EXPECT_EQ(expected[0].size(), 93 + longDirectory.size());
    EXPECT_EQ(expected[2].size(), 91 + longFile.size());
    EXPECT_EQ(response.header, Header(response.page.size()));
}

// Names compare as text, so 10.txt comes before 9.txt. Upper-cased letters end at 0x5A, below the
// underscore at 0x5F; lower-casing would start them at 0x61 and move the underscore in front.
// Zeta.txt precedes zeta2.txt because the dot, 0x2E, is below the digit 2, 0x32.
TEST_F(DirectoryListingTest, DirectoriesFirstThenNamesIgnoringCase)
{
    for (const char* name : {"\xC3\xA9t\xC3\xA9.txt", "10.txt", "9.txt", "a.txt", "B.txt", "_x.txt", "~t.txt",
                             "Zeta.txt", "zeta2.txt"})
        MakeFile(name, 1);
    for (const char* name : {"zdir", "Adir", "mid"}) MakeSubdirectory(name);

    Response response = List();

    // Letters compare upper-cased, so "_" and "~" follow them; 8-bit bytes come first.
    std::vector<std::string> expected = {"Adir/",  "mid/",   "zdir/", "%C3%A9t%C3%A9.txt", "10.txt",   "9.txt",
                                         "a.txt",  "B.txt",  "Zeta.txt", "zeta2.txt",      "_x.txt", "~t.txt"};
    EXPECT_EQ(Targets(response.page), expected);
}

// A directory sorts as if its slash were part of the name: the second characters of x-y/ and x/
// are 0x2D and 0x2F, so x-y/ comes first. A file name just ends, so the shorter a precedes a-b.
TEST_F(DirectoryListingTest, NameEndDecidesDifferentlyForDirectoriesAndFiles)
{
    MakeSubdirectory("x");
    MakeSubdirectory("x-y");
    MakeFile("a", 1);
    MakeFile("a-b", 1);

    Response response = List();

    std::vector<std::string> expected = {"x-y/", "x/", "a", "a-b"};
    EXPECT_EQ(Targets(response.page), expected);
}

TEST_F(DirectoryListingTest, NamesEqualIgnoringCaseKeepTheDirectoryOrder)
{
    const std::vector<std::string> names = {"readme.txt", "README.TXT", "ReadMe.Txt", "zz-last"};
    for (const std::string& name : names) MakeFile(name, 1);
    std::vector<std::string> readOrder;
    // The three readme names compare equal, so the sort must leave them in the order read. zz-last
    // sorts behind them wherever the file system returns it, so it is taken out and added at the
    // end.
    for (const std::string& name : test::ListDirectory(listed))
        if (name != "zz-last") readOrder.push_back(name);
    readOrder.push_back("zz-last");

    Response response = List();

    EXPECT_EQ(Targets(response.page), readOrder);
}

TEST_F(DirectoryListingTest, ManyEntriesComeOutSorted)
{
    // Every other name upper-cased: the order follows the numbers.
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        // Starting at 1000 keeps each number at four digits, so text order and number order agree.
        // A comparison that minded case would put the N names before the n names.
        std::string name = (i % 2 == 0 ? "N" : "n") + std::to_string(1000 + i);
        expected.push_back(name);
        MakeFile(name, 1);
    }

    Response response = List();

    EXPECT_EQ(Targets(response.page), expected);
    EXPECT_EQ(response.header, Header(response.page.size()));
}

// Cut and width are counted on raw bytes, before escaping: 34 ampersands are cut to 30 and shown
// as 30 entities, and a&b/ takes 4 columns, leaving 27 blanks. The accented letters take two bytes
// each.
TEST_F(DirectoryListingTest, NamesAreEscapedInTextAndPercentEncodedInLinks)
{
    MakeFile("it's \"q\".txt", 1);
    MakeFile("<b>&c", 1);
    MakeFile("\xC3\xA9t\xC3\xA9", 1);
    MakeSubdirectory("a&b");
    MakeFile(std::string(34, '&'), 1);
    request.uri.Assign("/a&b<\"c\">'/");

    Response response = List();

    std::string ampersandLink;
    for (int i = 0; i < 34; ++i) ampersandLink += "%26";
    std::string ampersandsShown;
    for (int i = 0; i < 30; ++i) ampersandsShown += "&amp;";
    std::string size = "        1\r\n";
    std::vector<std::string> expected = {
        "<A HREF=\"a%26b/\">a&amp;b/</A>" + Spaces(27) + kDateColumn + "*Directory\r\n",
        "<A HREF=\"%C3%A9t%C3%A9\">\xC3\xA9t\xC3\xA9</A>" + Spaces(26) + kDateColumn + size,
        "<A HREF=\"" + ampersandLink + "\">" + ampersandsShown + "</A> " + kDateColumn + size,
        "<A HREF=\"%3Cb%3E%26c\">&lt;b&gt;&amp;c</A>" + Spaces(26) + kDateColumn + size,
        "<A HREF=\"it%27s%20%22q%22.txt\">it&#39;s &quot;q&quot;.txt</A>" + Spaces(19) + kDateColumn + size,
    };
    EXPECT_EQ(Lines(response.page), expected);

    std::string prologue = Prologue("/a&amp;b&lt;&quot;c&quot;&gt;&#39;/");
    EXPECT_EQ(response.page.substr(0, prologue.size()), prologue);
    EXPECT_EQ(response.header, Header(response.page.size()));
}

// Relative links resolve against the page's parent when its path lacks the
// trailing slash: the links then carry the folder's own name, as the client
// wrote it, and the page's length counts it.
TEST_F(DirectoryListingTest, APathWithoutItsSlashPrefixesEachLinkWithItsLastElement)
{
    struct Row {
        const char* uri;
        std::vector<std::string> targets;
    };
    // Percent sequences sent by the client stay as they are: %20 is not encoded again, and %2F
    // does not split the path, so b%2Fc is one element. Raw characters such as the quote are
    // encoded.
    const Row rows[] = {
        {"/docs/", {"sub/", "logs.txt"}},
        {"/docs", {"docs/sub/", "docs/logs.txt"}},
        {"//a//docs", {"docs/sub/", "docs/logs.txt"}},
        {"/my%20files", {"my%20files/sub/", "my%20files/logs.txt"}},
        {"/a/b%2Fc", {"b%2Fc/sub/", "b%2Fc/logs.txt"}},
        {"/x&\"<y>", {"x%26%22%3Cy%3E/sub/", "x%26%22%3Cy%3E/logs.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        TearDown();
        SetUp();
        MakeFile("logs.txt", 1);
        MakeSubdirectory("sub");
        request.uri.Assign(row.uri);
        Response response = List();
        EXPECT_EQ(Targets(response.page), row.targets);
        EXPECT_EQ(response.header, Header(response.page.size()));
        EXPECT_EQ(response.page.substr(response.page.size() - std::string(kEpilogue).size()), kEpilogue);
    }
}

TEST_F(DirectoryListingTest, HeadGetsTheHeaderAloneWithTheSameLength)
{
    MakeFile("readme.txt", 1536);
    MakeSubdirectory("sub");
    Response get = List();
    std::string getLog = CommonLog();
    TearDown();
    SetUp();
    MakeFile("readme.txt", 1536);
    MakeSubdirectory("sub");
    request.method.Assign("HEAD");
    request.connection.Assign("Keep-Alive");

    Response head = List();

    EXPECT_EQ(head.header, Header(get.page.size(), true));
    EXPECT_EQ(head.page, "");
    EXPECT_TRUE(kept);
    // The log counts the page's bytes too, although HEAD sent none of them.
    long long logged = static_cast<long long>(head.header.size() + get.page.size());
    EXPECT_EQ(CommonLog(), "127.0.0.1 - - [" + LoggedDate() + "] \"HEAD /docs/\" 200 " + std::to_string(logged) + "\r\n");
}

TEST_F(DirectoryListingTest, MissingDirectoryGives500)
{
    listed = folder->File("absent");

    Response response = List();

    EXPECT_EQ(response.header.rfind("HTTP/1.0 500 Internal Server Error\n", 0), 0u);
    EXPECT_EQ(ReadWholeFile(folder->File("ERROR.TXT")), "Error: File IO Error\r\n");
    // Pending log entries are written out first; otherwise a missing count log would prove
    // nothing.
    FlushActivityLogs();
    EXPECT_FALSE(test::FileExists(folder->File("HTTPD Count Log.txt")));
}

}  // namespace
}  // namespace kelvo
