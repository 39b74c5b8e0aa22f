// Files through the kernel's own wide-character calls. Every path is checked
// first: only plain disk files are opened, never devices, streams or names
// Windows would quietly trim to another file's name. Names go to the system
// as WidePathOf reads them and come back from it in UTF-8.
#include "platform/files.h"

#include <cstring>
#include <string>

#include "platform/win32/file_names.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

constexpr std::int64_t kFileTimeAt1970 = 116444736000000000LL;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::int64_t SecondsOf(const FILETIME& time)
{
    std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (ticks - kFileTimeAt1970) / kFileTimeTicksPerSecond;
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The wide name of a plain file path; false for any other path.
bool WidePlainPath(const char* path, std::wstring* wide)
{
    return path != nullptr && IsPlainFilePath(path) && WidePathOf(path, wide) && !wide->empty();
}

// A handle that turned out not to be a disk file (a pipe or a device that
// slipped through a name) is refused.
bool IsDiskFile(HANDLE handle)
{
    return ::GetFileType(handle) == FILE_TYPE_DISK;
}

// The name the file system gives what the handle has open now, every link
// and junction resolved, in the ordinary form ("C:\\dir\\file", or
// "\\\\server\\share\\..." for a share) without the "\\?\\" prefix.
int GetHandlePath(HANDLE handle, RealPath& real)
{
    wchar_t buffer[kMaxRealPath];
    DWORD length = GetFinalPathNameByHandleW(handle, buffer, kMaxRealPath, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= kMaxRealPath) return -1;
    std::string text;
    if (!Utf8Of(std::wstring_view(buffer, length), &text)) return -1;
    std::string_view name(text);
    constexpr std::string_view kShare = "\\\\?\\UNC\\";
    constexpr std::string_view kLocal = "\\\\?\\";
    if (name.substr(0, kShare.size()) == kShare) {
        real.Assign("\\\\");
        return real.Append(name.substr(kShare.size())) ? 0 : -1;
    }
    if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
    return real.Assign(name) ? 0 : -1;
}

// True when the handle has a disk file of its own open (not a directory, a
// link or a junction, and with no other name that would see what is done to
// it) and that file is where path names it. A system may follow a link at
// the name whatever it was asked (Wine follows a Unix one): the name it gives
// what it opened then tells.
bool IsOwnWorkFile(HANDLE handle, const char* path)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(handle) || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks > 1)
        return false;
    std::string_view whole(path);
    std::size_t separator = whole.find_last_of("\\/");
    if (separator == std::string_view::npos) return false;
    // A drive's root keeps its separator: "C:" alone is that drive's current folder.
    std::string folder(whole.substr(0, separator));
    if (folder.empty() || folder.back() == ':') folder.push_back('\\');
    RealPath realFolder;
    RealPath opened;
    if (GetRealPath(folder.c_str(), realFolder) != 0 || GetHandlePath(handle, opened) != 0) return false;
    std::string expected(realFolder.view());
    if (!IsSeparator(expected.back())) expected.push_back('\\');
    expected.append(whole.substr(separator + 1));
    return EqualsIgnoringCase(opened, expected);
}

// Opens what path names, file or directory, only to learn about it.
HANDLE OpenForLooking(const std::wstring& path)
{
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// A new handle to the file an anchor holds, never to another: a system may
// reopen by the name the file was opened by (Wine does), and that name may
// lead elsewhere by now.
HANDLE ReopenAnchored(FileHandle anchor, DWORD access, DWORD share, DWORD flags)
{
    HANDLE reopened = ReOpenFile(HandleOf(anchor), access, share, flags);
    if (reopened == INVALID_HANDLE_VALUE) return reopened;
    BY_HANDLE_FILE_INFORMATION held{};
    BY_HANDLE_FILE_INFORMATION found{};
    if (GetFileInformationByHandle(HandleOf(anchor), &held) && GetFileInformationByHandle(reopened, &found) &&
        SameFile(held, found))
        return reopened;
    CloseHandle(reopened);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

int OpenFileForReadingWithInfo(const char* path, FileHandle* file, std::uint64_t* size, std::int64_t* lastWrite)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    // Without backup semantics a directory cannot be opened, as the contract asks.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(handle) || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return -1;
    }
    *file = FileOf(handle);
    if (size != nullptr) *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (lastWrite != nullptr) *lastWrite = SecondsOf(info.ftLastWriteTime);
    return 0;
}

