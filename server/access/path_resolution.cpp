#include "server/access/path_resolution.h"

#include <cstring>

#include "server/access/authentication.h"

namespace kelvo {
namespace {

// Longer than any request line the parser keeps; a longer path could not
// fit the local path anyway.
constexpr std::size_t kCollapsedPathCapacity = 1024;
using RemotePath = FixedText<cap::kRemotePath + 1>;

// Copies path with every run of "/" written as one. False when it was cut.
template <std::size_t N>
bool CollapseSlashes(std::string_view path, FixedText<N>& collapsed)
{
    collapsed.Clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && i > 0 && path[i - 1] == '/') continue;
        if (!collapsed.Append(path[i])) return false;
    }
    return true;
}

// The remote path as it is matched: runs of "/" as one, without a trailing
// "/", so "/" is the root mapping's empty path and "/docs/" is "/docs".
void NormalizeRemotePath(std::string_view configured, RemotePath& remote)
{
    CollapseSlashes(configured, remote);
    if (remote.back() == '/') remote.Cut(remote.size() - 1);
}

// Whole path elements only: /docs covers /docs and /docs/a, not /docsarchive.
bool RemotePathCovers(std::string_view remote, std::string_view path)
{
    if (remote.empty()) return true;
    if (!StartsWithIgnoringCase(path, remote)) return false;
    return path.size() == remote.size() || path[remote.size()] == '/';
}

bool IsClientAdmitted(const DirectoryMapping& mapping, const ConnectionContext& context)
{
    if (mapping.locationClass == kLocationAnywhere) return true;
    Ipv4SocketAddress server{};
    if (GetSocketLocalAddress(context.socket, &server) != 0) return false;
    return IsClientInLocation(mapping.locationClass, context.clientAddress, server);
}

bool IsRequestAuthorized(const DirectoryMapping& mapping, RequestInfo& request)
{
    if (EqualsIgnoringCase(mapping.authorizedUser, "Anyone")) return true;
    if (request.authorization.empty()) return false;
    return AuthorizeRequest(request.authorization, mapping.authorizedUser, request.userName);
}

// The local directory less one trailing separator, then the rest of the
// request path unchanged. False when the whole does not fit.
bool BuildLocalPath(std::string_view localDirectory, std::string_view rest, FixedText<kMaxPath>& localPath)
{
    if (!localDirectory.empty() && localDirectory.back() == kPathSeparator)
        localDirectory.remove_suffix(1);
    return localPath.Assign(localDirectory) && localPath.Append(rest);
}

// What follows the remote path is appended to the local directory, so it
// must be empty or begin a new element: under the root mapping, "2/x" would
// otherwise name the sibling directory "/srv/web2/x" of "/srv/web".
bool StartsNewElement(std::string_view rest)
{
    return rest.empty() || rest.front() == '/';
}

// An element beginning with a dot ("..", ".", hidden names) after either
// separator, or a NUL that would cut the path the file system sees.
bool IsRefusedLocalPath(std::string_view localPath)
{
    const char separatorDot[] = {kPathSeparator, '.'};
    return localPath.find(std::string_view(separatorDot, 2)) != std::string_view::npos ||
           localPath.find("\\.") != std::string_view::npos ||
           localPath.find('\0') != std::string_view::npos;
}

}  // namespace

bool IsClientInLocation(LocationClass locationClass, const Ipv4SocketAddress& client,
                        const Ipv4SocketAddress& server)
{
    std::size_t octets = 0;
    switch (locationClass) {
    case kLocationAnywhere: return true;
    case kLocationClassA: octets = 1; break;
    case kLocationClassB: octets = 2; break;
    case kLocationClassC: octets = 3; break;
    case kLocationClassD: octets = 4; break;
    default: return false;
    }
    if (client.family != server.family) return false;
    // Network order: the first octet is the first byte in memory.
    return std::memcmp(&client.address, &server.address, octets) == 0;
}

AccessDecision ResolveRequestPath(std::string_view requestPath, const ConnectionContext& context,
                                  RequestInfo& request, ResolvedPath& resolved)
{
    FixedText<kCollapsedPathCapacity> path;
    bool pathWhole = CollapseSlashes(requestPath, path);

    const DirectoryMapping* mapping = nullptr;
    RemotePath remote;
    for (const DirectoryMapping& candidate : Mappings()) {
        NormalizeRemotePath(candidate.remotePath, remote);
        if (RemotePathCovers(remote, path)) {
            mapping = &candidate;
            break;
        }
    }
    if (mapping == nullptr) return kAccessNoMapping;

    resolved.matchedRemotePath.Assign(remote);
    resolved.localPath.Assign(mapping->localDirectory);
    resolved.allowDirectoryListing = mapping->allowDirectoryListing;
    resolved.scriptingMode = mapping->scriptingMode;

    // Location and credentials come before the path check, so an outside
    // client is refused and a protected mapping challenges whatever the path.
    if (!IsClientAdmitted(*mapping, context)) return kAccessForbidden;
    if (!IsRequestAuthorized(*mapping, request)) return kAccessAuthenticationRequired;

    std::string_view rest = path.view().substr(remote.size());
    if (!pathWhole || !StartsNewElement(rest) || !BuildLocalPath(mapping->localDirectory, rest, resolved.localPath)) {
        resolved.localPath.Assign(mapping->localDirectory);
        return kAccessForbidden;
    }
    if (IsRefusedLocalPath(resolved.localPath)) return kAccessForbidden;
    return kAccessGranted;
}

}  // namespace kelvo
