// The files layer opens plain disk files only: never a device, a stream, or a
// name Windows would trim to another file's name.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/memory.h"
#include "platform/win32/file_names.h"
#include "platform/win32/windows_api.h"
#include "tests/support/test_support.h"
#include "tests/win32/planted_links.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// True when what the handle has open lies within directory, as the file
// system names it now.
bool OpenedWithin(FileHandle file, std::string_view directory)
{
    // A failed path lookup ends the && before the comparison, so a handle whose path can't be read
    // counts as outside the directory, and an unfilled path is never judged.
    RealPath real;
    return GetOpenedFilePath(file, real) == 0 && IsPathWithin(real, directory);
}
// The same check for a directory handle, whose path comes from its own lookup function; the
// handle's type picks the overload.
bool OpenedWithin(DirectoryHandle opened, std::string_view directory)
{
    RealPath real;
    return GetOpenedDirectoryPath(opened, real) == 0 && IsPathWithin(real, directory);
}

// Each name goes through two entry points, opening and asking for attributes, and both must give
// the same verdict. A name refused by one but answered by the other would still tell a caller what
// exists.
TEST(FilesWin32, OpensOnlyPlainDiskFiles)
{
    // The files that trimmed names would land on are really there. "secret.pl." fails because it
    // is refused, not because nothing would be found: Windows would drop the dot and open
    // secret.pl.
    TempDir dir;
    WriteWholeFile(dir.File("secret.pl"), "#!perl\n");
    test::MakeDirectory(dir.File("sub"));
    WriteWholeFile(dir.File("sub/console.txt"), "x");
    WriteWholeFile(dir.File("sub/nullish.txt"), "x");
    struct Row {
        const char* name;
        bool opens;
    };
    // Device names count per path component and without their extension: "nul.txt", "aux .txt" and
    // the folder in "sub/COM1/x.txt" are refused, while "console.txt" and "nullish.txt" merely
    // begin like devices and open. "::$DATA" is another spelling of a file's main stream, so it
    // would reach secret.pl itself. A ".." between plain names is allowed.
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
        if (result == 0) static_cast<void>(CloseFile(file));
        FileAttributes attributes{};
        EXPECT_EQ(GetPathAttributes(dir.File(row.name).c_str(), &attributes) == 0, row.opens);
    }
}

