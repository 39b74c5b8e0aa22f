#pragma once
// What every fuzz target shares: a check that stops the run with a message,
// a temporary folder that lives as long as the process, and whole-file
// writes. Fuzz targets are test code and use POSIX directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Stops the run when a property of the code under test does not hold, so
// libFuzzer (or the corpus replay) reports the input.
#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) ::kelvo::fuzz::CheckFailed(#condition, __FILE__, __LINE__); \
    } while (false)

namespace kelvo::fuzz {

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

// A fresh folder under $TMPDIR, removed with everything in it at exit.
const std::string& ProcessTempDir();

// Writes bytes as the whole content of path; false on failure.
bool WriteWholeFile(const std::string& path, std::string_view bytes);
void MakeDirectory(const std::string& path);

// Sets the file's modification time to a new value on every call, so a
// reader that caches by size and time always sees the file as changed.
void StampUniqueModificationTime(const std::string& path);

// Reads the input front to back; past the end everything reads as 0 / empty.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data)), size_(size) {}

    std::uint8_t Byte()
    {
        if (position_ >= size_) return 0;
        return static_cast<std::uint8_t>(data_[position_++]);
    }
    // The text up to the next byte equal to end (dropped), or to the end.
    std::string_view Until(char end)
    {
        std::string_view rest = Rest();
        std::size_t found = rest.find(end);
        std::string_view text = rest.substr(0, found);
        position_ += found == std::string_view::npos ? rest.size() : found + 1;
        return text;
    }
    std::string_view Rest() const { return std::string_view(data_ + position_, size_ - position_); }

private:
    const char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace kelvo::fuzz
