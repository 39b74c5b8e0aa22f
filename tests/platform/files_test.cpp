#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::MakeDirectory;
using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// Resolves links with the standard library, as a second opinion on GetRealPath. A path that can't
// be resolved gives an empty string instead of an exception.
std::string RealPathOf(const std::string& path)
{
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? "" : real.string();
}

TEST(IsPathWithin, WholeElementsOfTheDirectory)
{
    struct Row {
        const char* path;
        const char* directory;
        bool within;
    } rows[] = {
        {"/srv/web", "/srv/web", true},        {"/srv/web/a.txt", "/srv/web", true},
        {"/srv/web2/a.txt", "/srv/web", false}, {"/srv", "/srv/web", false},
        {"/etc/passwd", "/", true},            {"/srv/web/a", "", false},
    };
    // "/srv/web2/a.txt" starts with the text "/srv/web", but the next character is "2" and not a
    // slash, so it is outside. "/" already ends in its slash and still holds "/etc/passwd"; an
    // empty directory holds nothing.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " in " + row.directory);
        EXPECT_EQ(IsPathWithin(row.path, row.directory), row.within);
    }
}

TEST(GetOpenedFilePath, NamesTheFileOpenedNotWhatThePathLeadsToNow)
{
    TempDir dir;
    MakeDirectory(dir.File("www"));
    WriteWholeFile(dir.File("www/page.html"), "page");
    WriteWholeFile(dir.File("secret.txt"), "secret");
    ASSERT_TRUE(test::MakeSymbolicLink("../secret.txt", dir.File("www/out-link")));
    const std::string www = RealPathOf(dir.File("www"));

    RealPath real;
    ASSERT_EQ(GetRealPath(dir.File("www/out-link").c_str(), real), 0);
    EXPECT_EQ(real.view(), RealPathOf(dir.File("secret.txt")));
    EXPECT_EQ(GetRealPath(dir.File("www/missing").c_str(), real), -1);

    FileHandle outside = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(dir.File("www/out-link").c_str(), &outside), 0);
    ASSERT_EQ(GetOpenedFilePath(outside, real), 0);
    EXPECT_EQ(real.view(), RealPathOf(dir.File("secret.txt")));
    static_cast<void>(CloseFile(outside));

    // A link swapped in after the open changes nothing about what was opened.
    FileHandle inside = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(dir.File("www/page.html").c_str(), &inside), 0);
    const std::string page = RealPathOf(dir.File("www/page.html"));
    ASSERT_EQ(std::rename(dir.File("www/out-link").c_str(), dir.File("www/page.html").c_str()), 0);
    ASSERT_EQ(GetOpenedFilePath(inside, real), 0);
    // Replaced, the file keeps its name with the kernel's " (deleted)" after it.
    EXPECT_EQ(real.view().substr(0, page.size()), page);
    static_cast<void>(CloseFile(inside));

    DirectoryHandle directory = nullptr;
    ASSERT_EQ(OpenDirectory(dir.File("www").c_str(), &directory), 0);
    ASSERT_EQ(GetOpenedDirectoryPath(directory, real), 0);
    EXPECT_EQ(real.view(), www);
    CloseDirectory(directory);
}

}  // namespace
}  // namespace kelvo