// The test creates none of these paths, so the rows expected to be plain show that the verdict
// rests on the text of the path and not on what is on the disk.
TEST(FilesWin32, PathRulesKeepDrivesAndRefuseDeviceForms)
{
    struct Row {
        const char* path;
        bool plain;
    };
    // A colon is accepted after the drive letter but not later, as in "C:\a:b". A device name
    // takes one digit: "com9" is refused, while "com10" and a bare "lpt" are ordinary names. The
    // last row follows the same rule, with a 0 after the superscript digit. Its literal is in two
    // pieces because a hex escape would otherwise swallow the 0 as a further digit.
    const Row rows[] = {
        {"C:\\kelvo\\htdocs\\index.html", true}, {"c:/kelvo/a.txt", true}, {"\\kelvo\\a.txt", true},
        {"C:", true},                             {"C:\\", true},           {"\\\\.\\C:\\a.txt", false},
        {"\\\\?\\C:\\a.txt", false},              {"C:\\a:b", false},       {"C:\\com9", false},
        {"C:\\com10", true},                      {"C:\\lpt", true},        {"", false},
        // Superscript digits name devices too, in the ANSI code page and in UTF-8.
        {"C:\\COM\xB9", false},                   {"C:\\lpt\xB2.txt", false}, {"C:\\com\xC2\xB3", false},
        {"C:\\LPT\xC2\xB9 .log", false},          {"C:\\com\xC2\xB9" "0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsPlainFilePath(row.path), row.plain);
    }
}

// The steps build on each other: a.txt is written, appended to and renamed over new.txt, and the
// listing, size and time checks at the end depend on what those steps left behind.
TEST(FilesWin32, WritesAppendsReplacesAndLists)
{
    TempDir dir;
    FileHandle file = kInvalidFile;
    ASSERT_EQ(CreateFileForWriting(dir.File("a.txt").c_str(), &file), 0);
    ASSERT_EQ(WriteToFile(file, "first\r\n", 7), 0);
    static_cast<void>(CloseFile(file));
    // This append takes a path, not a handle, so the writer is closed first and both parts must
    // show up in one file.
    ASSERT_EQ(AppendToFile(dir.File("a.txt").c_str(), "second\r\n", 8), 0);
    // Appending to a name that doesn't exist makes the file; here it also supplies the old content
    // that the rename below has to replace.
    ASSERT_EQ(AppendToFile(dir.File("new.txt").c_str(), "made", 4), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("a.txt")), "first\r\nsecond\r\n");
    EXPECT_EQ(ReadWholeFile(dir.File("new.txt")), "made");
    // The write paths must refuse device names too. On a real NUL both calls could succeed and the
    // data would vanish without an error.
    EXPECT_NE(CreateFileForWriting(dir.File("NUL").c_str(), &file), 0);
    EXPECT_NE(AppendToFile(dir.File("con").c_str(), "x", 1), 0);

    // The target already exists with "made" in it, so this passes only if a rename replaces an
    // existing file.
    ASSERT_EQ(RenameFile(dir.File("a.txt").c_str(), dir.File("new.txt").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("new.txt")), "first\r\nsecond\r\n");
    // Missing parents are made along the way, and both kinds of slash separate components. The
    // listing below isn't recursive, so of the three folders it shows just x.
    ASSERT_EQ(CreateDirectories(dir.File("x/y\\z").c_str()), 0);

    DirectoryHandle listing = nullptr;
    ASSERT_EQ(OpenDirectory(dir.path().c_str(), &listing), 0);
    std::set<std::string> names;
    DirectoryEntry entry{};
    // A nonzero result ends the loop, at the end of the folder as well as on an error; the
    // comparison of the full set of names below would reveal a listing cut short.
    while (ReadDirectory(listing, &entry) == 0) {
        names.insert(entry.name);
        if (std::string(entry.name) == "new.txt") {
            // 7 bytes of "first\r\n" plus 8 of "second\r\n" make 15.
            EXPECT_EQ(entry.size, 15u);
        }
        if (std::string(entry.name) == "x") {
            EXPECT_TRUE(entry.isDirectory);
        }
    }
    static_cast<void>(CloseDirectory(listing));
    // The exact set also proves absences: a.txt went with the rename, and the refused NUL and con
    // left no file behind. The "." and ".." entries are passed on, so callers have to expect them.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "new.txt", "x"}));

    std::uint64_t size = 0;
    std::int64_t written = 0;
    // The time is set after the last write, since a later write would move it again.
    test::SetModificationTime(dir.File("new.txt"), 1700000000);
    ASSERT_EQ(OpenFileForReadingWithInfo(dir.File("new.txt").c_str(), &file, &size, &written), 0);
    static_cast<void>(CloseFile(file));
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(written, 1700000000);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Absolute means independent of any current drive or folder. "C:scripts" depends on the current
// folder of drive C and "\kelvo\cgi-bin" on the current drive, so both are refused, and the digit
// in "1:\x" is no drive letter.
TEST(FilesWin32, AbsolutePathsHaveADriveAndSeparatorOrAShare)
{
    struct Row {
        const char* path;
        bool absolute;
    };
    const Row rows[] = {
        {"C:\\kelvo\\cgi-bin", true}, {"d:/scripts", true},  {"\\\\server\\share\\cgi", true},
        {"//server/share", true},     {"C:", false},         {"C:scripts", false},
        {"\\kelvo\\cgi-bin", false},  {"/kelvo", false},     {"cgi-bin", false},
        {"", false},                  {"1:\\x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsAbsolutePath(row.path), row.absolute);
    }
}

// Confinement is checked three ways: on real paths of existing files, on bare strings, and on
// handles already open.
TEST(FilesWin32, RealPathsAreConfinedToTheirDirectoryIgnoringCase)
{
    TempDir dir;
    test::MakeDirectory(dir.File("www"));
    test::MakeDirectory(dir.File("www/sub"));
    test::MakeDirectory(dir.File("www-other"));
    WriteWholeFile(dir.File("www/sub/page.html"), "x");
    WriteWholeFile(dir.File("www-other/page.html"), "y");
    RealPath root;
    ASSERT_EQ(GetRealPath(dir.File("www").c_str(), root), 0);
    // A colon in second place means the real path starts with a drive letter, not with the "\\?\"
    // form that Windows can return for an opened file.
    EXPECT_EQ(root[1], ':');
    RealPath page;
    ASSERT_EQ(GetRealPath(dir.File("www/sub/../sub/page.html").c_str(), page), 0);
    EXPECT_TRUE(IsPathWithin(page, root));
    RealPath other;
    ASSERT_EQ(GetRealPath(dir.File("www-other/page.html").c_str(), other), 0);
    EXPECT_FALSE(IsPathWithin(other, root));
    // A file that doesn't exist has no real path, so the call must fail instead of returning a
    // tidied version of the text.
    EXPECT_NE(GetRealPath(dir.File("www/missing.html").c_str(), page), 0);

    struct Row {
        const char* path;
        const char* directory;
        bool within;
    };
    // A match must end at a separator or at the end of the path: "C:\www-other\a" fails because
    // "-" follows the prefix. "C:\" already ends in its separator, so what follows it counts as
    // within. A directory lies within itself, and letter case is ignored.
    const Row rows[] = {
        {"C:\\www\\a.html", "C:\\www", true},  {"c:\\WWW\\a.html", "C:\\www", true},
        {"C:\\www", "C:\\www", true},          {"C:\\www-other\\a", "C:\\www", false},
        {"C:\\anything", "C:\\", true},        {"D:\\www\\a", "C:\\www", false},
        {"C:\\ww", "C:\\www", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsPathWithin(row.path, row.directory), row.within);
    }

    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(dir.File("www/sub/page.html").c_str(), &file), 0);
    EXPECT_TRUE(OpenedWithin(file, root));
    EXPECT_FALSE(OpenedWithin(file, other));
    static_cast<void>(CloseFile(file));
    DirectoryHandle listing = nullptr;
    ASSERT_EQ(OpenDirectory(dir.File("www/sub").c_str(), &listing), 0);
    // The location is asked before the first read, and the full set of names below shows that
    // asking uses up no entries.
    EXPECT_TRUE(OpenedWithin(listing, root));
    std::set<std::string> names;
    DirectoryEntry entry{};
    while (ReadDirectory(listing, &entry) == 0) names.insert(entry.name);
    static_cast<void>(CloseDirectory(listing));
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "page.html"}));
}

