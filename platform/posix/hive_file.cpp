// The hive's file through the POSIX calls: read whole when its identity, size
// or modification time changed, locked with flock on a file beside it, and
// replaced by a rename once the new text is on disk.
#include "platform/hive_file.h"

#include "platform/files.h"
#include "platform/posix/file_stamp.h"
#include "platform/registry_failure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

constexpr const char* kDefaultHivePath = "/etc/kelvo/hklm.reg";
constexpr const char* kHivePathVariable = "KELVO_REGISTRY";
constexpr mode_t kNewHiveMode = 0644;

int FailWithErrno(const char* what, const std::string& path)
{
    return FailRegistry(std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string ParentFolder(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads the rest of fd; -1 with errno on failure.
int ReadDescriptor(int fd, std::string* bytes)
{
    bytes->clear();
    char block[65536];
    for (;;) {
        ssize_t count = read(fd, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) return 0;
        bytes->append(block, static_cast<std::size_t>(count));
    }
}

// Reads the rest of fd, the file at path, and closes it; a failed read is
// reported with the read's errno.
int ReadAndClose(int fd, const std::string& path, std::string* bytes)
{
    int result = ReadDescriptor(fd, bytes);
    int saved = errno;
    close(fd);
    errno = saved;
    return result == 0 ? 0 : FailWithErrno("cannot read", path);
}

}  // namespace

std::string ChooseHivePath()
{
    const char* fromEnvironment = std::getenv(kHivePathVariable);
    return fromEnvironment != nullptr && *fromEnvironment ? fromEnvironment : kDefaultHivePath;
}

int ReadHiveFile(const std::string& path, const FileStamp& known, std::string* bytes, FileStamp* stamp)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kHiveFileMissing : FailWithErrno("cannot read", path);
    struct stat info{};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return FailWithErrno("cannot read", path);
    }
    *stamp = StampOfStat(info);
    if (stamp->SameAs(known)) {
        close(fd);
        return kHiveFileUnchanged;
    }
    return ReadAndClose(fd, path, bytes);
}

int LockHiveFile(const std::string& path, FileHandle* lock)
{
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewHiveMode);
    if (fd < 0 && errno == ENOENT) {
        // The first write creates the hive's folder.
        std::string folder = ParentFolder(path);
        if (CreateDirectories(folder.c_str()) != 0) return FailWithErrno("cannot create", folder);
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewHiveMode);
    }
    if (fd < 0) return FailWithErrno("cannot lock", lockPath);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        close(fd);
        errno = saved;
        return FailWithErrno("cannot lock", lockPath);
    }
    *lock = fd;
    return 0;
}

void UnlockHiveFile(FileHandle lock)
{
    if (lock < 0) return;
    flock(lock, LOCK_UN);
    close(lock);
}

int ReplaceHiveFile(const std::string& path, const std::string& text, FileStamp* stamp)
{
    std::string temporary = path + ".tmp";
    mode_t mode = kNewHiveMode;
    struct stat info{};
    if (stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return FailWithErrno("cannot write", temporary);
    bool written = fchmod(fd, mode) == 0 && WriteToFile(fd, text.data(), text.size()) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        errno = saved;
        return FailWithErrno("cannot write", path);
    }
    // The rename lasts only once the folder's entry is on disk too.
    std::string folder = ParentFolder(path);
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    if (stat(path.c_str(), &info) != 0) return FailWithErrno("cannot read", path);
    *stamp = StampOfStat(info);
    return 0;
}

int ReadImportFile(const char* path, std::string* bytes)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailWithErrno("cannot read", path);
    return ReadAndClose(fd, path, bytes);
}

}  // namespace kelvo
