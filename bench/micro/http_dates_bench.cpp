/*
 * Times formatting a date record as HTTP text and parsing such text back, each on one fixed date.
 */
#include <benchmark/benchmark.h>

#include "server/http/http_dates.h"

namespace kelvo {
namespace {

void FormatDate(benchmark::State& state)
{
    const DateRecord date{1994, 11, 0, 6, 8, 49, 37, 0};
    char text[kHttpDateCapacity];
    for (auto _ : state) {
        FormatHttpDate(date, text);
        // Makes the compiler treat the text as used, so the formatting cannot be optimized away.
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(FormatDate);

void ParseDate(benchmark::State& state)
{
    DateRecord date{};
    for (auto _ : state) {
        int result = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", &date);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ParseDate);

}  // namespace
}  // namespace kelvo
