// Profile files on disk through the POSIX calls.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/file_stamp.h"
#include "platform/profile_files.h"

namespace kelvo {
namespace {

// The kernel takes the umask off, so every log starts with the same rights.
constexpr mode_t kNewFileMode = 0644;
constexpr std::size_t kReadChunk = 65536;

// Reads from the descriptor's current offset to the end of the file. The text is cleared first, so
// a failure can leave it holding the chunks read so far.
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
        // A write may take fewer bytes than asked for; the loop then goes on from the first byte
        // not taken.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

ProfileFileStamp StampProfileFile(const char* path)
{
    struct stat info{};
    // lstat looks at the path itself, so a symbolic link is stamped as missing, just as
    // ReadProfileFile refuses to open one.
    if (lstat(path, &info) == 0 && S_ISREG(info.st_mode)) return StampOfStat(info);
    return MissingProfileStamp();
}

int ReadProfileFile(const char* path, std::string* content, ProfileFileStamp* stamp)
{
    // Never through a symbolic link: the write replaces the link, not its target.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info{};
    // The stat comes before the bytes are read, so the stamp never describes a change made after
    // reading began.
    bool read = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ReadAll(fd, content) == 0;
    if (fd >= 0) close(fd);
    if (!read) return -1;
    *stamp = StampOfStat(info);
    return 0;
}

int WriteProfileTemporary(const char*, const std::string& temporary, const std::string& content,
                          const ProfileFileStamp& replaced, ProfileFileStamp* stamp)
{
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    // O_EXCL fails when the name exists. That file belongs to someone else, so it is left alone
    // and the caller gets a result of its own for it.
    if (fd < 0) return errno == EEXIST ? kProfileTemporaryTaken : -1;
    struct stat info{};
    // fchmod gives the replaced file's mode exactly, which the mode passed to open would not, as
    // the umask cuts it. The stat follows the last write, so it sees the final size and time.
    bool written = (!replaced.exists || fchmod(fd, replaced.mode) == 0) && WriteAll(fd, content) == 0 &&
                   fstat(fd, &info) == 0;
    // Closing can report a write error that came late, so it counts as a failed write.
    if (close(fd) != 0) written = false;
    if (!written) {
        unlink(temporary.c_str());
        return -1;
    }
    *stamp = StampOfStat(info);
    return 0;
}

int ReplaceProfileFile(const std::string& temporary, const char* path)
{
    // On failure the temporary file stays on disk until RemoveProfileTemporary is called.
    return rename(temporary.c_str(), path) == 0 ? 0 : -1;
}

void RemoveProfileTemporary(const std::string& temporary)
{
    unlink(temporary.c_str());
}

}  // namespace kelvo
