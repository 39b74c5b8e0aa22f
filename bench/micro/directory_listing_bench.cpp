/*
 * Times sending a listing of one folder with 1,000 entries over a socketpair. The folder is filled
 * once before the timed loop; each pass then opens it and sends the listing, while a Drain thread
 * keeps the finite socket buffer from filling up.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench/micro/bench_support.h"
#include "platform/files.h"
#include "platform/owners.h"
#include "server/http/directory_listing.h"

namespace kelvo::bench {
namespace {

constexpr int kEntryCount = 1000;

// A listing of 1,000 files and folders sent to a socketpair whose far end a
// thread drains.
void ListThousandEntries(benchmark::State& state)
{
    ScratchDir folder;
    ConfigureServer(folder);
    std::string listed = folder.File("listed");
    mkdir(listed.c_str(), 0755);
    for (int index = 0; index < kEntryCount; ++index) {
        // Every tenth index makes a folder: "entry 20" is a folder, "entry 21.html" a file, giving
        // 100 folders and 900 files.
        std::string name = listed + "/entry " + std::to_string(index) + (index % 10 == 0 ? "" : ".html");
        if (index % 10 == 0) {
            mkdir(name.c_str(), 0755);
        } else {
            int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
            // Sets a differing size without writing data: index 999 gives 36,963 bytes.
            if (ftruncate(fd, index * 37) != 0) state.SkipWithError("ftruncate failed");
            close(fd);
        }
    }
    BenchConnection connection;
    // Declared after connection, so destroyed first: the thread is joined before the sockets
    // close.
    Drain drain(connection.clientEnd);
    RequestInfo request;
    request.method.Assign("GET");
    request.uri.Assign("/listed/");
    for (auto _ : state) {
        OwnedDirectory directory;
        static_cast<void>(OpenDirectory(listed.c_str(), directory.Receive()));
        SendDirectoryListing(directory, connection.context, request);
    }
}
BENCHMARK(ListThousandEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::bench
