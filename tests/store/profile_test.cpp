/*
 * Checks the store for INI-style files: reading and writing single values, saving a whole file
 * against a stamp, and grouping writes in a transaction. Most cases compare the exact bytes on
 * disk, since line ends, order and untouched lines are part of what is promised. Reads go through
 * a cache that is checked against the file's size, time and identity, and several cases change the
 * file from outside to test that. Others list the directory to show that a save leaves no helper
 * file behind.
 */
#include "store/profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

std::string Read(const std::string& path, const char* section, const char* key, const char* defaultValue = "none")
{
    // The result code is dropped, so a missing value shows up as the default, "none" unless the
    // caller gives another. Values over 127 characters would come back cut.
    char out[128];
    static_cast<void>(ReadProfileValue(path.c_str(), section, key, defaultValue, out, sizeof out));
    return out;
}

std::vector<std::string> Names(const std::string& directory)
{
    // Lists the whole directory, so that any file left over from a save is seen.
    return test::ListDirectory(directory);
}

TEST(Profile, MissingFileSectionOrKeyGivesTheDefault)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    char out[16];
    // A default is still written to the buffer when the result is -1, so callers can use the text
    // without looking at the code.
    EXPECT_EQ(ReadProfileValue(path.c_str(), "Totals", "Connects", "0", out, sizeof out), -1);
    EXPECT_STREQ(out, "0");
    WriteWholeFile(path, "[Totals]\r\nConnects=7\r\n");
    // The file did not exist at the first read. Its appearance has to be noticed, not hidden by a
    // remembered "missing".
    EXPECT_EQ(ReadProfileValue(path.c_str(), "Totals", "Connects", "0", out, sizeof out), 0);
    EXPECT_STREQ(out, "7");
    EXPECT_EQ(ReadProfileValue(path.c_str(), "Totals", "Other", "d", out, sizeof out), -1);
    EXPECT_STREQ(out, "d");
    EXPECT_EQ(ReadProfileValue(path.c_str(), "Other", "Connects", "d", out, sizeof out), -1);
    EXPECT_STREQ(out, "d");
}

TEST(Profile, ValueAndDefaultAreCutToTheCapacity)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    WriteWholeFile(path, "[S]\r\nk=123456789\r\n");
    char out[8];
    // The fill pattern shows whether anything is written past the stated capacity.
    std::memset(out, 0x5A, sizeof out);
    // The capacity counts the closing NUL: 5 leaves room for "1234", and 4 below cuts the default
    // to "abc". A cut value still counts as found.
    EXPECT_EQ(ReadProfileValue(path.c_str(), "S", "k", "", out, 5), 0);
    EXPECT_STREQ(out, "1234");
    for (std::size_t i = 5; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x5A);
    EXPECT_EQ(ReadProfileValue(path.c_str(), "S", "missing", "abcdef", out, 4), -1);
    EXPECT_STREQ(out, "abc");
}

TEST(Profile, WriteCreatesTheFileLikeEveryLogWithCrLf)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    ASSERT_EQ(WriteProfileValue(path.c_str(), "Totals", "Connects", "1"), 0);
    ASSERT_EQ(WriteProfileValue(path.c_str(), "Commands", "/index.html", "1 Sun, 06 Nov 1994 08:49:37 GMT"), 0);
    EXPECT_EQ(ReadWholeFile(path), "[Totals]\r\nConnects=1\r\n[Commands]\r\n/index.html=1 Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    unsigned mode = 0;
    ASSERT_TRUE(test::ReadFileMode(path, &mode));
    // The creation mask can be read only by setting it, so it is set to 0 and put back at once. It
    // belongs to the whole process.
    unsigned mask = test::SetCreationMask(0);
    test::SetCreationMask(mask);
    // A new file follows the mask: 022 leaves 0644, 077 leaves 0600.
    EXPECT_EQ(mode & 0777, 0644u & ~mask);
    // Nothing is left beside it.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"p.ini"});
}