TEST(FilesWin32, AppendsGoToTheEndAndAMovedFileIsNoLongerAtItsPath)
{
    TempDir dir;
    std::string path = dir.File("access.log");
    FileHandle first = kInvalidFile;
    FileHandle second = kInvalidFile;
    // Two handles on one file stand for two writers. The first handle's own write ended at byte 5,
    // yet its second one must land at byte 10, after the other's line; writing at a remembered
    // position would overwrite "two".
    ASSERT_EQ(OpenFileForAppending(path.c_str(), &first), 0);
    ASSERT_EQ(OpenFileForAppending(path.c_str(), &second), 0);
    EXPECT_EQ(AppendToOpenFile(first, "one\r\n", 5), 0);
    EXPECT_EQ(AppendToOpenFile(second, "two\r\n", 5), 0);
    EXPECT_EQ(AppendToOpenFile(first, "three\r\n", 7), 0);
    EXPECT_EQ(ReadWholeFile(path), "one\r\ntwo\r\nthree\r\n");
    EXPECT_TRUE(IsFileAtPath(first, path.c_str()));
    static_cast<void>(CloseFile(second));
    // The first handle stays open across the rename. Windows permits that only if the file was
    // opened with delete sharing, so dropping that share mode would break this step.
    ASSERT_EQ(RenameFile(path.c_str(), dir.File("access.old").c_str()), 0);
    EXPECT_FALSE(IsFileAtPath(first, path.c_str()));
    // A different file now has the old name. The answer must still be no, because the check
    // compares the file's identity and not merely whether something exists at the path.
    WriteWholeFile(path, "new");
    EXPECT_FALSE(IsFileAtPath(first, path.c_str()));
    EXPECT_TRUE(IsFileAtPath(first, dir.File("access.old").c_str()));
    static_cast<void>(CloseFile(first));
}

