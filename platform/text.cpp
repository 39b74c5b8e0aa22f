/*
 * Works on ASCII text in place, without allocation or shared state: compares it ignoring case,
 * reads and writes decimal numbers, and finds word boundaries. The header's templates build on it:
 * CopyWord calls FindWordEnd and then SkipBlanks, CopyLastWord starts one past FindLastBlank, and
 * AppendNumber goes through FormatDecimal.
 */
#include "platform/text.h"

#include <climits>

namespace kelvo {

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ToUpperAscii(a[i]) != ToUpperAscii(b[i])) return false;
    return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

long long LeadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tested before multiplying, so value * 10 + digit cannot overflow: at 922337203685477580
        // a 7 still fits, while an 8 saturates.
        if (value > (LLONG_MAX - digit) / 10) {
            value = LLONG_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    // Saturated negative text gives -LLONG_MAX, so the negation cannot overflow.
    return negative ? -value : value;
}

std::size_t FormatDecimal(long long value, char* out)
{
    char reversed[24];
    std::size_t count = 0;
    // Negated as unsigned because -value would overflow for LLONG_MIN.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Runs at least once, so 0 is written as "0".
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count > 0) out[length++] = reversed[--count];
    out[length] = '\0';
    return length;
}

int FindWordEnd(std::string_view line, int start)
{
    std::size_t end = static_cast<std::size_t>(start);
    while (end < line.size() && !IsBlank(line[end]) && line[end] != '\0') ++end;
    return static_cast<int>(end);
}

int SkipBlanks(std::string_view line, int index)
{
    std::size_t end = static_cast<std::size_t>(index);
    while (end < line.size() && IsBlank(line[end])) ++end;
    return static_cast<int>(end);
}

int FindLastBlank(std::string_view line)
{
    for (int i = static_cast<int>(line.size()) - 1; i >= 0; --i)
        if (IsBlank(line[static_cast<std::size_t>(i)])) return i;
    // CopyLastWord adds 1 to this, so a line without blanks is copied from index 0.
    return -1;
}

}  // namespace kelvo