TEST(Profile, WriteReplacesInPlaceOrAddsAtTheEndOfTheSection)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    WriteWholeFile(path, "; note\r\n[A]\r\nx=1\r\ny = 2\r\n\r\n[B]\r\nz=3\r\n");
    test::SetFileMode(path, 0644);
    // Finds "y = 2" whatever the case and rewrites the line without its blanks, keeping the file's
    // own spelling of the name.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "a", "Y", "20"), 0);
    // A new key goes after the last key of its section and before the blank line, so the gap
    // between sections stays. The unknown section C below goes to the end of the file.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "A", "w", "4"), 0);
    ASSERT_EQ(WriteProfileValue(path.c_str(), "b", "v", "5"), 0);
    ASSERT_EQ(WriteProfileValue(path.c_str(), "C", "u", "6"), 0);
    EXPECT_EQ(ReadWholeFile(path), "; note\r\n[A]\r\nx=1\r\ny=20\r\nw=4\r\n\r\n[B]\r\nz=3\r\nv=5\r\n[C]\r\nu=6\r\n");
    unsigned mode = 0;
    ASSERT_TRUE(test::ReadFileMode(path, &mode));
    EXPECT_EQ(mode & 0777, 0644u);  // a replaced file keeps its rights
}

TEST(Profile, NamesIgnoreCaseAndBlanksAroundThem)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    WriteWholeFile(path, "[ Totals ]\nConnects  =  12 \nplain line\n[Next]\nConnects=99\n");
    // Blanks around the section name, the key and the value are dropped, and plain LF line ends
    // are accepted. The search stops at the next section line, so 99 is found only under Next.
    EXPECT_EQ(Read(path, "TOTALS", "connects"), "12");
    EXPECT_EQ(Read(path, "next", "CONNECTS"), "99");
    // A line without an equals sign is no key.
    EXPECT_EQ(Read(path, "Totals", "plain line"), "none");
}

TEST(Profile, OnlyTheFirstSectionAndKeyOfANameCount)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    WriteWholeFile(path, "k=0\r\n[A]\r\nk=1\r\nk=5\r\n[B]\r\nk=2\r\n[a]\r\nk=3\r\nj=4\r\n");
    // The first k of the first [A] wins; k=0 stands before any section and belongs to none.
    EXPECT_EQ(Read(path, "A", "k"), "1");
    EXPECT_EQ(Read(path, "A", "j"), "none");  // in the second section named "a"
    ASSERT_EQ(WriteProfileValue(path.c_str(), "A", "j", "6"), 0);
    // Reads and writes must pick the same line. This replaces the first k and leaves k=5, and j=6
    // went to the end of the first section although the later [a] has a j.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "A", "K", "7"), 0);
    EXPECT_EQ(ReadWholeFile(path), "k=0\r\n[A]\r\nk=7\r\nk=5\r\nj=6\r\n[B]\r\nk=2\r\n[a]\r\nk=3\r\nj=4\r\n");
}

TEST(Profile, KeyEndsAtTheFirstEquals)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    ASSERT_EQ(WriteProfileValue(path.c_str(), "Commands", "/q?a=b", "1 d"), 0);
    // The line on disk is "/q?a=b=1 d", which reads back as the key "/q?a" with the value "b=1 d".
    EXPECT_EQ(Read(path, "Commands", "/q?a=b"), "none");
    EXPECT_EQ(Read(path, "Commands", "/q?a"), "b=1 d");
    // The full name does not match that line, so a second write adds another line instead of
    // replacing the first.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "Commands", "/q?a=b", "1 d"), 0);
    EXPECT_EQ(ReadWholeFile(path), "[Commands]\r\n/q?a=b=1 d\r\n/q?a=b=1 d\r\n");
}

