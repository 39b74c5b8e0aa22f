// The shared test helpers' calls of the Windows services: a temporary
// folder, what a path names, file times.
#include "tests/support/test_support.h"

#include <stdexcept>

#include "platform/win32/windows_api.h"

namespace kelvo::test {

TempDir::TempDir()
{
    char base[MAX_PATH];
    DWORD length = GetTempPathA(sizeof base, base);
    // A buffer that is too small makes GetTempPathA return the size it needs, so a length that
    // does not fit means base holds no path.
    if (length == 0 || length >= sizeof base) throw std::runtime_error("GetTempPathA failed");
    // Shared by every TempDir of the process, so no name is tried twice; the process ID keeps test
    // programs running side by side apart.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = std::string(base) + "kelvo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(++counter);
        // Creation fails on a folder that exists, so one left by an earlier process with the same
        // ID is passed over, not reused.
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("CreateDirectoryA failed");
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void SetModificationTime(const std::string& path, std::int64_t seconds)
{
    // Backup semantics let this open a folder as well as a file.
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // FILETIME counts 100 ns steps from 1601: second 1 of 1970 becomes 116444736010000000.
    std::int64_t ticks = seconds * 10000000LL + 116444736000000000LL;
    FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SetFileTime(file, nullptr, &time, &time);
    CloseHandle(file);
}

}  // namespace kelvo::test
