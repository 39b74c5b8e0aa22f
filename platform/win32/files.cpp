// Files through the kernel's own calls. Every path is checked first: only
// plain disk files are opened, never devices, streams or names Windows would
// quietly trim to another file's name.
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

// A handle that turned out not to be a disk file (a pipe or a device that
// slipped through a name) is refused.
bool IsDiskFile(HANDLE handle)
{
    return ::GetFileType(handle) == FILE_TYPE_DISK;
}

}  // namespace

int OpenFileForReadingWithInfo(const char* path, FileHandle* file, std::uint64_t* size, std::int64_t* lastWrite)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    // Without backup semantics a directory cannot be opened, as the contract asks.
    HANDLE handle = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(handle) || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return -1;
    }
    *file = IntOf(handle);
    if (size != nullptr) *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (lastWrite != nullptr) *lastWrite = SecondsOf(info.ftLastWriteTime);
    return 0;
}

int OpenFileForReading(const char* path, FileHandle* file)
{
    return OpenFileForReadingWithInfo(path, file, nullptr, nullptr);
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

int GetFileAttributes(const char* path, FileAttributes* attributes)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    DWORD found = GetFileAttributesA(path);
    if (found == INVALID_FILE_ATTRIBUTES) return -1;
    attributes->isDirectory = (found & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
}

int CreateFileForWriting(const char* path, FileHandle* file)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    // A symbolic link or junction in the file's place is refused, not followed.
    DWORD existing = GetFileAttributesA(path);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return -1;
    HANDLE handle =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    if (!IsDiskFile(handle)) {
        CloseHandle(handle);
        return -1;
    }
    *file = IntOf(handle);
    return 0;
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

int AppendToFile(const char* path, const void* data, std::size_t length)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    // Append-only access: the system puts each write at the end as one piece.
    HANDLE handle = CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    int result = -1;
    if (IsDiskFile(handle)) {
        DWORD written = 0;
        result = length == 0 || (WriteFile(handle, data, static_cast<DWORD>(length), &written, nullptr) &&
                                 written == length)
                     ? 0
                     : -1;
    }
    CloseHandle(handle);
    return result;
}

int RemoveFile(const char* path)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    return DeleteFileA(path) ? 0 : -1;
}

int RenameFile(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr || !IsPlainFilePath(from) || !IsPlainFilePath(to)) return -1;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int CreateDirectories(const char* path)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    std::string whole(path);
    // Past a drive ("C:") or the double separator of a share, nothing to make.
    std::size_t start = 0;
    if (whole.size() >= 2 && whole[1] == ':') start = 2;
    while (start < whole.size() && IsSeparator(whole[start])) ++start;
    for (std::size_t i = start; i <= whole.size(); ++i) {
        if (i != whole.size() && !IsSeparator(whole[i])) continue;
        if (i == start) continue;
        std::string partial = whole.substr(0, i);
        if (!CreateDirectoryA(partial.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
    DWORD found = GetFileAttributesA(path);
    return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) ? 0 : -1;
}

struct DirectoryRecord {
    HANDLE search;
    WIN32_FIND_DATAA next;
    bool hasNext;
};

int OpenDirectory(const char* path, DirectoryHandle* directory)
{
    if (path == nullptr || !IsPlainFilePath(path)) return -1;
    std::string pattern(path);
    if (!pattern.empty() && !IsSeparator(pattern.back())) pattern += '\\';
    pattern += '*';
    auto* record = new DirectoryRecord{};
    record->search = FindFirstFileA(pattern.c_str(), &record->next);
    if (record->search == INVALID_HANDLE_VALUE) {
        // An empty root has nothing at all, not even "." and "..".
        bool empty = ::GetLastError() == ERROR_FILE_NOT_FOUND;
        delete record;
        if (!empty) return -1;
        record = new DirectoryRecord{INVALID_HANDLE_VALUE, {}, false};
        *directory = record;
        return 0;
    }
    record->hasNext = true;
    *directory = record;
    return 0;
}

int ReadDirectory(DirectoryHandle directory, DirectoryEntry* entry)
{
    while (directory->hasNext) {
        WIN32_FIND_DATAA found = directory->next;
        directory->hasNext = FindNextFileA(directory->search, &directory->next) != 0;
        std::size_t length = std::strlen(found.cFileName);
        if (length >= sizeof(entry->name)) continue;
        std::memcpy(entry->name, found.cFileName, length + 1);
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
    delete directory;
}

int GetCurrentDirectoryPath(char* buffer, std::size_t capacity)
{
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(capacity), buffer);
    return length > 0 && length < capacity ? 0 : -1;
}

}  // namespace kelvo
