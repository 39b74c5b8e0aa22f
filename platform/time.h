#pragma once
#include <cstdint>

namespace kelvo {

// The SYSTEMTIME layout: eight unsigned 16-bit fields, always UTC.
struct DateRecord {
    std::uint16_t wYear;
    std::uint16_t wMonth;      // 1 = January
    std::uint16_t wDayOfWeek;  // 0 = Sunday
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

void GetSystemTimeUtc(DateRecord* now);
// Seconds since 1970 (UTC) as a date record; -1 when out of range.
[[nodiscard]] int UnixTimeToDateRecord(std::int64_t seconds, DateRecord* date);
// Monotonic milliseconds.
[[nodiscard]] std::uint64_t TickCountMs();
// Monotonic nanoseconds (as fine as the system's clock), the same clock on
// every thread: what tells which of two events came first.
[[nodiscard]] std::uint64_t TickCountNs();
// Minutes to add to local standard time to get UTC (west of Greenwich positive).
[[nodiscard]] int StandardTimeBiasMinutes();
void SleepMs(unsigned milliseconds);

}  // namespace kelvo
