#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(SYS_openat2)
#include <linux/openat2.h>
#endif

namespace kelvo {

namespace {

// Below this a file is read in one go anyway: the hint would cost a call and change nothing.
constexpr off_t kSequentialHintBytes = 256 * 1024;

// Cleared by the test seam, or for good once the kernel turns out to have no
// openat2: every open then goes by its path alone.
std::atomic<bool> linkRefusalEnabled{true};
std::atomic<bool> kernelRefusesLinks{true};

// open(), with the kernel refusing every symbolic link on the way, the last
// element's included, at the open itself. -1 and ENOSYS where it cannot.
int OpenRefusingLinks(const char* path, int flags)
{
#if defined(SYS_openat2)
    if (linkRefusalEnabled.load(std::memory_order_relaxed) && kernelRefusesLinks.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
        if (fd < 0 && errno == ENOSYS) kernelRefusesLinks.store(false, std::memory_order_relaxed);
        return fd;
    }
#endif
    static_cast<void>(path);
    static_cast<void>(flags);
    errno = ENOSYS;
    return -1;
}

// True when path, as written, is directory or lies below it, with no "." or
// ".." element: without a link on the way, that is where it really is.
bool IsWrittenWithin(std::string_view path, std::string_view directory)
{
    if (!IsPathWithin(path, directory)) return false;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        if (element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

// Opens without waiting: a pipe without a writer, or a device, would hold the
// open itself. What was opened is then looked at, and the flag cleared.
int OpenWithoutWaiting(const char* path, int flags, mode_t mode, struct stat* info)
{
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // Setting the status flags leaves the access mode; none of the others is used.
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a descriptor has open, as the file system names it now.
int GetDescriptorPath(int fd, RealPath& real)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, real.buffer(), RealPath::kMaxLength);
    // A name that filled the buffer may have been cut.
    if (length <= 0 || static_cast<std::size_t>(length) >= RealPath::kMaxLength) return -1;
    real.buffer()[length] = '\0';
    real.Sync();
    return real.size() == static_cast<std::size_t>(length) ? 0 : -1;
}

// Gives a regular file opened for reading to its caller, with the size and
// last-write time its one fstat found.
void HandOverForReading(int fd, const struct stat& info, FileHandle* file, std::uint64_t* size,
                        std::int64_t* lastWrite)
{
    if (info.st_size >= kSequentialHintBytes) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *file = fd;
    if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
    if (lastWrite != nullptr) *lastWrite = info.st_mtim.tv_sec;
}

}  // namespace

int OpenFileForReadingWithInfo(const char* path, FileHandle* file, std::uint64_t* size, std::int64_t* lastWrite)
{
    struct stat info{};
    int fd = OpenWithoutWaiting(path, O_RDONLY, 0, &info);
    if (fd < 0) return -1;
    HandOverForReading(fd, info, file, size, lastWrite);
    return 0;
}

int OpenPlainPathWithin(const char* path, std::string_view directory, FileHandle* file, std::uint64_t* size,
                        std::int64_t* lastWrite)
{
    if (!IsWrittenWithin(path, directory)) return -1;
    // Opened for reading only where a regular file would be read; looked up alone otherwise.
    const int flags = file != nullptr ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC : O_PATH | O_CLOEXEC;
    int fd = OpenRefusingLinks(path, flags);
    if (fd < 0) {
        // The walk stopped at a missing element or a file taken for a
        // directory, and every element before it was plain.
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    struct stat info{};
    if (file == nullptr || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return 0;
    }
    HandOverForReading(fd, info, file, size, lastWrite);
    return 0;
}

void EnableLinkRefusingOpens(bool enabled)
{
    linkRefusalEnabled.store(enabled, std::memory_order_relaxed);
}

int ReadFromFile(FileHandle file, void* buffer, std::size_t capacity, std::size_t* count)
{
    for (;;) {
        ssize_t n = read(file, buffer, capacity);
        if (n >= 0) {
            *count = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) {
            *count = 0;
            return -1;
        }
    }
}

int GetFileSize(FileHandle file, std::uint64_t* size)
{
    struct stat info{};
    if (fstat(file, &info) != 0) return -1;
    *size = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

int GetFileLastWrite(FileHandle file, std::int64_t* seconds)
{
    struct stat info{};
    if (fstat(file, &info) != 0) return -1;
    *seconds = info.st_mtim.tv_sec;
    return 0;
}

int CloseFile(FileHandle file)
{
    return close(file) == 0 ? 0 : -1;
}

int GetPathAttributes(const char* path, FileAttributes* attributes)
{
    struct stat info{};
    if (stat(path, &info) != 0) return -1;
    attributes->isDirectory = S_ISDIR(info.st_mode);
    return 0;
}

int CreateFileForWriting(const char* path, FileHandle* file)
{
    // Emptied only once it is known to be a file of its own: O_TRUNC would
    // reach through a hard link before anything could be looked at.
    struct stat info{};
    int fd = OpenWithoutWaiting(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600, &info);
    if (fd < 0) return -1;
    if (info.st_nlink > 1 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    // An old file may have been made with wider rights.
    fchmod(fd, 0600);
    *file = fd;
    return 0;
}

// The name's open refuses every link: the name is all a work file needs.
int CreateWorkFile(const char* path, FileHandle* anchor, FileHandle* writer)
{
    *anchor = kInvalidFile;
    return CreateFileForWriting(path, writer);
}

int OpenWorkFileForReading(const char* path, FileHandle, FileHandle* reader)
{
    return OpenFileForReadingWithInfo(path, reader, nullptr, nullptr);
}

int RemoveWorkFile(const char* path, FileHandle)
{
    return RemoveFile(path);
}

int WriteToFile(FileHandle file, const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(file, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

int OpenFileForAppending(const char* path, FileHandle* file)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    *file = fd;
    return 0;
}

int AppendToOpenFile(FileHandle file, const void* data, std::size_t length)
{
    ssize_t n = -1;
    do {
        n = write(file, data, length);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(length)) return 0;
    if (n > 0) {
        // A short write (a full disk) would glue the next line onto this
        // piece: cut the file back to where the line began.
        off_t end = lseek(file, 0, SEEK_CUR);
        if (end >= n) static_cast<void>(ftruncate(file, end - n));
    }
    return -1;
}

bool IsFileAtPath(FileHandle file, const char* path)
{
    struct stat opened{};
    struct stat named{};
    return fstat(file, &opened) == 0 && stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

bool IsFileRemoved(FileHandle file)
{
    // Only the link count: asking for the file's times (as fstat does) makes
    // the kernel give every later write a fine-grained time of its own, which
    // costs a log written after each look an inode update per line.
    struct statx opened{};
    if (statx(file, "", AT_EMPTY_PATH, STATX_NLINK, &opened) == 0 && (opened.stx_mask & STATX_NLINK) != 0)
        return opened.stx_nlink == 0;
    struct stat fallback{};
    return fstat(file, &fallback) == 0 && fallback.st_nlink == 0;
}

int AppendToFile(const char* path, const void* data, std::size_t length)
{
    FileHandle file = kInvalidFile;
    if (OpenFileForAppending(path, &file) != 0) return -1;
    int result = AppendToOpenFile(file, data, length);
    close(file);
    return result;
}

int GetRealPath(const char* path, RealPath& real)
{
    // One walk by the kernel, which then names what it found: fewer calls
    // than resolving element by element, however deep the path.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = GetDescriptorPath(fd, real);
    close(fd);
    return result;
}

bool IsPathWithin(std::string_view path, std::string_view directory)
{
    if (directory.empty() || path.substr(0, directory.size()) != directory) return false;
    // The root holds everything; otherwise the name must end or go on with a separator.
    return directory.back() == kPathSeparator || path.size() == directory.size() ||
           path[directory.size()] == kPathSeparator;
}

int GetOpenedFilePath(FileHandle file, RealPath& real)
{
    return GetDescriptorPath(file, real);
}

int RemoveFile(const char* path)
{
    return unlink(path) == 0 ? 0 : -1;
}

int RenameFile(const char* from, const char* to)
{
    return rename(from, to) == 0 ? 0 : -1;
}

int CreateDirectories(const char* path)
{
    std::string partial;
    std::string whole(path);
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        if (i == whole.size() || (whole[i] == '/' && i > 0)) {
            partial = whole.substr(0, i);
            if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    }
    struct stat info{};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

struct DirectoryRecord {
    DIR* stream;
    int fd;
};

int OpenDirectory(const char* path, DirectoryHandle* directory)
{
    DIR* stream = opendir(path);
    if (stream == nullptr) return -1;
    *directory = new DirectoryRecord{stream, dirfd(stream)};
    return 0;
}

int ReadDirectory(DirectoryHandle directory, DirectoryEntry* entry)
{
    for (;;) {
        errno = 0;
        dirent* found = readdir(directory->stream);
        if (found == nullptr) return -1;
        std::size_t length = std::strlen(found->d_name);
        if (length >= sizeof(entry->name)) continue;
        std::memcpy(entry->name, found->d_name, length + 1);
        std::memcpy(entry->linkName, found->d_name, length + 1);
        struct stat info{};
        if (fstatat(directory->fd, found->d_name, &info, 0) != 0) {
            // A dangling link or an entry removed meanwhile: list it as an empty file.
            if (fstatat(directory->fd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        entry->isDirectory = S_ISDIR(info.st_mode);
        entry->size = entry->isDirectory ? 0 : static_cast<std::uint64_t>(info.st_size);
        entry->lastWriteSeconds = info.st_mtim.tv_sec;
        return 0;
    }
}

int GetOpenedDirectoryPath(DirectoryHandle directory, RealPath& real)
{
    return GetDescriptorPath(directory->fd, real);
}

void CloseDirectory(DirectoryHandle directory)
{
    if (directory == nullptr) return;
    closedir(directory->stream);
    delete directory;
}

int GetCurrentDirectoryPath(char* buffer, std::size_t capacity)
{
    return getcwd(buffer, capacity) != nullptr ? 0 : -1;
}

bool IsAbsolutePath(std::string_view path)
{
    return !path.empty() && path.front() == '/';
}

}  // namespace kelvo
