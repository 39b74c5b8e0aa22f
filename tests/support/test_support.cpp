// The shared test helpers that the standard library and the platform layer
// serve alike on every system; what each system does its own way is in its
// backend (tests/support/posix/, tests/support/win32/).
#include "tests/support/test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sockets.h"

namespace kelvo::test {

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing, which would end the process in
    // a destructor; whatever cannot be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const
{
    return path_ + "/" + name;
}

std::string ReadWholeFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so a caller cannot tell it from an
    // empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps line ends as given; text mode on Windows would write LF as CR LF. The
    // parent folder must already exist.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void MakeDirectory(const std::string& path)
{
    std::filesystem::create_directories(path);
}

std::string QuoteRegText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check catches a condition that came true during the final sleep, and gives a
    // timeout of 0 its single try.
    return condition();
}

bool SendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        int error = 0;
        long sent = SocketSend(fd, bytes.data(), bytes.size(), &error);
        // A full send buffer is waited on for up to ten seconds and the send tried again; if the
        // wait fails, the next line returns false.
        if (sent < 0 && error == kSocketWouldBlock && WaitForSocket(fd, true, 10000) == 1) continue;
        if (sent <= 0) return false;
        // A send may take only part: after 4 of 10 bytes, the loop goes on with the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string ReadUntilClosed(int fd, int timeoutMs)
{
    std::string result;
    char chunk[8192];
    for (;;) {
        // The timeout starts anew with each wait, so a peer that keeps sending can hold this for
        // longer in total.
        if (WaitForSocket(fd, false, timeoutMs) != 1) break;
        int error = 0;
        long n = SocketReceive(fd, chunk, sizeof chunk, &error);
        if (n < 0 && error == kSocketWouldBlock) continue;
        // A close and an error both end the reading, and what had arrived is still returned.
        if (n <= 0) break;
        result.append(chunk, static_cast<std::size_t>(n));
    }
    return result;
}

}  // namespace kelvo::test
