/*
 * Times answering a GET for one HTML file, from opening it to sending the response into a drained
 * socketpair. The file and a one-entry MIME table are prepared before the timed loop, and the
 * request is reused in each pass.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/bench_support.h"
#include "server/config/server_config.h"
#include "platform/files.h"
#include "platform/owners.h"
#include "server/http/file_response.h"

namespace kelvo::bench {
namespace {

// A whole 200 response for a file of the given size, to a drained socketpair.
void SendFile(benchmark::State& state)
{
    ScratchDir folder;
    ConfigureServer(folder);
    // The MIME table is shared by the process and ConfigureServer leaves it alone, so it is
    // emptied here and again at the end.
    MimeTypes().clear();
    MimeTypes().push_back(MimeTypeEntry{"HTML", "text/html"});
    std::string path = folder.File("page.html");
    FILE* file = std::fopen(path.c_str(), "wb");
    std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Closing flushes the buffered bytes, so the loop finds the file at its full size.
    std::fclose(file);

    BenchConnection connection;
    Drain drain(connection.clientEnd);
    RequestInfo request;
    request.method.Assign("GET");
    request.uri.Assign("/page.html");
    request.connection.Assign("Keep-Alive");
    for (auto _ : state) {
        // The open is part of every answer.
        OwnedFile file;
        std::uint64_t size = 0;
        std::int64_t lastWrite = 0;
        static_cast<void>(OpenFileForReadingWithInfo(path.c_str(), file.Receive(), &size, &lastWrite));
        SendOpenedFileResponse(path.c_str(), file, size, lastWrite, connection.context, request);
    }
    // Counts file content only, not response headers: 1,000 passes at 1,024 bytes report
    // 1,024,000.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    MimeTypes().clear();
}
BENCHMARK(SendFile)->Arg(1024)->Arg(100 * 1024);

}  // namespace
}  // namespace kelvo::bench
