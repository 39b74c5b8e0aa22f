// ParseHttpDate over any text (up to its first NUL): a date it accepts has
// every field in range, is not modified since itself, and one the server can
// write comes back from its written form unchanged.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/http/http_dates.h"
#include "server/diagnostics/diagnostics.h"

namespace {

bool SameFields(const kelvo::DateRecord& a, const kelvo::DateRecord& b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wDayOfWeek == b.wDayOfWeek &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond &&
           a.wMilliseconds == b.wMilliseconds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kelvo::SetDiagnosticFilePath("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exactly the text and its NUL: a read past them shows.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    auto owned = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(owned.get(), text.c_str(), text.size() + 1);

    kelvo::DateRecord date{};
    int result = kelvo::ParseHttpDate(owned.get(), &date);
    FUZZ_CHECK(result == 0 || result == -1);
    if (result != 0) {
        FUZZ_CHECK(kelvo::IsModifiedSince(date, owned.get()));
        return 0;
    }
    FUZZ_CHECK(date.wMilliseconds == 0);
    FUZZ_CHECK(date.wDayOfWeek <= 6);
    FUZZ_CHECK(date.wMonth >= 1 && date.wMonth <= 12);
    FUZZ_CHECK(date.wDay >= 1 && date.wDay <= 33);
    FUZZ_CHECK(date.wHour <= 23);
    FUZZ_CHECK(date.wMinute <= 59);
    FUZZ_CHECK(date.wSecond <= 59);
    FUZZ_CHECK(!kelvo::IsModifiedSince(date, owned.get()));

    // Two-digit years are not range-checked, so only a year the written
    // form accepts can come back.
    if (date.wYear < 1950 || date.wYear > 2500) return 0;
    char written[kelvo::kHttpDateCapacity + 1];
    written[kelvo::kHttpDateCapacity] = '#';
    kelvo::FormatHttpDate(date, written);
    FUZZ_CHECK(written[kelvo::kHttpDateCapacity] == '#');
    FUZZ_CHECK(std::strlen(written) == kelvo::kHttpDateCapacity - 1);
    kelvo::DateRecord again{};
    FUZZ_CHECK(kelvo::ParseHttpDate(written, &again) == 0);
    FUZZ_CHECK(SameFields(date, again));
    return 0;
}