TEST(Profile, RefusesLineBreaksInNamesAndValues)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    EXPECT_EQ(WriteProfileValue(path.c_str(), "S", "k\r\n[X]", "1"), -1);
    EXPECT_EQ(WriteProfileValue(path.c_str(), "S\n", "k", "1"), -1);
    EXPECT_EQ(WriteProfileValue(path.c_str(), "S", "k", "1\rk2=2"), -1);
    // The check comes before any file is made, so a refused write does not even leave an empty
    // one.
    EXPECT_FALSE(test::FileExists(path));
}

TEST(Profile, RefusesKeysAndSectionsThatCouldNotBeFoundAgain)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    WriteWholeFile(path, "[URI]\r\nfirst=1\r\nlast=2\r\n");
    // Written, "[Counts]=1" would read as a section line and take "last" out of [URI].
    EXPECT_EQ(WriteProfileValue(path.c_str(), "URI", "[Counts]", "1"), -1);
    // Leading blanks do not help: "  [x=1 ]" would still read as a section line.
    EXPECT_EQ(WriteProfileValue(path.c_str(), "URI", "  [x", "1 ]"), -1);
    EXPECT_EQ(ReadWholeFile(path), "[URI]\r\nfirst=1\r\nlast=2\r\n");
    EXPECT_EQ(Read(path, "URI", "last"), "2");
    // A bracket anywhere else is an ordinary character.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "[URI", "a[b]", "[1]"), 0);
    // The header is written as "[[URI]", and the name between its outer brackets is "[URI" again.
    EXPECT_EQ(Read(path, "[URI", "a[b]"), "[1]");
}

TEST(Profile, SectionNameRunsToTheLastBracketOfItsLine)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    struct Case {
        const char* section;
        const char* header;
    };
    const Case cases[] = {{"/a?ids[]=1", "[/a?ids[]=1]"}, {"/a]b", "[/a]b]"}, {"/x]", "[/x]]"}, {"[y]", "[[y]]"}};
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        ASSERT_EQ(WriteProfileValue(path.c_str(), c.section, "Direct", "1"), 0);
        // The second write has to find the header that the first one wrote. If the name were cut
        // at an inner bracket, a second section would be added and the final comparison would
        // fail.
        ASSERT_EQ(WriteProfileValue(path.c_str(), c.section, "direct", "2"), 0);
        EXPECT_EQ(Read(path, c.section, "Direct"), "2");
        expected += std::string(c.header) + "\r\nDirect=2\r\n";
    }
    EXPECT_EQ(ReadWholeFile(path), expected);
    // Text after the last bracket of a section line is not part of the name.
    WriteWholeFile(path, "[S] note\r\nk=1\r\n");
    EXPECT_EQ(Read(path, "S", "k"), "1");
}

