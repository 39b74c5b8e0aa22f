/*
 * Checks the conversion between date records and HTTP date text, and the comparison that decides
 * whether a file has changed since a given date. Format and MakeDate keep the formatter tests
 * short, while tables of texts drive the parser through its three accepted forms: RFC 822, RFC 850
 * and asctime. Failed parses write a line to the diagnostic file, so parser tests hold a
 * DiagnosticsCapture and compare what it collected, an empty text meaning that nothing was
 * reported. IsModifiedSince is tested last and depends on the parser.
 */
#include "server/http/http_dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/time.h"
#include "server/diagnostics/diagnostics.h"
#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;

std::string Format(const DateRecord& date)
{
    char out[kHttpDateCapacity];
    // With the buffer filled with 'Z', a zero at index 29 must have been written by
    // FormatHttpDate: 29 characters of date, then the terminator.
    std::memset(out, 'Z', sizeof out);
    FormatHttpDate(date, out);
    EXPECT_EQ(out[29], '\0');
    return std::string(out);
}

// The weekday comes before the day of the month, following the field order of DateRecord. Weekdays
// run from 0 for Sunday, months from 1.
DateRecord MakeDate(int year, int month, int dayOfWeek, int day, int hour, int minute, int second)
{
    return DateRecord{static_cast<std::uint16_t>(year),   static_cast<std::uint16_t>(month),
                      static_cast<std::uint16_t>(dayOfWeek), static_cast<std::uint16_t>(day),
                      static_cast<std::uint16_t>(hour),   static_cast<std::uint16_t>(minute),
                      static_cast<std::uint16_t>(second), 0};
}

// Points the diagnostic file into a fresh folder for the test's lifetime.
class DiagnosticsCapture {
public:
    // Members are initialised in the order they are declared, so `dir_` must stay above `path_`,
    // which is built from it. The old path is kept as a string of its own so that it can be put
    // back later.
    DiagnosticsCapture() : previous_(GetDiagnosticFilePath()), path_(dir_.File("ERROR.TXT"))
    {
        SetDiagnosticFilePath(path_.c_str());
    }
    // Runs before the members are destroyed, so the diagnostic path has left the folder by the
    // time `dir_` goes away.
    ~DiagnosticsCapture() { SetDiagnosticFilePath(previous_.c_str()); }
    // Empties the file after reading it, so a call returns just what was written since the one
    // before. The tables below rely on this to tie a message to its row.
    std::string Take()
    {
        std::string text = ReadWholeFile(path_);
        test::WriteWholeFile(path_, "");
        return text;
    }

private:
    std::string previous_;
    TempDir dir_;
    std::string path_;
};

TEST(FormatHttpDate, WritesTheFixedWidthForm)
{
    EXPECT_EQ(Format(MakeDate(1994, 11, 0, 6, 8, 49, 37)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Format(MakeDate(2024, 1, 5, 5, 0, 0, 0)), "Fri, 05 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(Format(MakeDate(2000, 12, 4, 31, 23, 59, 59)), "Thu, 31 Dec 2000 23:59:59 GMT");
}

TEST(FormatHttpDate, EveryDayAndMonthHasItsName)
{
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int day = 0; day < 7; ++day) {
        SCOPED_TRACE(day);
        // 10 March 2001 was a Saturday, yet all seven names come out: the weekday is taken from
        // the record, not worked out from the date.
        EXPECT_EQ(Format(MakeDate(2001, 3, day, 10, 1, 2, 3)).substr(0, 3), days[day]);
    }
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 1; month <= 12; ++month) {
        SCOPED_TRACE(month);
        // The month name starts at index 8, after "Sun, 06 ". Months count from 1 and the array
        // from 0, hence the subtraction.
        EXPECT_EQ(Format(MakeDate(2001, month, 1, 10, 1, 2, 3)).substr(8, 3), months[month - 1]);
    }
}

TEST(FormatHttpDate, RoundTripsThroughTheParserOverManyDates)
{
    DiagnosticsCapture diagnostics;
    // Every 7 hours and 13 minutes from 1970 to about 2100.
    for (std::int64_t seconds = 0; seconds < 4102444800LL; seconds += 7 * 3600 + 13 * 60 + 17) {
        DateRecord date{};
        ASSERT_EQ(UnixTimeToDateRecord(seconds, &date), 0);
        std::string text = Format(date);
        DateRecord parsed{};
        ASSERT_EQ(ParseHttpDate(text.c_str(), &parsed), 0) << text;
        // Comparing the whole record covers the weekday and the milliseconds too, so the parser
        // has to set them just as the conversion did.
        ASSERT_EQ(std::memcmp(&parsed, &date, sizeof date), 0) << text;
    }
    EXPECT_EQ(diagnostics.Take(), "");
}

