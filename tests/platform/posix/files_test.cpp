// The POSIX backend's file calls on what only POSIX has: fifos, devices,
// hard links, non-blocking opens and file modes.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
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

// Only a path met by no link and written within the directory counts as
// plain; a regular file there is opened on the way, anything else is not.
// With the kernel's refusal of links off, as without openat2, nothing counts.
TEST(OpenPlainPathWithin, TellsPlainPathsAndOpensTheirRegularFiles)
{
    TempDir dir;
    MakeDirectory(dir.File("www/sub"));
    WriteWholeFile(dir.File("www/page.html"), "page");
    WriteWholeFile(dir.File("outside.html"), "outside");
    ASSERT_EQ(mkfifo(dir.File("www/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("page.html", dir.File("www/page-link").c_str()), 0);
    ASSERT_EQ(symlink("sub", dir.File("www/sub-link").c_str()), 0);
    ASSERT_EQ(symlink("www", dir.File("www-link").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.File("www").c_str(), real), nullptr);
    const std::string www = real;
    struct Row {
        std::string path;
        int result;
        bool opened;
    } rows[] = {
        {www + "/page.html", 0, true},
        {www + "/sub", 0, false},
        {www + "/pipe", 0, false},
        {www + "/missing.html", 0, false},
        {www + "/missing/page.html", 0, false},
        {www + "/page.html/inner", 0, false},
        {www + "/page-link", -1, false},
        {www + "/sub-link/missing.html", -1, false},
        {www + "/./page.html", -1, false},
        {www + "/sub/../page.html", -1, false},
        {www + "/../outside.html", -1, false},
        {www + "-link/page.html", -1, false},
        {dir.File("www-link/page.html"), -1, false},
    };
    for (bool refusing : {true, false}) {
        EnableLinkRefusingOpens(refusing);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path + (refusing ? "" : " without the kernel's refusal"));
            FileHandle file = kInvalidFile;
            std::uint64_t size = 0;
            std::int64_t lastWrite = 0;
            EXPECT_EQ(OpenPlainPathWithin(row.path.c_str(), www, &file, &size, &lastWrite), refusing ? row.result : -1);
            EXPECT_EQ(file != kInvalidFile, refusing && row.opened);
            // Looked up alone, nothing is opened.
            EXPECT_EQ(OpenPlainPathWithin(row.path.c_str(), www, nullptr, nullptr, nullptr), refusing ? row.result : -1);
            if (file == kInvalidFile) continue;
            EXPECT_EQ(size, 4u);
            EXPECT_EQ(fcntl(file, F_GETFL) & O_NONBLOCK, 0);
            static_cast<void>(CloseFile(file));
        }
    }
    EnableLinkRefusingOpens(true);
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

// The look a log takes before every line: a name left, moved or a second
// hard link, keeps the file; only the last name going away removes it.
TEST(IsFileRemoved, OnlyWhenTheOpenFileHasNoNameLeft)
{
    TempDir dir;
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForAppending(dir.File("log.txt").c_str(), &file), 0);
    ASSERT_EQ(AppendToOpenFile(file, "line\r\n", 6), 0);
    EXPECT_FALSE(IsFileRemoved(file));
    ASSERT_EQ(rename(dir.File("log.txt").c_str(), dir.File("moved.txt").c_str()), 0);
    EXPECT_FALSE(IsFileRemoved(file));
    EXPECT_FALSE(IsFileAtPath(file, dir.File("log.txt").c_str()));
    EXPECT_TRUE(IsFileAtPath(file, dir.File("moved.txt").c_str()));
    ASSERT_EQ(link(dir.File("moved.txt").c_str(), dir.File("second.txt").c_str()), 0);
    ASSERT_EQ(unlink(dir.File("moved.txt").c_str()), 0);
    EXPECT_FALSE(IsFileRemoved(file));
    ASSERT_EQ(unlink(dir.File("second.txt").c_str()), 0);
    EXPECT_TRUE(IsFileRemoved(file));
    static_cast<void>(CloseFile(file));
}

}  // namespace
}  // namespace kelvo
