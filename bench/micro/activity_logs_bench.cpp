#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/micro/bench_support.h"
#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"

namespace kelvo::bench {
namespace {

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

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
        WriteCommonLogEntry({connection.context.clientAddress, "", kDate,
                            "GET", "/docs/manual/index.html", "200", 1024});
    }
    CloseActivityLogs();
}
BENCHMARK(CommonLogLine)->ArgName("convertIp")->Arg(0)->Arg(1);

// A URI of a site with query links, all of one length so that only the
// number of URIs differs between the runs, and a search engine's Referer.
std::string UriNumber(std::int64_t index)
{
    std::string number = std::to_string(index);
    number.insert(0, 6 - number.size(), '0');
    return "/pages/page" + number + ".html?id=" + number + "&lang=en";
}
constexpr const char* kReferer = "http://www.example.com/search?q=kelvo+web+server&source=hp&ei=AbCdEfGhIjKlMnOp";

// Logs on as a fresh configuration has them.
void StartCountedLogs(ScratchDir& folder)
{
    ConfigureServer(folder);
    ServerSettings& settings = Settings();
    settings.countLogEnabled = 1;
    settings.countLogCountFiles = 1;
    settings.countLogCountKBytes = 1;
    settings.countLogCountConnects = 1;
    settings.referenceLogEnabled = 1;
    InitActivityLogs();
}

// What one answered file costs the count log, the reference log and the
// connection's count, with logs that already hold range(0) distinct URIs
// (every one requested once, from a search page: 20,000 make a reference
// log of about 3 MiB). The log writer runs meanwhile, as in the server.
void CountedLogsPerRequest(benchmark::State& state)
{
    ScratchDir folder;
    StartCountedLogs(folder);
    const std::int64_t uris = state.range(0);
    for (std::int64_t index = 0; index < uris; ++index) {
        std::string uri = UriNumber(index);
        CountFileSent(uri.c_str(), kDate, 2048);
        CountReference(uri.c_str(), kReferer, kDate);
    }
    FlushActivityLogs();
    const std::string hot = UriNumber(uris / 2);
    for (auto _ : state) {
        CountConnect();
        CountFileSent(hot.c_str(), kDate, 2048);
        CountReference(hot.c_str(), kReferer, kDate);
    }
    CloseActivityLogs();
}
BENCHMARK(CountedLogsPerRequest)->ArgName("uris")->Arg(10)->Arg(10000)->Arg(20000)->UseRealTime();

// One round of the log writer with both logs changed: the cost that moved
// off the request path, paid at most once a second.
void CountedLogsWrite(benchmark::State& state)
{
    ScratchDir folder;
    StartCountedLogs(folder);
    for (std::int64_t index = 0; index < state.range(0); ++index) {
        std::string uri = UriNumber(index);
        CountFileSent(uri.c_str(), kDate, 2048);
        CountReference(uri.c_str(), kReferer, kDate);
    }
    const std::string hot = UriNumber(state.range(0) / 2);
    for (auto _ : state) {
        CountFileSent(hot.c_str(), kDate, 2048);
        CountReference(hot.c_str(), kReferer, kDate);
        FlushActivityLogs();
    }
    CloseActivityLogs();
}
BENCHMARK(CountedLogsWrite)->ArgName("uris")->Arg(10)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo::bench
