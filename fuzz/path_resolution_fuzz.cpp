// ResolveRequestPath against real folders with links inside and out: whatever
// the request path (percent-decoded on the way), a granted local path must
// stay inside the directory of the mapping that granted it once the file
// system has resolved it. Input: the request path.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "server/access/authentication.h"
#include "server/access/path_resolution.h"
#include "server/config/server_config.h"

namespace {

using kelvo::fuzz::MakeDirectory;
using kelvo::fuzz::ProcessTempDir;
using kelvo::fuzz::WriteWholeFile;

struct MappingSetup {
    const char* remotePath;  // as configured
    const char* matched;     // as resolution reports it
    const char* folder;      // below the temporary folder
    const char* authorizedUser;
};

// A root mapping, so every path has one; nested and odd remote paths; a
// protected mapping; and "www2", a sibling whose name extends the root's.
constexpr MappingSetup kMappings[] = {
    {"/", "", "www", "Anyone"},
    {"/docs/", "/docs", "docs/", "Anyone"},
    {"/docs/inner", "/docs/inner", "elsewhere", "Anyone"},
    {"/private", "/private", "private", "alice"},
    {"/odd//path/", "/odd/path", "odd", "anyone"},
    {"/cgi-bin/", "/cgi-bin", "cgi", "Anyone"},
};

constexpr const char* kFiles[] = {
    "www/index.html", "www/sub/a.txt", "www/sub/deeper/b.txt", "www/x y.txt", "www/.hidden",
    "www2/secret.txt", "docs/manual.txt", "docsarchive/secret.txt", "elsewhere/e.txt",
    "private/p.txt", "odd/o.txt", "cgi/run.pl", "top-secret.txt",
};

// Links that stay in their mapping and links that leave it.
constexpr struct {
    const char* target;
    const char* name;
} kLinks[] = {
    {"sub", "www/sub-link"},
    {"../private", "www/private-link"},
    {"../top-secret.txt", "www/secret-link"},
    {"..", "docs/up-link"},
};

std::string RealPath(const std::string& path)
{
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return {};
    return real;
}

// The real path of the longest leading part of path that exists.
std::string ExistingRealPrefix(std::string path)
{
    for (;;) {
        std::string real = RealPath(path);
        if (!real.empty()) return real;
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return RealPath("/");
        path.resize(slash);
    }
}

bool IsInside(const std::string& path, const std::string& directory)
{
    return path == directory || (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
                                 path[directory.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& root = ProcessTempDir();
    for (const char* file : kFiles) {
        std::string path = root + "/" + file;
        MakeDirectory(path.substr(0, path.rfind('/')));
        FUZZ_CHECK(WriteWholeFile(path, "x"));
    }
    for (const auto& link : kLinks) {
        std::string path = root + "/" + link.name;
        FUZZ_CHECK(symlink(link.target, path.c_str()) == 0 || errno == EEXIST);
    }
    for (const MappingSetup& setup : kMappings) {
        kelvo::DirectoryMapping mapping;
        mapping.remotePath.Assign(setup.remotePath);
        // The loader keeps the sub-key name less one trailing "/".
        if (mapping.remotePath.back() == '/') mapping.remotePath.Cut(mapping.remotePath.size() - 1);
        mapping.remotePathLength = static_cast<std::int32_t>(mapping.remotePath.size());
        FUZZ_CHECK(mapping.localDirectory.Assign(root + "/" + setup.folder));
        mapping.authorizedUser.Assign(setup.authorizedUser);
        kelvo::Mappings().push_back(mapping);
    }
    kelvo::OrderDirectoryMappings(kelvo::Mappings());
    kelvo::ResetAuthenticationState();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view requestPath(reinterpret_cast<const char*>(data), size);
    kelvo::ConnectionContext context;
    kelvo::RequestInfo request;
    kelvo::ResolvedPath resolved;
    kelvo::AccessDecision decision = kelvo::ResolveRequestPath(requestPath, context, request, resolved);

    // Refused before any mapping is chosen.
    if (decision == kelvo::kAccessBadRequest) return 0;
    // The root mapping covers every path.
    FUZZ_CHECK(decision != kelvo::kAccessNoMapping);
    const MappingSetup* chosen = nullptr;
    for (const MappingSetup& setup : kMappings)
        if (resolved.matchedRemotePath == setup.matched) chosen = &setup;
    FUZZ_CHECK(chosen != nullptr);
    // Nobody sends credentials here.
    if (std::string_view(chosen->authorizedUser) == "alice") FUZZ_CHECK(decision == kelvo::kAccessAuthenticationRequired);
    if (decision != kelvo::kAccessGranted) return 0;

    std::string localPath(resolved.localPath.view());
    FUZZ_CHECK(localPath.find('\0') == std::string::npos);
    std::string directory = RealPath(ProcessTempDir() + "/" + chosen->folder);
    FUZZ_CHECK(!directory.empty());
    std::string reached = ExistingRealPrefix(localPath);
    if (!IsInside(reached, directory)) {
        std::fprintf(stderr, "request path [%.*s] granted as [%s], which is [%s], outside [%s]\n",
                     static_cast<int>(requestPath.size()), requestPath.data(), localPath.c_str(), reached.c_str(),
                     directory.c_str());
        FUZZ_CHECK(IsInside(reached, directory));
    }
    return 0;
}
