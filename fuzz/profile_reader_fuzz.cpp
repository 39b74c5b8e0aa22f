// ReadProfileValue and WriteProfileValue over a profile file holding any
// bytes. Input: a capacity byte, then a section line, a key line and a value
// line, then the file's content. A read never writes past its capacity; a
// key written is read back as written.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "store/profile.h"

namespace {

using kelvo::fuzz::InputReader;
using kelvo::fuzz::ProcessTempDir;

constexpr char kSentinel = '\x5a';
constexpr std::size_t kLargeCapacity = 1 << 17;
constexpr const char* kDefault = "the default value";

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool HoldsLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string ReadWhole(const std::string& path)
{
    std::string content;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return content;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    std::fclose(file);
    return content;
}

std::size_t CountLines(std::string_view content)
{
    std::size_t count = 0;
    for (char c : content) count += c == '\n';
    return count + (!content.empty() && content.back() != '\n');
}

// Reads with the given capacity into a buffer with sentinels past it.
int ReadChecked(const std::string& path, const std::string& section, const std::string& key, std::size_t capacity,
                std::string* value)
{
    std::vector<char> out(capacity + 16, kSentinel);
    int result = kelvo::ReadProfileValue(path.c_str(), section.c_str(), key.c_str(), kDefault, out.data(), capacity);
    FUZZ_CHECK(result == 0 || result == -1);
    for (std::size_t i = capacity; i < out.size(); ++i) FUZZ_CHECK(out[i] == kSentinel);
    if (capacity == 0) return result;
    const char* end = static_cast<const char*>(std::memchr(out.data(), '\0', capacity));
    FUZZ_CHECK(end != nullptr);
    value->assign(out.data(), static_cast<std::size_t>(end - out.data()));
    if (result != 0) FUZZ_CHECK(*value == std::string_view(kDefault).substr(0, capacity - 1));
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputReader input(data, size);
    std::size_t capacity = input.Byte() % 80;
    // Names and values are C texts: they end at a NUL.
    auto text = [](std::string_view line) { return std::string(line.substr(0, line.find('\0'))); };
    std::string section = text(input.Until('\n'));
    std::string key = text(input.Until('\n'));
    std::string value = text(input.Until('\n'));
    std::string_view content = input.Rest();

    std::string path = ProcessTempDir() + "/profile.ini";
    FUZZ_CHECK(kelvo::fuzz::WriteWholeFile(path, content));
    kelvo::fuzz::StampUniqueModificationTime(path);

    std::string read;
    ReadChecked(path, section, key, capacity, &read);
    std::string whole;
    int found = ReadChecked(path, section, key, kLargeCapacity, &whole);
    // A cut value is the start of the whole one.
    if (found == 0 && capacity > 0) FUZZ_CHECK(read == std::string_view(whole).substr(0, capacity - 1));

    int written = kelvo::WriteProfileValue(path.c_str(), section.c_str(), key.c_str(), value.c_str());
    // Refused: what would start lines of its own, a key that would read as a
    // section line. A section name runs to the last "]" of its line, so any
    // other is found again.
    bool refused = HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value) ||
                   Trim(key).starts_with("[");
    if (refused) {
        FUZZ_CHECK(written == -1);
        FUZZ_CHECK(ReadWhole(path) == content);
        return 0;
    }
    FUZZ_CHECK(written == 0);
    std::string after = ReadWhole(path);
    FUZZ_CHECK(after.ends_with("\r\n"));
    std::size_t before = CountLines(content);
    std::size_t now = CountLines(after);
    FUZZ_CHECK(now >= before && now <= before + 2);

    // A key holding "=" ends there, so it is not found again by its name.
    if (key.find('=') != std::string::npos) return 0;
    std::string back;
    FUZZ_CHECK(ReadChecked(path, section, key, kLargeCapacity, &back) == 0);
    if (back != Trim(value)) {
        std::fprintf(stderr, "wrote [%s] read back [%s]\n", value.c_str(), back.c_str());
        FUZZ_CHECK(back == Trim(value));
    }
    return 0;
}
