#pragma once
// Shared helpers for the tests: temporary folders, whole-file reads and
// writes, modification times, and waiting on a condition with a deadline.
// Portable (tests/support/test_support.cpp); what differs by system is in
// tests/support/posix/ and tests/support/win32/.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo::test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string File(const std::string& name) const;

private:
    std::string path_;
};

std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
void MakeDirectory(const std::string& path);
// Sets a file's modification time, in seconds since 1970 UTC.
void SetModificationTime(const std::string& path, std::int64_t seconds);
// Text as a .reg file quotes it: "C:\\KELVO\\" for C:\KELVO\.
std::string QuoteRegText(const std::string& text);
// Polls condition every few milliseconds until true or timeoutMs passed.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);
// Sends every byte, without SIGPIPE; false when the peer went away.
bool SendAll(int fd, std::string_view bytes);
// Reads from fd until the peer closes (or timeoutMs without data).
std::string ReadUntilClosed(int fd, int timeoutMs = 10000);

}  // namespace kelvo::test
