// The shared test helpers' POSIX calls: a temporary folder made safely,
// links seen as themselves, file times.
#include "tests/support/test_support.h"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <utime.h>

namespace kelvo::test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvo-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

bool FileExists(const std::string& path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

void SetModificationTime(const std::string& path, std::int64_t seconds)
{
    utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    utime(path.c_str(), &times);
}

}  // namespace kelvo::test
