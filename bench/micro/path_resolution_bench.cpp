/*
 * Times ResolveRequestPath against a table of twenty directory mappings, once for a path under a
 * section mapping and once for a path that only the root covers. The table is shared state, so it
 * is filled before the loop and cleared after it.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/bench_support.h"
#include "server/access/path_resolution.h"
#include "server/config/server_config.h"

namespace kelvo::bench {
namespace {

constexpr int kMappingCount = 20;

// Twenty mappings of one site, the root among them, ordered as the loader orders them.
void LoadTwentyMappings(const ScratchDir& folder)
{
    std::vector<DirectoryMapping>& mappings = Mappings();
    mappings.clear();
    for (int index = 0; index < kMappingCount; ++index) {
        DirectoryMapping mapping;
        std::string remote = index == 0 ? "/" : "/section" + std::to_string(index) + "/part";
        // The root is stored as an empty remote path of length 0, while "/section19/part" has
        // length 15.
        mapping.remotePath.Assign(remote == "/" ? "" : remote);
        mapping.remotePathLength = static_cast<std::int32_t>(mapping.remotePath.size());
        mapping.localDirectory.Assign(folder.File("site" + std::to_string(index)));
        mapping.authorizedUser.Assign("Anyone");
        mappings.push_back(mapping);
    }
    // Ordering needs the complete table, so it follows the loop.
    OrderDirectoryMappings(mappings);
    ResetAuthenticationState();
}

void ResolveOverTwentyMappings(benchmark::State& state, const char* path)
{
    ScratchDir folder;
    ConfigureServer(folder);
    LoadTwentyMappings(folder);
    BenchConnection connection;
    RequestInfo request;
    ResolvedPath resolved;
    for (auto _ : state) {
        AccessDecision decision = ResolveRequestPath(path, connection.context, request, resolved);
        benchmark::DoNotOptimize(decision);
        benchmark::DoNotOptimize(resolved);
    }
    Mappings().clear();
}
// Falls under mapping 19, the last one added.
BENCHMARK_CAPTURE(ResolveOverTwentyMappings, LastMapping, "/section19/part/images/logo.png");
// Matches none of the "/sectionN/part" prefixes, which leaves the root mapping.
BENCHMARK_CAPTURE(ResolveOverTwentyMappings, RootMapping, "/docs/manual/index.html");

}  // namespace
}  // namespace kelvo::bench
