#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {

namespace {

// Below this a file is read in one go anyway: the hint would cost a call and change nothing.
constexpr off_t kSequentialHintBytes = 256 * 1024;

}  // namespace

int OpenFileForReadingWithInfo(const char* path, FileHandle* file, std::uint64_t* size, std::int64_t* lastWrite)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info{};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        return -1;
    }
    if (info.st_size >= kSequentialHintBytes) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *file = fd;
    if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
    if (lastWrite != nullptr) *lastWrite = info.st_mtim.tv_sec;
    return 0;
}

int OpenFileForReading(const char* path, FileHandle* file)
{
    return OpenFileForReadingWithInfo(path, file, nullptr, nullptr);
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

int GetFileAttributes(const char* path, FileAttributes* attributes)
{
    struct stat info{};
    if (stat(path, &info) != 0) return -1;
    attributes->isDirectory = S_ISDIR(info.st_mode);
    return 0;
}

int CreateFileForWriting(const char* path, FileHandle* file)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat info{};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    // An old file may have been made with wider rights.
    fchmod(fd, 0600);
    *file = fd;
    return 0;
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

int AppendToFile(const char* path, const void* data, std::size_t length)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t n = -1;
    do {
        n = write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    int result = n == static_cast<ssize_t>(length) ? 0 : -1;
    if (n > 0 && result != 0) {
        // A short write (a full disk) would glue the next line onto this
        // piece: cut the file back to where the line began.
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= n && ftruncate(fd, end - n) != 0) result = -1;
    }
    close(fd);
    return result;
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

}  // namespace kelvo
