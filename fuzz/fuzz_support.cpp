/*
 * Gives the fuzz targets their failure exit and their files on disk. The first request for the
 * temporary folder creates it and registers its removal; later ones return the stored path.
 * Nothing here locks, so calls from several threads need outside ordering.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::fuzz {
namespace {

std::string& TempDirPath()
{
    static std::string path;
    return path;
}

void RemoveTempDir()
{
    std::error_code ignored;
    if (!TempDirPath().empty()) std::filesystem::remove_all(TempDirPath(), ignored);
}

}  // namespace

void CheckFailed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    // abort runs no atexit handlers, so a failed check leaves the temporary folder behind.
    std::abort();
}

const std::string& ProcessTempDir()
{
    std::string& path = TempDirPath();
    if (path.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) CheckFailed("mkdtemp", __FILE__, __LINE__);
        // The checks compare real paths: keep the folder's own.
        char* real = realpath(pattern.c_str(), nullptr);
        path = real != nullptr ? real : pattern;
        std::free(real);
        // Registered after the static string is constructed, so at exit the handler runs before
        // that string is destroyed.
        std::atexit(RemoveTempDir);
    }
    return path;
}

bool WriteWholeFile(const std::string& path, std::string_view bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = true;
    while (written && !bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0) written = false;
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // close comes first so the descriptor is released even after a failed write.
    return close(fd) == 0 && written;
}

void MakeDirectory(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

void StampUniqueModificationTime(const std::string& path)
{
    // Far in the past, where no real write lands.
    static long long next = 100000;
    // Access and modification times both get whole seconds: 100000 on the first call, 100001 on
    // the next.
    timespec times[2] = {{next, 0}, {next, 0}};
    ++next;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace kelvo::fuzz
