// Profile files on disk through the Win32 calls. A stamp is the file's
// volume, index, size and last-write time; a file's rights are its folder's,
// as Windows gives every new file, so none are carried over.
#include <string>
#include <vector>

#include "platform/profile_files.h"
#include "platform/win32/file_names.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

// Takes stamps of profile files, reads them whole and replaces them by way of a temporary.
// StampProfileFile and ReadProfileFile both go through OpenExisting, so they agree on what counts
// as a file, and StampOf turns the handle's information into the stamp. A save is two calls:
// WriteProfileTemporary puts the content in a new file and stamps it, then ReplaceProfileFile
// moves that file over the profile; RemoveProfileTemporary drops a temporary that is not wanted.
constexpr std::size_t kReadChunk = 65536;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

ProfileFileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    ProfileFileStamp stamp;
    stamp.known = true;
    stamp.exists = true;
    stamp.device = info.dwVolumeSerialNumber;
    // The high half goes above the low one: high 1 and low 2 give 4294967298. The cast comes
    // first, since shifting a 32-bit value by 32 is undefined.
    stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    // FILETIME counts 100-nanosecond ticks from 1601, so these are not Unix seconds. 123456789
    // ticks give 12 seconds and 345678900 nanoseconds.
    stamp.modifiedSeconds = ticks / kFileTimeTicksPerSecond;
    stamp.modifiedNanoseconds = (ticks % kFileTimeTicksPerSecond) * 100;
    return stamp;
}

// Opens the file with the look at it the stamp takes; a link or junction
// (opened itself, never followed), a directory or anything but a plain disk
// file counts as missing.
HANDLE OpenExisting(const char* path, DWORD access, BY_HANDLE_FILE_INFORMATION* info)
{
    if (path == nullptr || !IsPlainFilePath(path)) return INVALID_HANDLE_VALUE;
    // Full sharing lets other programs write, rename or delete the file while it is open here.
    HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, info) ||
        (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

int ReadAll(HANDLE handle, std::string* content)
{
    content->clear();
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(handle, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) return -1;
        // A successful read of zero bytes is the end of the file, so an empty file gives empty
        // content and 0.
        if (n == 0) return 0;
        content->append(chunk.data(), n);
    }
}

}  // namespace

ProfileFileStamp StampProfileFile(const char* path)
{
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE handle = OpenExisting(path, FILE_READ_ATTRIBUTES, &info);
    if (handle == INVALID_HANDLE_VALUE) return MissingProfileStamp();
    CloseHandle(handle);
    return StampOf(info);
}

// The stamp is taken from the same handle before the bytes are read, and is set only on success;
// content may be partly filled after a failed read.
int ReadProfileFile(const char* path, std::string* content, ProfileFileStamp* stamp)
{
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE handle = OpenExisting(path, GENERIC_READ, &info);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    bool read = ReadAll(handle, content) == 0;
    CloseHandle(handle);
    if (!read) return -1;
    *stamp = StampOf(info);
    return 0;
}

int WriteProfileTemporary(const char* path, const std::string& temporary, const std::string& content,
                          const ProfileFileStamp&, ProfileFileStamp* stamp)
{
    if (!IsPlainFilePath(path)) return -1;
    // CREATE_NEW refuses an existing name, so another writer's temporary is never overwritten.
    HANDLE handle = CreateFileA(temporary.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? kProfileTemporaryTaken : -1;
    DWORD written = 0;
    bool ok = content.empty() ||
              (WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
               written == content.size());
    BY_HANDLE_FILE_INFORMATION info{};
    ok = ok && FlushFileBuffers(handle) && GetFileInformationByHandle(handle, &info);
    // The handle shares nothing, so it must be closed before DeleteFileA can remove the file.
    CloseHandle(handle);
    if (!ok) {
        DeleteFileA(temporary.c_str());
        return -1;
    }
    *stamp = StampOf(info);
    return 0;
}

// Without MOVEFILE_COPY_ALLOWED a temporary on another volume fails here instead of being copied.
int ReplaceProfileFile(const std::string& temporary, const char* path)
{
    return MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

void RemoveProfileTemporary(const std::string& temporary)
{
    DeleteFileA(temporary.c_str());
}

}  // namespace kelvo
