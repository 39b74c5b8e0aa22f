/*
 * Times ParseRequest on one typical browser request. Each round writes the request into the client
 * end of a socket pair and then parses it from the server end, all on one thread, so the measured
 * time includes the send.
 */
#include <benchmark/benchmark.h>

#include <string_view>

#include "bench/micro/bench_support.h"
#include "server/http/socket_io.h"

namespace kelvo::bench {
namespace {

// What a browser sends for a page it has seen before.
constexpr std::string_view kBrowserRequest =
    "GET /docs/manual/index.html HTTP/1.0\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.com/docs/\r\n"
    "Connection: Keep-Alive\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void ParseBrowserRequest(benchmark::State& state)
{
    ScratchDir folder;
    ConfigureServer(folder);
    BenchConnection connection;
    RequestInfo request;
    for (auto _ : state) {
        // The send must come first, since the parser has no other source of data. The few hundred
        // bytes fit in the socket buffer, so no second thread is needed.
        if (SendData(connection.clientEnd, kBrowserRequest.data(), kBrowserRequest.size()) != 0) {
            state.SkipWithError("the request could not be sent");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        ParseResult result = ParseRequest(connection.context, request);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBrowserRequest.size()));
}
BENCHMARK(ParseBrowserRequest);

}  // namespace
}  // namespace kelvo::bench
