// The POSIX backend's file calls on what only POSIX has: fifos, devices,
// hard links, non-blocking opens and file modes.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::MakeDirectory;
using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// A pipe nobody writes to, a device that never ends, a directory: none is a
// file, and none may hold the open (a blocking open would hang the test).
TEST(OpenFileForReading, OpensRegularFilesOnlyAndNeverWaits)
{
    TempDir dir;
    WriteWholeFile(dir.File("page.html"), "page");
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero-link").c_str()), 0);
    ASSERT_EQ(symlink("page.html", dir.File("page-link").c_str()), 0);
    MakeDirectory(dir.File("folder"));
    struct Row {
        const char* name;
        int result;
    } rows[] = {
        {"page.html", 0}, {"page-link", 0}, {"pipe", -1}, {"zero-link", -1}, {"folder", -1}, {"missing", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileHandle file = kInvalidFile;
        std::uint64_t size = 0;
        std::int64_t lastWrite = 0;
        EXPECT_EQ(OpenFileForReadingWithInfo(dir.File(row.name).c_str(), &file, &size, &lastWrite), row.result);
        if (row.result != 0) continue;
        EXPECT_EQ(size, 4u);
        // The descriptor blocks again: the flag that kept the open from waiting is gone.
        EXPECT_EQ(fcntl(file, F_GETFL) & O_NONBLOCK, 0);
        static_cast<void>(CloseFile(file));
    }
}

TEST(CreateFileForWriting, EmptiesAFileOfItsOwnAndRefusesEverythingElse)
{
    TempDir dir;
    WriteWholeFile(dir.File("old.txt"), "old body");
    chmod(dir.File("old.txt").c_str(), 0644);
    WriteWholeFile(dir.File("target.txt"), "kept");
    ASSERT_EQ(symlink("target.txt", dir.File("link.txt").c_str()), 0);
    ASSERT_EQ(link(dir.File("target.txt").c_str(), dir.File("hard.txt").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.File("lonely-pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.File("read-pipe").c_str(), 0600), 0);
    int reader = open(dir.File("read-pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    MakeDirectory(dir.File("folder"));

    FileHandle file = kInvalidFile;
    ASSERT_EQ(CreateFileForWriting(dir.File("old.txt").c_str(), &file), 0);
    ASSERT_EQ(WriteToFile(file, "new", 3), 0);
    static_cast<void>(CloseFile(file));
    EXPECT_EQ(ReadWholeFile(dir.File("old.txt")), "new");
    struct stat info{};
    ASSERT_EQ(stat(dir.File("old.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    for (const char* name : {"link.txt", "hard.txt", "lonely-pipe", "read-pipe", "folder"}) {
        SCOPED_TRACE(name);
        file = kInvalidFile;
        EXPECT_EQ(CreateFileForWriting(dir.File(name).c_str(), &file), -1);
        EXPECT_EQ(file, kInvalidFile);
    }
    EXPECT_EQ(ReadWholeFile(dir.File("target.txt")), "kept");
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0);  // nothing was written through the pipe
    close(reader);
}

}  // namespace
}  // namespace kelvo
