#include "platform/time.h"

#include <ctime>
#include <unistd.h>

namespace kelvo {

int UnixTimeToDateRecord(std::int64_t seconds, DateRecord* date)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&t, &parts) == nullptr) return -1;
    // wYear has 16 bits, so a year that would wrap is refused before the record is touched.
    if (parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 65535) return -1;
    date->wYear = static_cast<std::uint16_t>(parts.tm_year + 1900);
    date->wMonth = static_cast<std::uint16_t>(parts.tm_mon + 1);
    date->wDayOfWeek = static_cast<std::uint16_t>(parts.tm_wday);
    date->wDay = static_cast<std::uint16_t>(parts.tm_mday);
    date->wHour = static_cast<std::uint16_t>(parts.tm_hour);
    date->wMinute = static_cast<std::uint16_t>(parts.tm_min);
    date->wSecond = static_cast<std::uint16_t>(parts.tm_sec);
    date->wMilliseconds = 0;
    return 0;
}

void GetSystemTimeUtc(DateRecord* now)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    static_cast<void>(UnixTimeToDateRecord(ts.tv_sec, now));  // the clock's now is always in range
    now->wMilliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

std::uint64_t TickCountMs()
{
    timespec ts{};
    // Setting the system's date does not move this clock, so differences between two readings can
    // be used for timeouts.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

std::uint64_t TickCountNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

int StandardTimeBiasMinutes()
{
    tzset();
    // timezone: seconds west of UTC for standard time.
    return static_cast<int>(timezone / 60);
}

void SleepMs(unsigned milliseconds)
{
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the remainder in ts, so the next round sleeps only
    // what is left.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace kelvo