int ReadFromFile(FileHandle file, void* buffer, std::size_t capacity, std::size_t* count)
{
    DWORD read = 0;
    DWORD want = capacity > 0x40000000u ? 0x40000000u : static_cast<DWORD>(capacity);
    if (!ReadFile(HandleOf(file), buffer, want, &read, nullptr)) {
        *count = 0;
        // A pipe whose writer has gone reads as its end.
        return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    *count = read;
    return 0;
}

int GetFileSize(FileHandle file, std::uint64_t* size)
{
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(HandleOf(file), &value)) return -1;
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return 0;
}

int GetFileLastWrite(FileHandle file, std::int64_t* seconds)
{
    FILETIME written{};
    if (!GetFileTime(HandleOf(file), nullptr, nullptr, &written)) return -1;
    *seconds = SecondsOf(written);
    return 0;
}

int CloseFile(FileHandle file)
{
    return CloseHandle(HandleOf(file)) ? 0 : -1;
}

int GetPathAttributes(const char* path, FileAttributes* attributes)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    DWORD found = GetFileAttributesW(wide.c_str());
    if (found == INVALID_FILE_ATTRIBUTES) return -1;
    attributes->isDirectory = (found & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
}

int CreateFileForWriting(const char* path, FileHandle* file)
{
    FileHandle anchor = kInvalidFile;
    if (CreateWorkFile(path, &anchor, file) != 0) return -1;
    CloseHandle(HandleOf(anchor));
    return 0;
}

int CreateWorkFile(const char* path, FileHandle* anchor, FileHandle* writer)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    // The anchor holds the file, not its data: it stands in the way of no
    // one's open, and every later handle comes from it, never from the name.
    // A new file is made only where nothing is, not even a dangling link.
    constexpr DWORD kAnchorAccess = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    HANDLE held = CreateFileW(wide.c_str(), kAnchorAccess, kShareAll, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS)
        held = CreateFileW(wide.c_str(), kAnchorAccess, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE) return -1;
    // Emptied only once it is known to be a disk file of its own, with no
    // other name that would see that, found where its name says.
    HANDLE written = INVALID_HANDLE_VALUE;
    if (!IsOwnWorkFile(held, path) ||
        (written = ReopenAnchored(FileOf(held), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0)) ==
            INVALID_HANDLE_VALUE ||
        !SetEndOfFile(written)) {
        if (written != INVALID_HANDLE_VALUE) CloseHandle(written);
        CloseHandle(held);
        return -1;
    }
    *anchor = FileOf(held);
    *writer = FileOf(written);
    return 0;
}

int OpenWorkFileForReading(const char*, FileHandle anchor, FileHandle* reader)
{
    if (anchor == kInvalidFile) return -1;
    HANDLE handle = ReopenAnchored(anchor, GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    *reader = FileOf(handle);
    return 0;
}

// What was never created here is not ours: nothing goes by the name.
int RemoveWorkFile(const char*, FileHandle anchor)
{
    if (anchor == kInvalidFile) return 0;
    HANDLE remover = ReopenAnchored(anchor, DELETE, kShareAll, 0);
    FILE_DISPOSITION_INFO disposition{TRUE};
    bool removed = remover != INVALID_HANDLE_VALUE &&
                   SetFileInformationByHandle(remover, FileDispositionInfo, &disposition, sizeof disposition);
    if (remover != INVALID_HANDLE_VALUE) CloseHandle(remover);
    // The file goes with its last handle.
    CloseHandle(HandleOf(anchor));
    return removed ? 0 : -1;
}

int WriteToFile(FileHandle file, const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(HandleOf(file), bytes, chunk, &written, nullptr) || written == 0) return -1;
        bytes += written;
        length -= written;
    }
    return 0;
}

