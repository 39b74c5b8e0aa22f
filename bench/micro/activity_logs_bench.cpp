#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/bench_support.h"
#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"

namespace kelvo::bench {
namespace {

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr int kCountedUris = 1000;

// One common-log line, the client named by address or, with Convert IP, by
// reverse look-up of 127.0.0.1.
void CommonLogLine(benchmark::State& state)
{
    ScratchDir folder;
    ConfigureServer(folder);
    Settings().commonLogEnabled = 1;
    Settings().commonLogConvertIp = static_cast<std::int32_t>(state.range(0));
    InitActivityLogs();
    BenchConnection connection;
    for (auto _ : state) {
        WriteCommonLogEntry(connection.context.clientAddress, connection.context.clientAddressLength, "", kDate,
                            "GET", "/docs/manual/index.html", "200", 1024);
    }
    CloseActivityLogs();
}
BENCHMARK(CommonLogLine)->ArgName("convertIp")->Arg(0)->Arg(1);

// One file counted in a count log that already holds 1,000 URIs.
void CountLogUpdate(benchmark::State& state)
{
    ScratchDir folder;
    ConfigureServer(folder);
    ServerSettings& settings = Settings();
    settings.countLogEnabled = 1;
    settings.countLogCountFiles = 1;
    settings.countLogCountKBytes = 1;
    settings.countLogCountConnects = 1;
    InitActivityLogs();
    for (int index = 0; index < kCountedUris; ++index)
        CountFileSent(("/pages/page" + std::to_string(index) + ".html").c_str(), kDate, 2048);
    for (auto _ : state) CountFileSent("/pages/page500.html", kDate, 2048);
    CloseActivityLogs();
}
BENCHMARK(CountLogUpdate);

// One reference counted in a reference log of 1,000 URIs.
void ReferenceLogUpdate(benchmark::State& state)
{
    ScratchDir folder;
    ConfigureServer(folder);
    Settings().referenceLogEnabled = 1;
    InitActivityLogs();
    for (int index = 0; index < kCountedUris; ++index)
        CountReference(("/pages/page" + std::to_string(index) + ".html").c_str(), "", kDate);
    for (auto _ : state) CountReference("/pages/page500.html", "http://www.example.com/", kDate);
    CloseActivityLogs();
}
BENCHMARK(ReferenceLogUpdate);

}  // namespace
}  // namespace kelvo::bench
