// Profile files on disk through the Win32 calls: the same bytes as on Linux,
// saves that never replace an edit made meanwhile, and no temporaries left.
#include "store/profile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// Runs the profile load, stamp and save calls on real files in a temporary directory and compares
// the exact bytes left there. The first test loads a file, changes the table in memory and saves
// under the stamp taken at load, then tries again after an outside edit. The second goes through
// the calls that read and write one value by path. Names lists a directory's files without its
// sub-directories, so a temporary left by a save would show as an extra name.
std::set<std::string> Names(const std::string& directory)
{
    std::set<std::string> names;
    DirectoryHandle listing = nullptr;
    if (OpenDirectory(directory.c_str(), &listing) != 0) return names;
    DirectoryEntry entry{};
    while (ReadDirectory(listing, &entry) == 0)
        if (!entry.isDirectory) names.insert(entry.name);
    static_cast<void>(CloseDirectory(listing));
    return names;
}

TEST(ProfileWin32, SavesWithTheExpectedStampOnly)
{
    TempDir dir;
    std::string path = dir.File("count.log");
    WriteWholeFile(path, "[Files]\r\n/a.html=1\r\n");
    ProfileTable table;
    ProfileFileStamp stamp;
    ASSERT_EQ(LoadProfileFile(path.c_str(), &table, &stamp), 0);
    EXPECT_TRUE(stamp.exists);
    EXPECT_TRUE(stamp.SameAs(StampProfileFile(path.c_str())));
    ASSERT_EQ(table.Write("Files", "/b.html", "2"), 0);
    std::string content;
    table.AppendText(content);
    EXPECT_EQ(content, "[Files]\r\n/a.html=1\r\n/b.html=2\r\n");

    ProfileFileStamp saved;
    ASSERT_EQ(SaveProfileFile(path.c_str(), content, &saved, &stamp), 0);
    EXPECT_EQ(ReadWholeFile(path), content);
    EXPECT_TRUE(saved.SameAs(StampProfileFile(path.c_str())));

    // An administrator's edit since the stamp is kept, and the save fails.
    WriteWholeFile(path, "[Files]\r\n/edited.html=9\r\n");
    // The stamps swap roles here: saved, describing the file as the first save left it, is now the
    // expected one, and stamp only takes the output.
    EXPECT_NE(SaveProfileFile(path.c_str(), content, &stamp, &saved), 0);
    EXPECT_EQ(ReadWholeFile(path), "[Files]\r\n/edited.html=9\r\n");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"count.log"}));

    EXPECT_FALSE(StampProfileFile(dir.File("missing.log").c_str()).exists);
    // A directory at the path counts as no profile file, just like a missing name.
    EXPECT_FALSE(StampProfileFile(dir.path().c_str()).exists);
    // The suffix is a dot and six characters: "aZ09xy" matches, the five of "aZ09x" do not.
    EXPECT_TRUE(IsProfileTemporaryName("count.log.aZ09xy", "count.log"));
    EXPECT_FALSE(IsProfileTemporaryName("count.log.aZ09x", "count.log"));
}

TEST(ProfileWin32, StringsReadAndWriteThroughTheFile)
{
    TempDir dir;
    std::string path = dir.File("ref.log");
    ASSERT_EQ(WriteProfileValue(path.c_str(), "Refs", "http://x/", "1"), 0);
    // Section and key match whatever their case, so this replaces the value, while the file keeps
    // the spelling of the first write.
    ASSERT_EQ(WriteProfileValue(path.c_str(), "refs", "HTTP://X/", "2"), 0);
    char value[16];
    EXPECT_EQ(ReadProfileValue(path.c_str(), "REFS", "http://x/", "0", value, sizeof value), 0);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(ReadWholeFile(path), "[Refs]\r\nhttp://x/=2\r\n");
}

}  // namespace
}  // namespace kelvo
