#pragma once
// Fixed-capacity text and the comparisons every part of the system shares.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvo {

inline char ToUpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A space or a tab: what separates words on a line.
inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of a hexadecimal digit, either case; -1 for any other character.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Equal ignoring ASCII letter case, over the whole of both texts.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// True when text begins with prefix, ignoring ASCII letter case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Optional blanks (space, tab) and sign, then decimal digits up to the first
// other character; no digits gives 0. Saturates instead of overflowing.
long long LeadingNumber(std::string_view text);

// A NUL-terminated text of capacity N bytes, NUL included. No operation ever
// writes past N; each reports false when the value had to be cut.
template <std::size_t N>
class FixedText {
    static_assert(N >= 1, "room for the NUL at least");

public:
    static constexpr std::size_t kCapacity = N;
    static constexpr std::size_t kMaxLength = N - 1;

    FixedText() { data_[0] = '\0'; }
    FixedText(std::string_view text) { Assign(text); }
    FixedText(const char* text) { Assign(text); }

    bool Assign(std::string_view text)
    {
        length_ = 0;
        data_[0] = '\0';
        return Append(text);
    }
    bool Append(std::string_view text)
    {
        std::size_t room = kMaxLength - length_;
        std::size_t count = text.size() < room ? text.size() : room;
        if (count > 0) std::memcpy(data_ + length_, text.data(), count);
        length_ += count;
        data_[length_] = '\0';
        return count == text.size();
    }
    bool Append(char c) { return Append(std::string_view(&c, 1)); }
    bool AppendNumber(long long value);
    // Keeps the first `length` characters.
    void Cut(std::size_t length)
    {
        if (length < length_) {
            length_ = length;
            data_[length_] = '\0';
        }
    }
    void Clear() { Cut(0); }

    const char* c_str() const { return data_; }
    std::string_view view() const { return std::string_view(data_, length_); }
    operator std::string_view() const { return view(); }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    char operator[](std::size_t i) const { return data_[i]; }
    char back() const { return length_ ? data_[length_ - 1] : '\0'; }
    bool operator==(std::string_view other) const { return view() == other; }

    // Raw storage for the platform calls that fill a buffer (registry reads);
    // Sync() must follow to take the new length from the NUL.
    char* buffer() { return data_; }
    void Sync()
    {
        data_[kMaxLength] = '\0';
        length_ = std::strlen(data_);
    }

private:
    char data_[N];
    std::size_t length_ = 0;
};

std::size_t FormatDecimal(long long value, char* out);  // out holds >= 21 chars

template <std::size_t N>
bool FixedText<N>::AppendNumber(long long value)
{
    char digits[24];
    std::size_t count = FormatDecimal(value, digits);
    return Append(std::string_view(digits, count));
}

// --- words on a line ---

// Copies line[start..] up to the first space, tab or NUL into destination
// (cut to its capacity), then skips the blanks after it. Returns the index
// after them. Sets *fits to false when the word was cut.
template <std::size_t N>
int CopyWord(FixedText<N>& destination, std::string_view line, int start, bool* fits = nullptr);
// Copies what follows the last space or tab of line. Returns where it begins:
// 0 without a blank, the length of line when line ends with a blank.
template <std::size_t N>
int CopyLastWord(FixedText<N>& destination, std::string_view line, bool* fits = nullptr);
// Removes trailing spaces and tabs.
template <std::size_t N>
void TrimTrailingBlanks(FixedText<N>& text);

// --- implementation of the word operations ---
int FindWordEnd(std::string_view line, int start);
int SkipBlanks(std::string_view line, int index);
int FindLastBlank(std::string_view line);

template <std::size_t N>
int CopyWord(FixedText<N>& destination, std::string_view line, int start, bool* fits)
{
    if (start > static_cast<int>(line.size())) start = static_cast<int>(line.size());
    int end = FindWordEnd(line, start);
    const auto first = static_cast<std::size_t>(start);
    bool whole = destination.Assign(line.substr(first, static_cast<std::size_t>(end) - first));
    if (fits != nullptr) *fits = whole;
    return SkipBlanks(line, end);
}

template <std::size_t N>
int CopyLastWord(FixedText<N>& destination, std::string_view line, bool* fits)
{
    int begin = FindLastBlank(line) + 1;
    bool whole = destination.Assign(line.substr(static_cast<std::size_t>(begin)));
    if (fits != nullptr) *fits = whole;
    return begin;
}

template <std::size_t N>
void TrimTrailingBlanks(FixedText<N>& text)
{
    std::size_t length = text.size();
    while (length > 0 && IsBlank(text[length - 1])) --length;
    text.Cut(length);
}

}  // namespace kelvo
