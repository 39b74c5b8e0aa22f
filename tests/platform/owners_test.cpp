#include "platform/owners.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::FileExists;
using test::TempDir;
using test::WriteWholeFile;

bool IsOpen(FileHandle file) { return test::IsDescriptorOpen(file); }

TEST(OwnedFile, ClosesOnEveryWayOutUnlessReleased)
{
    TempDir dir;
    WriteWholeFile(dir.File("a"), "a");
    WriteWholeFile(dir.File("b"), "b");

    FileHandle scoped = kInvalidFile;
    {
        OwnedFile file;
        ASSERT_EQ(OpenFileForReading(dir.File("a").c_str(), file.Receive()), 0);
        scoped = file.get();
        EXPECT_TRUE(IsOpen(scoped));
    }
    EXPECT_FALSE(IsOpen(scoped));

    OwnedFile reused;
    ASSERT_EQ(OpenFileForReading(dir.File("a").c_str(), reused.Receive()), 0);
    FileHandle first = reused.get();
    // Receiving again gives back what was held before the new open.
    FileHandle* slot = reused.Receive();
    EXPECT_FALSE(IsOpen(first));
    ASSERT_EQ(OpenFileForReading(dir.File("b").c_str(), slot), 0);
    FileHandle second = reused.get();
    reused.Close();
    EXPECT_TRUE(reused.empty());
    EXPECT_FALSE(IsOpen(second));

    FileHandle released = kInvalidFile;
    {
        OwnedFile file;
        ASSERT_EQ(OpenFileForReading(dir.File("a").c_str(), file.Receive()), 0);
        released = file.Release();
    }
    EXPECT_TRUE(IsOpen(released));
    EXPECT_EQ(CloseFile(released), 0);
}

TEST(WorkFile, RemovedOnScopeExitOnlyWhenNamedWhole)
{
    TempDir dir;
    const std::string path = dir.File("CGIIN0.TXT");
    {
        WorkFile work;
        ASSERT_TRUE(work.Name(path));
        WriteWholeFile(path, "body");
    }
    EXPECT_FALSE(FileExists(path));

    // A name one byte too long for the text would be cut to another file's
    // name: it is never taken, and that other file stays.
    const std::string cut = path + std::string(kMaxPath - 1 - path.size(), 'x');
    ASSERT_EQ(cut.size(), kMaxPath - 1);
    WriteWholeFile(cut, "someone else's");
    {
        WorkFile work;
        EXPECT_FALSE(work.Name(cut + "y"));
    }
    EXPECT_TRUE(FileExists(cut));
    {
        WorkFile work;
        EXPECT_TRUE(work.Name(cut));
    }
    EXPECT_FALSE(FileExists(cut));

    // Removed early, it is not removed again: a file made there since stays.
    {
        WorkFile work;
        ASSERT_TRUE(work.Name(path));
        work.Remove();
        WriteWholeFile(path, "later");
    }
    EXPECT_TRUE(FileExists(path));
}

}  // namespace
}  // namespace kelvo