struct ParsedRow {
    const char* text;
    int year, month, dayOfWeek, day, hour, minute, second;
};

TEST(ParseHttpDate, AcceptsEachFormAndItsEdges)
{
    // Limits the parser accepts: a weekday that contradicts the date, days up to 33 whatever the
    // month, and four-digit years from 1950 to 2500. Two-digit years up to 70 belong to the 2000s
    // and later ones to the 1900s, so 70 gives 2070 and 71 gives 1971. Text after a complete date
    // is ignored.
    const ParsedRow rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1994, 11, 0, 6, 8, 49, 37},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 1994, 11, 0, 6, 8, 49, 37},
        {"Sun Nov  6 08:49:37 1994", 1994, 11, 0, 6, 8, 49, 37},
        {"Sun Nov 16 08:49:37 1994", 1994, 11, 0, 16, 8, 49, 37},
        {"Sun Nov 06 08:49:37 1994", 1994, 11, 0, 6, 8, 49, 37},
        {"sun, 06 nov 1994 08:49:37 gmt", 1994, 11, 0, 6, 8, 49, 37},
        {"SUNDAY, 06-NOV-94 08:49:37 gMt", 1994, 11, 0, 6, 8, 49, 37},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 1994, 11, 1, 6, 8, 49, 37},
        {"Sun,  6 Nov 1994 08:49:37 GMT", 1994, 11, 0, 6, 8, 49, 37},
        {"Sat, 32 Feb 2001 00:00:00 GMT", 2001, 2, 6, 32, 0, 0, 0},
        {"Sat, 33 Feb 2001 23:59:59 GMT", 2001, 2, 6, 33, 23, 59, 59},
        {"Wed, 01 Jan 1950 00:00:00 GMT", 1950, 1, 3, 1, 0, 0, 0},
        {"Fri, 31 Dec 2500 12:00:00 GMT", 2500, 12, 5, 31, 12, 0, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=1024", 1994, 11, 0, 6, 8, 49, 37},
        {"Wednesday, 09-Nov-70 01:02:03 GMT", 2070, 11, 3, 9, 1, 2, 3},
        {"Thursday, 09-Nov-71 01:02:03 GMT", 1971, 11, 4, 9, 1, 2, 3},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 2000, 1, 6, 1, 0, 0, 0},
        {"Tue Dec 31 23:59:59 2499 trailing", 2499, 12, 2, 31, 23, 59, 59},
    };
    DiagnosticsCapture diagnostics;
    for (const ParsedRow& row : rows) {
        SCOPED_TRACE(row.text);
        DateRecord date{};
        // A leftover value that the parser has to clear, since none of the forms carries
        // milliseconds.
        date.wMilliseconds = 999;
        ASSERT_EQ(ParseHttpDate(row.text, &date), 0);
        EXPECT_EQ(date.wYear, row.year);
        EXPECT_EQ(date.wMonth, row.month);
        EXPECT_EQ(date.wDayOfWeek, row.dayOfWeek);
        EXPECT_EQ(date.wDay, row.day);
        EXPECT_EQ(date.wHour, row.hour);
        EXPECT_EQ(date.wMinute, row.minute);
        EXPECT_EQ(date.wSecond, row.second);
        EXPECT_EQ(date.wMilliseconds, 0);
    }
    EXPECT_EQ(diagnostics.Take(), "");
}

TEST(ParseHttpDate, SeparatorPositionsAreNeverChecked)
{
    DiagnosticsCapture diagnostics;
    DateRecord date{};
    // Fields are read at fixed offsets, so an "x" between them does no harm. The comma does
    // matter: as the fourth character it selects RFC 822, further on it ends an RFC 850 day name.
    ASSERT_EQ(ParseHttpDate("Sun,x06xNovx1994x08x49x37xGMT", &date), 0);
    EXPECT_EQ(date.wDay, 6);
    EXPECT_EQ(date.wSecond, 37);
    ASSERT_EQ(ParseHttpDate("Sunday,x06xNovx94x08x49x37xGMT", &date), 0);
    EXPECT_EQ(date.wYear, 1994);
    EXPECT_EQ(diagnostics.Take(), "");
}