TEST(Profile, WriteIntoAMissingDirectoryFailsAndLeavesNothing)
{
    TempDir dir;
    std::string path = dir.File("absent/p.ini");
    // Directories are not created for a profile; the parent must exist.
    EXPECT_EQ(WriteProfileValue(path.c_str(), "S", "k", "1"), -1);
    EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(Profile, SaveLeavesAFileChangedSinceItsExpectedStampAlone)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    ProfileFileStamp stamp;
    ASSERT_EQ(SaveProfileFile(path.c_str(), "[S]\r\nk=1\r\n", &stamp), 0);
    // The third argument receives the stamp of the file just written, the fourth is the stamp the
    // file must still have. The copy keeps the old stamp while the call fills in the new one.
    ProfileFileStamp saved = stamp;
    ASSERT_EQ(SaveProfileFile(path.c_str(), "[S]\r\nk=2\r\n", &stamp, &saved), 0);

    // Someone else's edit after the stamp was taken is kept, and nothing is left beside it.
    WriteWholeFile(path, "[S]\r\nk=1000\r\n");
    // The outside edit made the file longer, so the stamp differs even if both writes fall into
    // the same clock tick. The refusal keeps the edit.
    EXPECT_EQ(SaveProfileFile(path.c_str(), "[S]\r\nk=3\r\n", &stamp, &stamp), -1);
    EXPECT_EQ(ReadWholeFile(path), "[S]\r\nk=1000\r\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"p.ini"});
}

TEST(Profile, ChangesMadeByOthersAreSeen)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    ASSERT_EQ(WriteProfileValue(path.c_str(), "S", "k", "1"), 0);
    EXPECT_EQ(Read(path, "S", "k"), "1");
    // Same size, same inode: only the modification time tells.
    WriteWholeFile(path, "[S]\r\nk=2\r\n");
    // A fixed time far in the past is sure to differ from that of the write above.
    test::SetModificationTime(path, 1000000000);
    EXPECT_EQ(Read(path, "S", "k"), "2");
    // A longer file.
    WriteWholeFile(path, "[S]\r\nk=33\r\n");
    test::SetModificationTime(path, 1000000000);
    // The time is the same as before, so here the size gives the change away.
    EXPECT_EQ(Read(path, "S", "k"), "33");
    // Another file renamed over it, with the same size and time.
    std::string other = dir.File("other");
    WriteWholeFile(other, "[S]\r\nk=44\r\n");
    test::SetModificationTime(other, 1000000000);
    // Size and time equal those of the file being replaced, which leaves only the file's identity
    // to tell them apart.
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(Read(path, "S", "k"), "44");
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(Read(path, "S", "k"), "none");
    ASSERT_EQ(WriteProfileValue(path.c_str(), "S", "j", "5"), 0);
    // The write starts from the missing file, so k=44 from the earlier content does not come back.
    EXPECT_EQ(ReadWholeFile(path), "[S]\r\nj=5\r\n");
}

TEST(Profile, AnUnchangedFileIsNotReadAgain)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    ASSERT_EQ(WriteProfileValue(path.c_str(), "S", "k", "1"), 0);
    // Rewrite the bytes behind the cache's back, keeping inode, size and time.
    ASSERT_TRUE(test::OverwriteKeepingTimes(path, 7, "9"));
    ASSERT_EQ(ReadWholeFile(path), "[S]\r\nk=9\r\n");
    // "[S]\r\nk=" is 7 bytes, so offset 7 is the value itself. Getting the old 1 shows that the
    // answer came from memory; a new read would give 9.
    EXPECT_EQ(Read(path, "S", "k"), "1");
}

TEST(Profile, SymbolicLinkIsReplacedNotFollowed)
{
    TempDir dir;
    std::string target = dir.File("target.ini");
    std::string path = dir.File("p.ini");
    WriteWholeFile(target, "[S]\r\nk=secret\r\n");
    ASSERT_TRUE(test::MakeSymbolicLink(target, path));
    EXPECT_EQ(Read(path, "S", "k"), "none");
    // The link itself makes way for a regular file. Neither the read above nor this write reaches
    // the target.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "S", "k", "1"), 0);
    EXPECT_EQ(ReadWholeFile(target), "[S]\r\nk=secret\r\n");
    EXPECT_EQ(ReadWholeFile(path), "[S]\r\nk=1\r\n");
}

