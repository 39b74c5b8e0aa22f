// The files layer opens plain disk files only: never a device, a stream, or a
// name Windows would trim to another file's name.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/win32/file_names.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

TEST(FilesWin32, OpensOnlyPlainDiskFiles)
{
    TempDir dir;
    WriteWholeFile(dir.File("secret.pl"), "#!perl\n");
    test::MakeDirectory(dir.File("sub"));
    WriteWholeFile(dir.File("sub/console.txt"), "x");
    WriteWholeFile(dir.File("sub/nullish.txt"), "x");
    struct Row {
        const char* name;
        bool opens;
    };
    const Row rows[] = {
        {"secret.pl", true},           {"sub/console.txt", true},    {"sub\\nullish.txt", true},
        {"secret.pl.", false},         {"secret.pl ", false},        {"secret.pl. . ", false},
        {"secret.pl::$DATA", false},   {"secret.pl:hidden", false},  {"NUL", false},
        {"nul.txt", false},            {"Con", false},               {"sub/COM1/x.txt", false},
        {"LPT9.log", false},           {"aux .txt", false},          {"CONOUT$", false},
        {"secret.p?", false},          {"secret*", false},           {"sub/../secret.pl", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileHandle file = kInvalidFile;
        int result = OpenFileForReading(dir.File(row.name).c_str(), &file);
        EXPECT_EQ(result == 0, row.opens);
        if (result == 0) CloseFile(file);
        FileAttributes attributes{};
        EXPECT_EQ(GetFileAttributes(dir.File(row.name).c_str(), &attributes) == 0, row.opens);
    }
}

TEST(FilesWin32, PathRulesKeepDrivesAndRefuseDeviceForms)
{
    struct Row {
        const char* path;
        bool plain;
    };
    const Row rows[] = {
        {"C:\\kelvo\\htdocs\\index.html", true}, {"c:/kelvo/a.txt", true}, {"\\kelvo\\a.txt", true},
        {"C:", true},                             {"C:\\", true},           {"\\\\.\\C:\\a.txt", false},
        {"\\\\?\\C:\\a.txt", false},              {"C:\\a:b", false},       {"C:\\com9", false},
        {"C:\\com10", true},                      {"C:\\lpt", true},        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsPlainFilePath(row.path), row.plain);
    }
}

TEST(FilesWin32, WritesAppendsReplacesAndLists)
{
    TempDir dir;
    FileHandle file = kInvalidFile;
    ASSERT_EQ(CreateFileForWriting(dir.File("a.txt").c_str(), &file), 0);
    ASSERT_EQ(WriteToFile(file, "first\r\n", 7), 0);
    CloseFile(file);
    ASSERT_EQ(AppendToFile(dir.File("a.txt").c_str(), "second\r\n", 8), 0);
    ASSERT_EQ(AppendToFile(dir.File("new.txt").c_str(), "made", 4), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("a.txt")), "first\r\nsecond\r\n");
    EXPECT_EQ(ReadWholeFile(dir.File("new.txt")), "made");
    EXPECT_NE(CreateFileForWriting(dir.File("NUL").c_str(), &file), 0);
    EXPECT_NE(AppendToFile(dir.File("con").c_str(), "x", 1), 0);

    ASSERT_EQ(RenameFile(dir.File("a.txt").c_str(), dir.File("new.txt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("new.txt")), "first\r\nsecond\r\n");
    ASSERT_EQ(CreateDirectories(dir.File("x/y\\z").c_str()), 0);

    DirectoryHandle listing = nullptr;
    ASSERT_EQ(OpenDirectory(dir.path().c_str(), &listing), 0);
    std::set<std::string> names;
    DirectoryEntry entry{};
    while (ReadDirectory(listing, &entry) == 0) {
        names.insert(entry.name);
        if (std::string(entry.name) == "new.txt") {
            EXPECT_EQ(entry.size, 15u);
        }
        if (std::string(entry.name) == "x") {
            EXPECT_TRUE(entry.isDirectory);
        }
    }
    CloseDirectory(listing);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "new.txt", "x"}));

    std::uint64_t size = 0;
    std::int64_t written = 0;
    test::SetModificationTime(dir.File("new.txt"), 1700000000);
    ASSERT_EQ(OpenFileForReadingWithInfo(dir.File("new.txt").c_str(), &file, &size, &written), 0);
    CloseFile(file);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(written, 1700000000);
}

}  // namespace
}  // namespace kelvo