int OpenFileForAppending(const char* path, FileHandle* file)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    // Write access, not append-only: a short write must be cut back. Each
    // write still goes to the end in one piece (AppendToOpenFile).
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    if (!IsDiskFile(handle)) {
        CloseHandle(handle);
        return -1;
    }
    *file = FileOf(handle);
    return 0;
}

int AppendToOpenFile(FileHandle file, const void* data, std::size_t length)
{
    if (length == 0) return 0;
    if (length > 0x40000000u) return -1;
    // Offset all ones: the system writes at the end of the file as it is at
    // that moment, as an append-only handle would.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    BOOL done = WriteFile(HandleOf(file), data, static_cast<DWORD>(length), &written, &atEnd);
    if (done && written == length) return 0;
    if (written > 0) {
        // A short write (a full disk) would glue the next line onto this
        // piece: cut the file back to where the line began.
        LARGE_INTEGER zero{};
        LARGE_INTEGER end{};
        if (SetFilePointerEx(HandleOf(file), zero, &end, FILE_CURRENT) && end.QuadPart >= written) {
            LARGE_INTEGER begin{};
            begin.QuadPart = end.QuadPart - written;
            if (SetFilePointerEx(HandleOf(file), begin, nullptr, FILE_BEGIN)) SetEndOfFile(HandleOf(file));
        }
    }
    return -1;
}

bool IsFileAtPath(FileHandle file, const char* path)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return false;
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!GetFileInformationByHandle(HandleOf(file), &opened)) return false;
    HANDLE named = OpenForLooking(wide);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION found{};
    bool same = GetFileInformationByHandle(named, &found) && SameFile(opened, found);
    CloseHandle(named);
    return same;
}

// A file deleted while open keeps its name until the last handle closes, its
// deletion pending (Windows 10 and later take the name away at once, and say
// so the same way); one removed underneath (by another system) has no links.
bool IsFileRemoved(FileHandle file)
{
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(HandleOf(file), FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        return true;
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(HandleOf(file), &info) && info.nNumberOfLinks == 0;
}

int AppendToFile(const char* path, const void* data, std::size_t length)
{
    FileHandle file = kInvalidFile;
    if (OpenFileForAppending(path, &file) != 0) return -1;
    int result = AppendToOpenFile(file, data, length);
    static_cast<void>(CloseFile(file));
    return result;
}

int GetRealPath(const char* path, RealPath& real)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    HANDLE handle = OpenForLooking(wide);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    int result = GetHandlePath(handle, real);
    CloseHandle(handle);
    return result;
}

// Names are compared as the file system does, ignoring letter case, with
// either separator.
bool IsPathWithin(std::string_view path, std::string_view directory)
{
    if (directory.empty() || path.size() < directory.size() ||
        !EqualsIgnoringCase(path.substr(0, directory.size()), directory))
        return false;
    // A root ("C:\\") holds everything; otherwise the name must end or go on
    // with a separator.
    return IsSeparator(directory.back()) || path.size() == directory.size() || IsSeparator(path[directory.size()]);
}

int GetOpenedFilePath(FileHandle file, RealPath& real)
{
    return GetHandlePath(HandleOf(file), real);
}

// No open here refuses links by itself: every path is resolved and what it
// opened looked at.
int OpenPlainPathWithin(const char*, std::string_view, FileHandle*, std::uint64_t*, std::int64_t*)
{
    return -1;
}

void EnableLinkRefusingOpens(bool) {}

int RemoveFile(const char* path)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    return DeleteFileW(wide.c_str()) ? 0 : -1;
}

