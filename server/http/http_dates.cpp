/*
 * Converts calendar records to HTTP date text and back, and decides from a client's date whether a
 * file has to be sent again. Parsing picks one of three layouts by the fourth character, then
 * reads each field at its fixed offset through a bounds-checked view, so a short text gives empty
 * fields and not a read past its end. The first check that fails logs its message and ends the
 * parse. A comparison starts with such a parse and treats failure as modified. The formatting
 * functions all go through one routine that writes a fixed-width text.
 */
#include "server/http/http_dates.h"

#include <cstring>
#include <string_view>

#include "platform/text.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {
namespace {

// The position in a day table is the weekday number stored in wDayOfWeek, so Sunday has to stay
// first.
constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both ends are accepted years. The range is applied to the layouts with four-digit years; the RFC
// 850 parser derives its century itself.
constexpr std::uint16_t kLowestYear = 1950;
constexpr std::uint16_t kHighestYear = 2500;
constexpr std::uint16_t kDayLimit = 34;
constexpr std::size_t kCommaSearchEnd = 17;  // the comma of an RFC 850 day name lies in 0..16

// The date text with every position past its end reading as NUL.
class DateText {
public:
    // Keeps the pointer and not a copy, so the text must be NUL-terminated and outlive this
    // object.
    explicit DateText(const char* text) : text_(text), length_(std::strlen(text)) {}

    char At(std::size_t position) const { return position < length_ ? text_[position] : '\0'; }

    // The characters at first..first+count-1, stopping at the first NUL.
    std::string_view Field(std::size_t first, std::size_t count) const
    {
        // Without this test, length_ - first would wrap around to a huge count when the text ends
        // before the field.
        if (first >= length_) return {};
        std::size_t available = length_ - first;
        return std::string_view(text_ + first, count < available ? count : available);
    }

    // Decimal conversion stored straight into 16 bits, so a negative number
    // becomes a large one and fails its upper bound.
    std::uint16_t Number(std::size_t first, std::size_t count) const
    {
        return static_cast<std::uint16_t>(LeadingNumber(Field(first, count)));
    }

