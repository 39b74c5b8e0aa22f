/*
 * Converts Unix seconds to calendar fields and reads the system's clocks, time zone and sleep
 * through Win32. Both date functions go through a SYSTEMTIME that CopyDate carries into a
 * DateRecord. The two tick counts measure elapsed time, not the date.
 */
#include "platform/time.h"

#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

constexpr std::int64_t kFileTimeAt1970 = 116444736000000000LL;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

void CopyDate(const SYSTEMTIME& from, DateRecord* to)
{
    to->wYear = from.wYear;
    to->wMonth = from.wMonth;
    to->wDayOfWeek = from.wDayOfWeek;
    to->wDay = from.wDay;
    to->wHour = from.wHour;
    to->wMinute = from.wMinute;
    to->wSecond = from.wSecond;
    to->wMilliseconds = from.wMilliseconds;
}

}  // namespace

int UnixTimeToDateRecord(std::int64_t seconds, DateRecord* date)
{
    // FILETIME counts from 1601; before that, or past the year 30827, there is no date.
    if (seconds < -kFileTimeAt1970 / kFileTimeTicksPerSecond) return -1;
    if (seconds > (0x7FFFFFFFFFFFFFFFLL - kFileTimeAt1970) / kFileTimeTicksPerSecond) return -1;
    // The range checks above keep this from overflowing; 0 seconds gives exactly kFileTimeAt1970.
    std::int64_t ticks = seconds * kFileTimeTicksPerSecond + kFileTimeAt1970;
    FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME parts{};
    if (!FileTimeToSystemTime(&time, &parts)) return -1;
    CopyDate(parts, date);
    date->wMilliseconds = 0;
    return 0;
}

void GetSystemTimeUtc(DateRecord* now)
{
    SYSTEMTIME parts{};
    GetSystemTime(&parts);
    CopyDate(parts, now);
}

std::uint64_t TickCountMs()
{
    // The 64-bit count does not wrap after 49 days as GetTickCount does.
    return GetTickCount64();
}

std::uint64_t TickCountNs()
{
    // The performance counter runs at a fixed rate on every processor.
    static const std::uint64_t perSecond = [] {
        LARGE_INTEGER frequency{};
        QueryPerformanceFrequency(&frequency);
        return static_cast<std::uint64_t>(frequency.QuadPart);
    }();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    // Whole seconds and remainder are scaled apart, since ticks * 1000000000 would overflow 64
    // bits within about half an hour at 10 MHz. At that rate 25000000 ticks give 2000000000 +
    // 500000000 ns.
    return ticks / perSecond * 1000000000u + ticks % perSecond * 1000000000u / perSecond;
}

int StandardTimeBiasMinutes()
{
    TIME_ZONE_INFORMATION zone{};
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
    // Minutes to add to local standard time to get UTC, so 300 for UTC-5; daylight saving is left
    // out even while in force.
    return static_cast<int>(zone.Bias + zone.StandardBias);
}

void SleepMs(unsigned milliseconds)
{
    // 0 only yields the time slice; 0xFFFFFFFF is INFINITE and never returns.
    Sleep(milliseconds);
}

}  // namespace kelvo