int RenameFile(const char* from, const char* to)
{
    std::wstring wideFrom;
    std::wstring wideTo;
    if (!WidePlainPath(from, &wideFrom) || !WidePlainPath(to, &wideTo)) return -1;
    return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int CreateDirectories(const char* path)
{
    std::wstring whole;
    if (!WidePlainPath(path, &whole)) return -1;
    // Past a drive ("C:") or the double separator of a share, nothing to make.
    std::size_t start = 0;
    if (whole.size() >= 2 && whole[1] == ':') start = 2;
    while (start < whole.size() && IsSeparator(whole[start])) ++start;
    for (std::size_t i = start; i <= whole.size(); ++i) {
        if (i != whole.size() && !IsSeparator(whole[i])) continue;
        if (i == start) continue;
        std::wstring partial = whole.substr(0, i);
        if (!CreateDirectoryW(partial.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
    DWORD found = GetFileAttributesW(whole.c_str());
    return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) ? 0 : -1;
}

struct DirectoryRecord {
    HANDLE search;
    HANDLE opened;  // the directory itself, which names what is listed
    WIN32_FIND_DATAW next;
    bool hasNext;
};

int OpenDirectory(const char* path, DirectoryHandle* directory)
{
    std::wstring wide;
    if (!WidePlainPath(path, &wide)) return -1;
    HANDLE opened = OpenForLooking(wide);
    if (opened == INVALID_HANDLE_VALUE) return -1;
    // The search runs on the name the opened directory has now, so a link
    // swapped after the open cannot make it list another one.
    RealPath real;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(opened, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        GetHandlePath(opened, real) != 0) {
        CloseHandle(opened);
        return -1;
    }
    std::wstring pattern;
    if (!WidePathOf(real.view(), &pattern)) {
        CloseHandle(opened);
        return -1;
    }
    if (!pattern.empty() && !IsSeparator(pattern.back())) pattern += L'\\';
    pattern += L'*';
    auto* record = new DirectoryRecord{};
    record->opened = opened;
    record->search = FindFirstFileW(pattern.c_str(), &record->next);
    if (record->search == INVALID_HANDLE_VALUE) {
        // An empty root has nothing at all, not even "." and "..".
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
            CloseHandle(opened);
            delete record;
            return -1;
        }
        record->hasNext = false;
        *directory = record;
        return 0;
    }
    record->hasNext = true;
    *directory = record;
    return 0;
}

int GetOpenedDirectoryPath(DirectoryHandle directory, RealPath& real)
{
    return directory != nullptr ? GetHandlePath(directory->opened, real) : -1;
}

int ReadDirectory(DirectoryHandle directory, DirectoryEntry* entry)
{
    while (directory->hasNext) {
        WIN32_FIND_DATAW found = directory->next;
        directory->hasNext = FindNextFileW(directory->search, &directory->next) != 0;
        std::wstring_view wide(found.cFileName);
        std::string shown;
        std::string linked;
        if (!AnsiOf(wide, &shown) || !Utf8Of(wide, &linked)) continue;
        if (shown.size() >= sizeof(entry->name) || linked.size() >= sizeof(entry->linkName)) continue;
        std::memcpy(entry->name, shown.c_str(), shown.size() + 1);
        std::memcpy(entry->linkName, linked.c_str(), linked.size() + 1);
        entry->isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry->size = entry->isDirectory
                          ? 0
                          : (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entry->lastWriteSeconds = SecondsOf(found.ftLastWriteTime);
        return 0;
    }
    return -1;
}

void CloseDirectory(DirectoryHandle directory)
{
    if (directory == nullptr) return;
    if (directory->search != INVALID_HANDLE_VALUE) FindClose(directory->search);
    CloseHandle(directory->opened);
    delete directory;
}

int GetCurrentDirectoryPath(char* buffer, std::size_t capacity)
{
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(capacity), buffer);
    return length > 0 && length < capacity ? 0 : -1;
}

}  // namespace kelvo