// A log deleted while the server holds it open is noticed, as is one that was
// only renamed: it still has a name.
TEST(FilesWin32, AnOpenFileKnowsWhenItsNameIsGone)
{
    TempDir dir;
    std::string path = dir.File("access.log");
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileForAppending(path.c_str(), &file), 0);
    // An open file that still has its name must not be reported removed; otherwise a log would be
    // made again for no reason.
    EXPECT_FALSE(IsFileRemoved(file));
    ASSERT_EQ(RenameFile(path.c_str(), dir.File("access.old").c_str()), 0);
    EXPECT_FALSE(IsFileRemoved(file));
    ASSERT_EQ(RemoveFile(dir.File("access.old").c_str()), 0);
    // Wine keeps the name of a file deleted while open until its close, and
    // reports no pending deletion.
    const bool removed = IsFileRemoved(file);
    // The name is looked up before the handle is closed, because closing completes a pending
    // deletion and would hide that the name had stayed.
    const bool nameStays = GetFileAttributesA(dir.File("access.old").c_str()) != INVALID_FILE_ATTRIBUTES;
    static_cast<void>(CloseFile(file));
    // The skip needs both signs. If the name is gone but the handle doesn't report it, the test
    // goes on and fails.
    if (!removed && nameStays) GTEST_SKIP() << "a file deleted while open keeps its name here";
    EXPECT_TRUE(removed);
}

TEST(FilesWin32, CreateForWritingRefusesAFileWithOtherNames)
{
    TempDir dir;
    WriteWholeFile(dir.File("kept.txt"), "keep me");
    // A hard link is a second name for the same file, so emptying link.txt would also empty
    // kept.txt. That is why creation must fail before any content is touched.
    ASSERT_TRUE(CreateHardLinkA(dir.File("link.txt").c_str(), dir.File("kept.txt").c_str(), nullptr));
    FileHandle file = kInvalidFile;
    EXPECT_NE(CreateFileForWriting(dir.File("link.txt").c_str(), &file), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("kept.txt")), "keep me");
    test::MakeDirectory(dir.File("folder"));
    EXPECT_NE(CreateFileForWriting(dir.File("folder").c_str(), &file), 0);
    // A file with a single name is reused and emptied. Without the emptying, writing 3 bytes over
    // it would leave "newger old content".
    WriteWholeFile(dir.File("old.txt"), "longer old content");
    ASSERT_EQ(CreateFileForWriting(dir.File("old.txt").c_str(), &file), 0);
    ASSERT_EQ(WriteToFile(file, "new", 3), 0);
    static_cast<void>(CloseFile(file));
    EXPECT_EQ(ReadWholeFile(dir.File("old.txt")), "new");
}

TEST(MemoryWin32, PagesComeZeroFilledAndGoBackWhole)
{
    // The size is 196708 bytes, deliberately not a whole number of pages, so the last byte lies in
    // a page that is only partly asked for and must still be zeroed and writable.
    constexpr std::size_t kSize = 3 * 65536 + 100;
    auto* block = static_cast<unsigned char*>(MapMemory(kSize));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[kSize - 1], 0);
    block[kSize - 1] = 7;
    UnmapMemory(block, kSize);
    // A request for nothing gives null, so a caller can't tell it from a failed mapping by the
    // pointer alone.
    EXPECT_EQ(MapMemory(0), nullptr);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// Works on its own copy of the path, so the caller's string keeps its slashes: "www/out" becomes