    // A day number padded with "0" or a space is read from its second position.
    std::uint16_t DayNumber(std::size_t first) const
    {
        // "06" and " 6" both read the single digit "6", while "16" reads both characters. The
        // field is two characters wide either way: "Sun, 6 Nov 1994" shifts the month out of its
        // place and is refused.
        char lead = At(first);
        if (lead == '0' || lead == ' ') return Number(first + 1, 1);
        return Number(first, 2);
    }

private:
    const char* text_;
    std::size_t length_;
};

// Index of the name equal to text ignoring case, or -1.
template <std::size_t N>
int FindName(const char* const (&names)[N], std::string_view text)
{
    // The whole name has to match, so a field cut short by the end of the text finds nothing.
    // Index 0 is a valid result, which is why callers test for a negative one.
    for (std::size_t i = 0; i < N; ++i)
        if (EqualsIgnoringCase(names[i], text)) return static_cast<int>(i);
    return -1;
}

// Returns the parsers' failure value, so that a check can log and leave in one statement.
int Fail(std::string_view message)
{
    LogError(message);
    return -1;
}

// Higher digits are dropped, so exactly two characters are written whatever the value: 6 gives
// "06" and 123 gives "23".
void PutTwoDigits(char* out, unsigned value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Offsets follow "Sun, 06 Nov 1994 08:49:37 GMT": day at 5, month at 8, year at 12, time from 17,
// zone at 26. The separators between fields are not examined.
int ParseRfc822(const DateText& text, DateRecord* date)
{
    int day = FindName(kShortDayNames, text.Field(0, 3));
    if (day < 0) return Fail("Failure to convert RFC 822 time string, bad day of week");
    date->wDayOfWeek = static_cast<std::uint16_t>(day);
    date->wDay = text.DayNumber(5);
    if (date->wDay == 0) return Fail("Failure to convert RFC 822 time string, bad day number 1");
    if (date->wDay >= kDayLimit) return Fail("Failure to convert RFC 822 time string, bad day number 2");
    int month = FindName(kMonthNames, text.Field(8, 3));
    if (month < 0) return Fail("Failure to convert RFC 822 time string, bad month string");
    date->wMonth = static_cast<std::uint16_t>(month + 1);
    date->wYear = text.Number(12, 4);
    if (date->wYear == 0) return Fail("Failure to convert RFC 822 time string, bad year number 1");
    if (date->wYear < kLowestYear || date->wYear > kHighestYear)
        return Fail("Failure to convert RFC 822 time string, bad year number 2");
    date->wHour = text.Number(17, 2);
    if (date->wHour >= 24) return Fail("Failure to convert RFC 822 time string, bad hour number");
    date->wMinute = text.Number(20, 2);
    if (date->wMinute >= 60) return Fail("Failure to convert RFC 822 time string, bad minute number");
    date->wSecond = text.Number(23, 2);
    if (date->wSecond >= 60) return Fail("Failure to convert RFC 822 time string, bad second number");
    if (!EqualsIgnoringCase(text.Field(26, 3), "GMT")) return Fail("Failure to convert RFC 822 time string, GMT missing");
    return 0;
}

// Offsets follow "Sun Nov  6 08:49:37 1994": month at 4, day at 8, time from 11, year at 20. This
// layout carries no zone, so none is looked for.
int ParseAsctime(const DateText& text, DateRecord* date)
{
    int day = FindName(kShortDayNames, text.Field(0, 3));
    if (day < 0) return Fail("Failure to convert asctime time string, bad day of week");
    date->wDayOfWeek = static_cast<std::uint16_t>(day);
    int month = FindName(kMonthNames, text.Field(4, 3));
    if (month < 0) return Fail("Failure to convert asctime time string, bad month string");
    date->wMonth = static_cast<std::uint16_t>(month + 1);
    date->wDay = text.DayNumber(8);
    if (date->wDay == 0) return Fail("Failure to convert asctime time string, bad day number 1");
    if (date->wDay >= kDayLimit) return Fail("Failure to convert asctime time string, bad day number 2");
    date->wHour = text.Number(11, 2);
    if (date->wHour >= 24) return Fail("Failure to convert asctime time string, bad hour number");
    date->wMinute = text.Number(14, 2);
    if (date->wMinute >= 60) return Fail("Failure to convert asctime time string, bad minute number");
    date->wSecond = text.Number(17, 2);
    if (date->wSecond >= 60) return Fail("Failure to convert asctime time string, bad second number");
    date->wYear = text.Number(20, 4);
    if (date->wYear == 0) return Fail("Failure to convert asctime time string, bad year number 1");
    if (date->wYear < kLowestYear || date->wYear > kHighestYear)
        return Fail("Failure to convert asctime time string, bad year number 2");
    return 0;
}

// The day name varies in length, so every later offset counts from its comma at n. In "Sunday,
// 06-Nov-94 08:49:37 GMT" n is 6, which puts the day at 8, the month at 11, the year at 15 and the
// hour at 18.
int ParseRfc850(const DateText& text, DateRecord* date)
{
    std::size_t n = 0;
    while (n < kCommaSearchEnd && text.At(n) != ',' && text.At(n) != '\0') ++n;
    // The search also stops at the end of the text or at its limit, and neither means a comma was
    // found.
    if (n == kCommaSearchEnd || text.At(n) != ',')
        return Fail("Failure to convert RFC 850 time string, failure to get day of week");
    int day = FindName(kLongDayNames, text.Field(0, n));
    if (day < 0) return Fail("Failure to convert RFC 850 time string, bad day of week");
    date->wDayOfWeek = static_cast<std::uint16_t>(day);
    date->wDay = text.DayNumber(n + 2);
    if (date->wDay == 0) return Fail("Failure to convert RFC 850 time string, bad day number 1");
    if (date->wDay >= kDayLimit) return Fail("Failure to convert RFC 850 time string, bad day number 2");
    int month = FindName(kMonthNames, text.Field(n + 5, 3));
    if (month < 0) return Fail("Failure to convert RFC 850 time string, bad month string");
    date->wMonth = static_cast<std::uint16_t>(month + 1);
    // Two-digit years up to 70 are in this century, later ones in the last.
    date->wYear = text.Number(n + 9, 2);
    // 94 becomes 1994, 70 becomes 2070 and 71 becomes 1971.
    date->wYear = static_cast<std::uint16_t>(date->wYear + (date->wYear <= 70 ? 2000 : 1900));
    date->wHour = text.Number(n + 12, 2);
    if (date->wHour >= 24) return Fail("Failure to convert RFC 850 time string, bad hour number");
    date->wMinute = text.Number(n + 15, 2);
    if (date->wMinute >= 60) return Fail("Failure to convert RFC 850 time string, bad minute number");
    date->wSecond = text.Number(n + 18, 2);
    if (date->wSecond >= 60) return Fail("Failure to convert RFC 850 time string, bad second number");
    if (!EqualsIgnoringCase(text.Field(n + 21, 3), "GMT"))
        return Fail("Failure to convert RFC 850 time string, GMT missing");
    return 0;
}

}  // namespace

void FormatHttpDate(const DateRecord& date, char* out)
{
    // Indices are kept inside the name tables even for a record out of range.
    std::memcpy(out, kShortDayNames[date.wDayOfWeek % 7], 3);
    out[3] = ',';
    out[4] = ' ';
    PutTwoDigits(out + 5, date.wDay);
    out[7] = ' ';
    // Adding 11 instead of subtracting 1 keeps the unsigned sum from wrapping: month 1 gives index
    // 0, month 12 gives 11, and an invalid 0 also gives 11.
    std::memcpy(out + 8, kMonthNames[(date.wMonth + 11u) % 12u], 3);
    out[11] = ' ';
    PutTwoDigits(out + 12, date.wYear / 100u);
    PutTwoDigits(out + 14, date.wYear % 100u);
    out[16] = ' ';
    PutTwoDigits(out + 17, date.wHour);
    out[19] = ':';
    PutTwoDigits(out + 20, date.wMinute);
    out[22] = ':';
    PutTwoDigits(out + 23, date.wSecond);
    // The five bytes include the literal's NUL, which lands in out[29]. No time zone is converted
    // here, so the record must already be in UTC.
    std::memcpy(out + 25, " GMT", 5);
}

// Fields are stored before they are checked, so after -1 the record may be partly filled and must
// not be used.
int ParseHttpDate(const char* text, DateRecord* date)
{
    date->wMilliseconds = 0;
    DateText dateText(text);
    // "Sun," and "Sun " differ here, and a long name such as "Sunday" has a letter. A text of
    // three characters or fewer reads as NUL, goes to the RFC 850 parser and fails there.
    switch (dateText.At(3)) {
        case ',': return ParseRfc822(dateText, date);
        case ' ': return ParseAsctime(dateText, date);
        default: return ParseRfc850(dateText, date);
    }
}

bool IsModifiedSince(const DateRecord& fileDate, const char* ifModifiedSince)
{
    DateRecord since{};
    if (ParseHttpDate(ifModifiedSince, &since) != 0) return true;
    // Ordered from most to least significant, because the first difference decides: a file from
    // December 1993 is older than a date in November 1994, and the months are never compared.
    // Milliseconds are left out since the header's text has none; a file written within the same
    // second would otherwise count as newer.
    const std::uint16_t DateRecord::*fields[] = {&DateRecord::wYear, &DateRecord::wMonth,  &DateRecord::wDay,
                                                 &DateRecord::wHour, &DateRecord::wMinute, &DateRecord::wSecond};
    for (auto field : fields) {
        if (fileDate.*field != since.*field) return fileDate.*field > since.*field;
    }
    // Equal in every field means the client's copy is current.
    return false;
}

void FormatDateText(const DateRecord& date, HttpDateText& text)
{
    FormatHttpDate(date, text.buffer());
    // The characters went in through the raw buffer, so the text object has to be brought in step
    // with them before it is used.
    text.Sync();
}

void FormatCurrentDate(HttpDateText& text)
{
    DateRecord now{};
    GetSystemTimeUtc(&now);
    FormatDateText(now, text);
}

}  // namespace kelvo