struct FailureRow {
    const char* text;
    const char* message;
};

TEST(ParseHttpDate, EachFailedCheckWritesItsOwnLine)
{
    // The fourth character picks the form: a comma means RFC 822, a space asctime, anything else
    // RFC 850. "Number 1" messages stand for a zero or unreadable value, "number 2" for one out of
    // range. Missing digits read as zero, which is valid for a time, so "Sun, 06 Nov 1994" fails
    // only at the missing GMT. Where a row has two faults, as in "Sun Nox 00", the message shows
    // which check runs first.
    const FailureRow rows[] = {
        // RFC 822, in the order of its checks.
        {"Xyz, 06 Nov 1994 08:49:37 GMT", "RFC 822 time string, bad day of week"},
        {"Sunx, 06 Nov 1994 08:49:37 GMT", "RFC 850 time string, bad day of week"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", "RFC 822 time string, bad day number 1"},
        {"Sun, xx Nov 1994 08:49:37 GMT", "RFC 822 time string, bad day number 1"},
        {"Sun, 34 Nov 1994 08:49:37 GMT", "RFC 822 time string, bad day number 2"},
        {"Sun, -1 Nov 1994 08:49:37 GMT", "RFC 822 time string, bad day number 2"},
        {"Sun, 06 Nox 1994 08:49:37 GMT", "RFC 822 time string, bad month string"},
        {"Sun, 06 Nov 0000 08:49:37 GMT", "RFC 822 time string, bad year number 1"},
        {"Sun, 06 Nov 1949 08:49:37 GMT", "RFC 822 time string, bad year number 2"},
        {"Sun, 06 Nov 2501 08:49:37 GMT", "RFC 822 time string, bad year number 2"},
        {"Sun, 06 Nov -994 08:49:37 GMT", "RFC 822 time string, bad year number 2"},
        {"Sun, 06 Nov 1994 24:49:37 GMT", "RFC 822 time string, bad hour number"},
        {"Sun, 06 Nov 1994 -1:49:37 GMT", "RFC 822 time string, bad hour number"},
        {"Sun, 06 Nov 1994 08:60:37 GMT", "RFC 822 time string, bad minute number"},
        {"Sun, 06 Nov 1994 08:49:60 GMT", "RFC 822 time string, bad second number"},
        {"Sun, 06 Nov 1994 08:49:37 UTC", "RFC 822 time string, GMT missing"},
        {"Sun, 06 Nov 1994 08:49:37 GM", "RFC 822 time string, GMT missing"},
        {"Sun, 06 Nov 1994", "RFC 822 time string, GMT missing"},
        {"Sun,", "RFC 822 time string, bad day number 1"},
        // asctime: the month comes before the day.
        {"Sux Nov  6 08:49:37 1994", "asctime time string, bad day of week"},
        {"Sun Nox 00 08:49:37 1994", "asctime time string, bad month string"},
        {"Sun Nov  0 08:49:37 1994", "asctime time string, bad day number 1"},
        {"Sun Nov 34 08:49:37 1994", "asctime time string, bad day number 2"},
        {"Sun Nov  6 24:49:37 1994", "asctime time string, bad hour number"},
        {"Sun Nov  6 08:60:37 1994", "asctime time string, bad minute number"},
        {"Sun Nov  6 08:49:60 1994", "asctime time string, bad second number"},
        {"Sun Nov  6 08:49:37 0000", "asctime time string, bad year number 1"},
        {"Sun Nov  6 08:49:37", "asctime time string, bad year number 1"},
        {"Sun Nov  6 08:49:37 1949", "asctime time string, bad year number 2"},
        {"Sun Nov  6 08:49:37 2501", "asctime time string, bad year number 2"},
        // RFC 850, the day name ending at the first comma of positions 0 to 16.
        {"", "RFC 850 time string, failure to get day of week"},
        {"1234567890", "RFC 850 time string, failure to get day of week"},
        {"Abcdefghijklmnopq, 06-Nov-94 08:49:37 GMT", "RFC 850 time string, failure to get day of week"},
        {"Abcdefghijklmnop, 06-Nov-94 08:49:37 GMT", "RFC 850 time string, bad day of week"},
        {"Sun,day, 06-Nov-94 08:49:37 GMT", "RFC 822 time string, bad day number 1"},
        {"Sundays, 06-Nov-94 08:49:37 GMT", "RFC 850 time string, bad day of week"},
        {"Sunday, 00-Nov-94 08:49:37 GMT", "RFC 850 time string, bad day number 1"},
        {"Sunday, 34-Nov-94 08:49:37 GMT", "RFC 850 time string, bad day number 2"},
        {"Sunday, 06-Nox-94 08:49:37 GMT", "RFC 850 time string, bad month string"},
        {"Sunday, 06-Nov-94 24:49:37 GMT", "RFC 850 time string, bad hour number"},
        {"Sunday, 06-Nov-94 08:60:37 GMT", "RFC 850 time string, bad minute number"},
        {"Sunday, 06-Nov-94 08:49:60 GMT", "RFC 850 time string, bad second number"},
        {"Sunday, 06-Nov-94 08:49:37 UTC", "RFC 850 time string, GMT missing"},
        {"Sunday, 06-Nov-94", "RFC 850 time string, GMT missing"},
    };
    DiagnosticsCapture diagnostics;
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.text);
        DateRecord date{};
        EXPECT_EQ(ParseHttpDate(row.text, &date), -1);
        // Comparing the complete text also proves that a failure writes one line and stops, with
        // no further messages.
        EXPECT_EQ(diagnostics.Take(), std::string("Error: Failure to convert ") + row.message + "\r\n");
    }
}