// "www\out".
std::string Windows(std::string path)
{
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Where the system lets this user make symbolic links (Wine does, Windows
// in developer mode or as administrator).
bool MakeLink(const std::string& link, const std::string& target, bool directory)
{
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | kUnprivileged;
    // The second try drops the unprivileged flag, because Windows versions that don't know it
    // reject the whole call, even for an administrator.
    return CreateSymbolicLinkA(link.c_str(), target.c_str(), flags) != 0 ||
           CreateSymbolicLinkA(link.c_str(), target.c_str(), flags & ~kUnprivileged) != 0;
}

// Wine 8 makes links it does not yet follow: there the test is skipped, and
// it runs on Windows (as administrator or in developer mode).
TEST(FilesWin32, LinksAreJudgedByWhatTheyReach)
{
    TempDir dir;
    test::MakeDirectory(dir.File("www"));
    test::MakeDirectory(dir.File("www/sub"));
    test::MakeDirectory(dir.File("outside"));
    WriteWholeFile(dir.File("outside/secret.txt"), "secret");
    WriteWholeFile(dir.File("www/sub/page.html"), "page");
    // By its text www/out lies within www, but it leads to the sibling folder outside; only
    // resolving the link shows the difference.
    if (!MakeLink(Windows(dir.File("www/out")), Windows(dir.File("outside")), true))
        GTEST_SKIP() << "no symbolic links here";
    ASSERT_TRUE(MakeLink(Windows(dir.File("www/in")), Windows(dir.File("www/sub")), true));
    // Making a link doesn't prove that it is followed, so a file is looked up through it before
    // anything is judged.
    if (GetFileAttributesA(Windows(dir.File("www/in/page.html")).c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "symbolic links are made but not followed here";
    RealPath root;
    ASSERT_EQ(GetRealPath(dir.File("www").c_str(), root), 0);
    struct Row {
        const char* name;
        bool within;
    };
    const Row rows[] = {{"www/in/page.html", true}, {"www/out/secret.txt", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RealPath real;
        ASSERT_EQ(GetRealPath(dir.File(row.name).c_str(), real), 0);
        EXPECT_EQ(IsPathWithin(real, root), row.within) << real.c_str();
        FileHandle file = kInvalidFile;
        // Opening succeeds for both rows, even the one that leads outside. The files layer doesn't
        // confine links by itself: a caller has to compare the opened path with its root.
        ASSERT_EQ(OpenFileForReading(dir.File(row.name).c_str(), &file), 0);
        EXPECT_EQ(OpenedWithin(file, root), row.within);
        static_cast<void>(CloseFile(file));
    }
    DirectoryHandle listing = nullptr;
    ASSERT_EQ(OpenDirectory(dir.File("www/out").c_str(), &listing), 0);
    EXPECT_FALSE(OpenedWithin(listing, root));
    DirectoryEntry entry{};
    bool found = false;
    while (ReadDirectory(listing, &entry) == 0) found = found || std::string(entry.name) == "secret.txt";
    // The listing really shows the outside folder's content, so the refusal above concerns a
    // directory that can be read, not an empty or failed one.
    EXPECT_TRUE(found);
    static_cast<void>(CloseDirectory(listing));
    ASSERT_EQ(OpenDirectory(dir.File("www/in").c_str(), &listing), 0);
    EXPECT_TRUE(OpenedWithin(listing, root));
    static_cast<void>(CloseDirectory(listing));
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A work file is emptied and written, read again and removed through what
// was made.
TEST(FilesWin32, WorkFileIsReadAgainAndRemovedThroughWhatWasMade)
{
    TempDir dir;
    const std::string path = Windows(dir.File("CGIIN0.TXT"));
    // The leftover content is longer than the new one, so bytes that were not emptied would show
    // up after "body" when it is read back.
    WriteWholeFile(path, "a longer body of an earlier request");
    // The anchor outlives the writer. Reading again and removing both take it along with the path,
    // which ties them to the file made here and not to whatever has the name by then.
    FileHandle anchor = kInvalidFile;
    FileHandle writer = kInvalidFile;
    ASSERT_EQ(CreateWorkFile(path.c_str(), &anchor, &writer), 0);
    ASSERT_EQ(WriteToFile(writer, "body", 4), 0);
    static_cast<void>(CloseFile(writer));
    FileHandle reader = kInvalidFile;
    ASSERT_EQ(OpenWorkFileForReading(path.c_str(), anchor, &reader), 0);
    char bytes[64];
    std::size_t count = 0;
    ASSERT_EQ(ReadFromFile(reader, bytes, sizeof bytes, &count), 0);
    static_cast<void>(CloseFile(reader));
    // The bytes read are not null-terminated, so the string is built from the count.
    EXPECT_EQ(std::string(bytes, count), "body");
    EXPECT_EQ(RemoveWorkFile(path.c_str(), anchor), 0);
    EXPECT_FALSE(test::FileExists(path));
    // Without an anchor nothing was made here: nothing goes by the name.
    WriteWholeFile(path, "someone else's");
    // Removal without an anchor reports success and does nothing, so cleanup can run even when
    // creation never happened.
    EXPECT_EQ(RemoveWorkFile(path.c_str(), kInvalidFile), 0);
    EXPECT_EQ(ReadWholeFile(path), "someone else's");
}

// What was planted at a work file's name is refused, and what it leads to is
// neither made, emptied nor removed.
TEST(FilesWin32, WorkFileNameHoldingALinkIsRefusedAndWhatItReachesIsKept)
{
    TempDir dir;
    const std::string target = Windows(dir.File("precious.txt"));
    const std::string path = Windows(dir.File("W_DAT0.INI"));
    struct Row {
        const char* name;
        bool targetExists;
    };
    // The first row catches a target being emptied or deleted through the link, the second a
    // missing target being created through it.
    const Row rows[] = {{"to a file", true}, {"dangling", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Wine shows no dangling link: it is made to a file, which then goes.
        WriteWholeFile(target, "precious");
        if (!test::MakeUnixLink(target, path)) GTEST_SKIP() << "no Unix links here";
        if (!row.targetExists) {
            ASSERT_EQ(std::remove(target.c_str()), 0);
        }
        FileHandle anchor = kInvalidFile;
        FileHandle writer = kInvalidFile;
        EXPECT_NE(CreateWorkFile(path.c_str(), &anchor, &writer), 0);
        // Ordinary creation must refuse the link as well, not just the call meant for work files.
        EXPECT_NE(CreateFileForWriting(path.c_str(), &writer), 0);
        EXPECT_EQ(RemoveWorkFile(path.c_str(), anchor), 0);
        // One comparison covers both rows: the precious file must still be there, and the missing
        // one must still be missing.
        EXPECT_EQ(test::FileExists(target), row.targetExists);
        if (row.targetExists) {
            EXPECT_EQ(ReadWholeFile(target), "precious");
        }
        // A dangling one Wine does not show either: it is made to lead somewhere first.
        WriteWholeFile(target, "precious");
        // Both rows use the same path, so the link has to go before the next one can be planted.
        ASSERT_TRUE(test::RemoveUnixLink(path));
    }
}

// Renamed away and another file put at its name: removing the work file
// never reaches that other file.
TEST(FilesWin32, RemovingAWorkFileNeverReachesWhatItsNameLeadsToNow)
{
    TempDir dir;
    const std::string path = Windows(dir.File("W_OUT0"));
    const std::string moved = Windows(dir.File("moved"));
    FileHandle anchor = kInvalidFile;
    FileHandle writer = kInvalidFile;
    ASSERT_EQ(CreateWorkFile(path.c_str(), &anchor, &writer), 0);
    static_cast<void>(CloseFile(writer));
    // The anchor is still open here, so it now refers to a file named "moved" while the path is
    // free for another.
    ASSERT_EQ(RenameFile(path.c_str(), moved.c_str()), 0);
    WriteWholeFile(path, "newcomer");
    // The result is set aside; what counts is which files remain afterwards.
    static_cast<void>(RemoveWorkFile(path.c_str(), anchor));
    EXPECT_EQ(ReadWholeFile(path), "newcomer");
    if (test::UnderWine()) GTEST_SKIP() << "Wine reopens a file by the name it was opened by: the file moved away stays";
    // Removal acts on the file the anchor holds, so on Windows the work file is deleted under its
    // new name.
    EXPECT_FALSE(test::FileExists(moved));
}

}  // namespace
}  // namespace kelvo
