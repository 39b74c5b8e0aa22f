// Profile files on disk through the POSIX calls.
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/profile.h"
#include "platform/profile_temporary.h"

namespace kelvo {
namespace {

// The kernel takes the umask off, so every log starts with the same rights.
constexpr mode_t kNewFileMode = 0644;
constexpr std::size_t kReadChunk = 65536;
constexpr int kTemporaryNameAttempts = 100;

}  // namespace

namespace {

ProfileFileStamp StampOf(const struct stat& info)
{
    ProfileFileStamp stamp;
    stamp.known = true;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
    stamp.mode = info.st_mode & 07777;
    return stamp;
}

ProfileFileStamp MissingStamp()
{
    ProfileFileStamp stamp;
    stamp.known = true;
    return stamp;
}

int ReadAll(int fd, std::string* content)
{
    content->clear();
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        content->append(chunk, static_cast<std::size_t>(n));
    }
}

int WriteAll(int fd, const std::string& content)
{
    const char* bytes = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A new file beside path that no one else has opened.
int CreateTemporary(const char* path, std::string* temporary)
{
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kSuffixLetters - 2);
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        temporary->assign(path).push_back('.');
        for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) temporary->push_back(kSuffixLetters[letter(random)]);
        int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

ProfileFileStamp StampProfileFile(const char* path)
{
    struct stat info{};
    if (lstat(path, &info) == 0 && S_ISREG(info.st_mode)) return StampOf(info);
    return MissingStamp();
}

int LoadProfileFile(const char* path, ProfileTable* table, ProfileFileStamp* stamp)
{
    *table = ProfileTable();
    *stamp = StampProfileFile(path);
    if (!stamp->exists) return 0;
    // Never through a symbolic link: the write replaces the link, not its target.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info{};
    std::string content;
    bool read = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ReadAll(fd, &content) == 0;
    if (fd >= 0) close(fd);
    if (!read) {
        *stamp = MissingStamp();
        return -1;
    }
    table->Parse(content);
    *stamp = StampOf(info);
    return 0;
}

int SaveProfileFile(const char* path, const std::string& content, ProfileFileStamp* stamp,
                    const ProfileFileStamp* expected)
{
    // A replaced file keeps its rights.
    ProfileFileStamp current = StampProfileFile(path);
    std::string temporary;
    int fd = CreateTemporary(path, &temporary);
    if (fd < 0) return -1;
    struct stat info{};
    bool written = (!current.exists || fchmod(fd, current.mode) == 0) && WriteAll(fd, content) == 0 &&
                   fstat(fd, &info) == 0;
    if (close(fd) != 0) written = false;
    // Looked at again last, so an edit made while the content was written is
    // not replaced: the window left is the rename's own.
    if (written && expected != nullptr && !StampProfileFile(path).SameAs(*expected)) written = false;
    if (!written || rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return -1;
    }
    *stamp = StampOf(info);
    return 0;
}

}  // namespace kelvo