TEST(ParseHttpDate, FailureKeepsTheFieldsReadBeforeIt)
{
    DiagnosticsCapture diagnostics;
    DateRecord date;
    // The pattern 0xEE marks fields the parser has not touched, so the checks below can tell them
    // from fields it has written.
    std::memset(&date, 0xEE, sizeof date);
    EXPECT_EQ(ParseHttpDate("Tue, 06 Nov 1994 -1:49:37 GMT", &date), -1);
    EXPECT_EQ(date.wDayOfWeek, 2);
    EXPECT_EQ(date.wDay, 6);
    EXPECT_EQ(date.wMonth, 11);
    EXPECT_EQ(date.wYear, 1994);
    EXPECT_EQ(date.wHour, 0xFFFF);  // "-1" stored into 16 bits
    // Parsing stops at the bad hour, so minute and second keep the pattern. Milliseconds are
    // already zero, which means they are cleared before the failure. After -1 a caller holds a
    // partly filled record.
    EXPECT_EQ(date.wMinute, 0xEEEE);
    EXPECT_EQ(date.wSecond, 0xEEEE);
    EXPECT_EQ(date.wMilliseconds, 0);
}

TEST(IsModifiedSince, ComparesFromTheYearDown)
{
    struct Row {
        const char* name;
        const char* text;
        bool expected;
    } rows[] = {
        {"the file's exact time", "Sun, 06 Nov 1994 08:49:37 GMT", false},
        {"exact time, other form", "Sun Nov  6 08:49:37 1994", false},
        {"one second earlier", "Sun, 06 Nov 1994 08:49:36 GMT", true},
        {"one second later", "Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"one year later though the file's month is larger", "Sun, 01 Jan 1995 00:00:00 GMT", false},
        {"one year earlier though the file's month is smaller", "Sun, 31 Dec 1993 23:59:59 GMT", true},
        {"a day later though the file's hour is larger", "Mon, 07 Nov 1994 00:00:00 GMT", false},
        {"a wrong day name changes nothing", "Fri, 06 Nov 1994 08:49:37 GMT", false},
        {"unparseable", "yesterday", true},
    };
    DiagnosticsCapture diagnostics;
    DateRecord file = MakeDate(1994, 11, 0, 6, 8, 49, 37);
    // The half second must not count: the row with the file's exact time still expects false.
    file.wMilliseconds = 500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsModifiedSince(file, row.text), row.expected);
    }
    // One message for the whole table: the other rows parse, and "yesterday" has neither a comma
    // nor a space as its fourth character, so it is tried as RFC 850 and no comma ends its day
    // name.
    EXPECT_EQ(diagnostics.Take(), "Error: Failure to convert RFC 850 time string, failure to get day of week\r\n");
}

}  // namespace
}  // namespace kelvo