TEST(Profile, ConcurrentWritersLoseNothing)
{
    TempDir dir;
    std::string path = dir.File("p.ini");
    constexpr int kThreads = 8;
    constexpr int kWrites = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&path, t] {
            std::string key = "key" + std::to_string(t);
            for (int i = 1; i <= kWrites; ++i) {
                std::string value = std::to_string(i);
                static_cast<void>(WriteProfileValue(path.c_str(), "S", key.c_str(), value.c_str()));
                char out[16];
                static_cast<void>(ReadProfileValue(path.c_str(), "S", key.c_str(), "", out, sizeof out));
                // Each thread owns one key and must see its own write at once, whatever the others
                // do to the same file in between.
                EXPECT_EQ(value, out);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string content = ReadWholeFile(path);
    ASSERT_EQ(content.substr(0, 5), "[S]\r\n");
    // Each line "keyN=100" with its CRLF has 10 bytes, so 8 threads give 5 + 80 = 85. The order of
    // the keys depends on the threads, so the size and each value are checked, not the text.
    EXPECT_EQ(content.size(), 5u + kThreads * std::string("keyN=100\r\n").size());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Read(path, "S", ("key" + std::to_string(t)).c_str()), "100");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"p.ini"});
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(ProfileTransaction, WritesLandOnceAsTheSameWritesOneByOne)
{
    TempDir dir;
    const std::string together = dir.File("together.ini");
    const std::string oneByOne = dir.File("one-by-one.ini");
    const std::string start = "[Totals]\r\nConnects=3\r\n\r\n[Commands]\r\n/a=1 d\r\n";
    WriteWholeFile(together, start);
    WriteWholeFile(oneByOne, start);
    struct Row {
        const char* section;
        const char* key;
        const char* value;
    };
    // Each write sees the ones before it: a new section, then a key added to it.
    const Row rows[] = {{"Totals", "FilesSentOK", "1"}, {"Commands", "/a", "2 d"}, {"New", "k", "v"},
                        {"new", "j", "w"},              {"totals", "CONNECTS", "4"}};
    {
        // The block ends the transaction before the single writes below begin.
        ProfileTransaction transaction(together.c_str());
        for (const Row& row : rows) ASSERT_EQ(transaction.Write(row.section, row.key, row.value), 0);
        char out[32];
        // A read inside the transaction sees the pending 4, although the disk still holds 3.
        EXPECT_EQ(transaction.Read("Totals", "Connects", "none", out, sizeof out), 0);
        EXPECT_STREQ(out, "4");
        EXPECT_EQ(ReadWholeFile(together), start);  // nothing on disk before the commit
        EXPECT_EQ(transaction.Commit(), 0);
    }
    for (const Row& row : rows) ASSERT_EQ(WriteProfileValue(oneByOne.c_str(), row.section, row.key, row.value), 0);
    EXPECT_EQ(ReadWholeFile(together), ReadWholeFile(oneByOne));
    EXPECT_EQ(Read(together, "New", "k"), "v");
}

TEST(ProfileTransaction, RefusedOrNoWritesLeaveTheFileAlone)
{
    TempDir dir;
    const std::string path = dir.File("p.ini");
    WriteWholeFile(path, "[S]\r\nk=1\r\n");
    const std::uint64_t before = test::FileIdentity(path);
    ASSERT_NE(before, 0u);
    {
        ProfileTransaction transaction(path.c_str());
        // A refused write returns -1 and leaves the transaction usable: the read still finds the
        // old value, and the commit succeeds with nothing to save.
        EXPECT_EQ(transaction.Write("S", "k", "2\r\nforged=1"), -1);
        EXPECT_EQ(transaction.Write("S", nullptr, "2"), -1);
        char out[8];
        EXPECT_EQ(transaction.Read("S", "k", "none", out, sizeof out), 0);
        EXPECT_STREQ(out, "1");
        EXPECT_EQ(transaction.Commit(), 0);
    }
    const std::uint64_t after = test::FileIdentity(path);
    ASSERT_NE(after, 0u);
    EXPECT_EQ(after, before);  // not even rewritten
    EXPECT_EQ(ReadWholeFile(path), "[S]\r\nk=1\r\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"p.ini"});
}

TEST(ProfileTransaction, FailedCommitReadsTheDiskAgain)
{
    TempDir dir;
    const std::string path = dir.File("missing/p.ini");
    {
        ProfileTransaction transaction(path.c_str());
        // The write succeeds because it only changes memory; the missing directory comes to light
        // at the commit.
        EXPECT_EQ(transaction.Write("S", "k", "1"), 0);
        EXPECT_EQ(transaction.Commit(), -1);
    }
    // The value that could not be saved must not stay in the cache and be read as if it were
    // stored.
    EXPECT_EQ(Read(path, "S", "k"), "none");
}

}  // namespace
}  // namespace kelvo
