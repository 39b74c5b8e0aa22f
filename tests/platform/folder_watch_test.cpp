#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::TempDir;

// A change told within the deadline.
bool ChangeTold(FolderWatch watch)
{
    bool changed = false;
    return test::WaitUntil([&] { return WaitForFolderChange(watch, 100, &changed) == 0 && changed; });
}

// Takes what is still to be told, so the next change is told on its own.
void TakeEverythingTold(FolderWatch watch)
{
    bool changed = true;
    while (changed) ASSERT_EQ(WaitForFolderChange(watch, 50, &changed), 0);
}

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OpenFolderWatch(&watch), 0); }
    void TearDown() override { CloseFolderWatch(watch); }

    TempDir dir;
    FolderWatch watch = nullptr;
};

TEST_F(FolderWatchTest, TellsOfEveryNameMadeRemovedOrRenamed)
{
    test::WriteWholeFile(dir.File("old.txt"), "x");
    test::WriteWholeFile(dir.File("new.txt"), "y");  // replaced by old.txt below
    ASSERT_EQ(WatchFolder(watch, dir.path().c_str()), 0);
    struct Row {
        const char* name;
        std::function<bool()> change;
    };
    const Row rows[] = {
        {"a file made", [&] { test::WriteWholeFile(dir.File("log.txt"), "line\r\n"); return true; }},
        {"a file renamed", [&] { return RenameFile(dir.File("log.txt").c_str(), dir.File("log.1").c_str()) == 0; }},
        {"a file removed", [&] { return RemoveFile(dir.File("log.1").c_str()) == 0; }},
        {"a file replaced by a rename",
         [&] { return RenameFile(dir.File("old.txt").c_str(), dir.File("new.txt").c_str()) == 0; }},
        {"a folder made", [&] { test::MakeDirectory(dir.File("sub")); return true; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(TakeEverythingTold(watch));
        ASSERT_TRUE(row.change());
        EXPECT_TRUE(ChangeTold(watch));
    }
}

TEST_F(FolderWatchTest, AWaitWithNothingChangedEndsAtItsTimeOrAtAWake)
{
    ASSERT_EQ(WatchFolder(watch, dir.path().c_str()), 0);
    bool changed = true;
    ASSERT_EQ(WaitForFolderChange(watch, 20, &changed), 0);
    EXPECT_FALSE(changed);
    // A wait far longer than any test is ended by a wake from another thread.
    std::thread waker([&] { EXPECT_EQ(WakeFolderWatch(watch), 0); });
    changed = true;
    EXPECT_EQ(WaitForFolderChange(watch, 3600 * 1000, &changed), 0);
    EXPECT_FALSE(changed);
    waker.join();
}

TEST_F(FolderWatchTest, AFolderThatIsNotThereIsNotWatchedAndAnotherCanBe)
{
    EXPECT_NE(WatchFolder(watch, dir.File("missing").c_str()), 0);
    bool changed = true;
    ASSERT_EQ(WaitForFolderChange(watch, 20, &changed), 0);
    EXPECT_FALSE(changed);
    // Watching one folder, then another: only the second is told of.
    test::MakeDirectory(dir.File("first"));
    test::MakeDirectory(dir.File("second"));
    ASSERT_EQ(WatchFolder(watch, dir.File("first").c_str()), 0);
    ASSERT_EQ(WatchFolder(watch, dir.File("second").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(TakeEverythingTold(watch));
    test::WriteWholeFile(dir.File("first/a.txt"), "a");
    ASSERT_EQ(WaitForFolderChange(watch, 50, &changed), 0);
    EXPECT_FALSE(changed);
    test::WriteWholeFile(dir.File("second/b.txt"), "b");
    EXPECT_TRUE(ChangeTold(watch));
}

// A folder named in UTF-8, as the files layer takes every name, is watched
// as the very folder that layer opens.
TEST_F(FolderWatchTest, AFolderNamedInUtf8IsWatched)
{
    const std::string folder = dir.File("caf\xc3\xa9");
    ASSERT_EQ(CreateDirectories(folder.c_str()), 0);
    ASSERT_EQ(WatchFolder(watch, folder.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(TakeEverythingTold(watch));
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForAppending((folder + "/log.txt").c_str(), &file), 0);
    static_cast<void>(CloseFile(file));
    EXPECT_TRUE(ChangeTold(watch));
}

}  // namespace
}  // namespace kelvo
