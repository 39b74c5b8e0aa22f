#include "server/access/path_resolution.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "platform/time.h"
#include "server/access/authentication.h"

namespace kelvo {

namespace {

// Longer than any request line the parser keeps; a longer path could not
// fit the local path anyway.
constexpr std::size_t kCollapsedPathCapacity = 1024;
using RemotePath = FixedText<schema::server::kRemotePath + 1>;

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

enum DecodeResult { kDecodeDone, kDecodeMalformed, kDecodeCut };

// Every "%XX" as the byte it stands for, so a browser's "%20" and a
// listing's encoded links name their files, and every run of "/" in the
// result as one. Malformed: a "%" without two hex digits, or "%00", which
// would cut the name the file system sees.
template <std::size_t N>
DecodeResult DecodePath(std::string_view path, FixedText<N>& decoded)
{
    decoded.Clear();
    bool whole = true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char byte = path[i];
        if (byte == '%') {
            int high = i + 1 < path.size() ? HexDigitValue(path[i + 1]) : -1;
            int low = i + 2 < path.size() ? HexDigitValue(path[i + 2]) : -1;
            if (high < 0 || low < 0 || (high == 0 && low == 0)) return kDecodeMalformed;
            byte = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (byte == '/' && decoded.back() == '/') continue;
        whole = decoded.Append(byte) && whole;
    }
    return whole ? kDecodeDone : kDecodeCut;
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
    if (EqualsIgnoringCase(mapping.authorizedUser, schema::kAnyone)) return true;
    if (request.authorization.empty()) return false;
    return AuthorizeRequest(request.authorization, mapping.authorizedUser, request.userName);
}

using LocalPath = FixedText<kMaxPath>;

// The length of the local directory less one trailing separator ("/" is
// one on every system: it becomes the system's own in the local path).
std::size_t LocalDirectoryLength(std::string_view localDirectory)
{
    if (!localDirectory.empty() && (localDirectory.back() == kPathSeparator || localDirectory.back() == '/'))
        return localDirectory.size() - 1;
    return localDirectory.size();
}

// The local directory less one trailing separator, then the rest of the
// request path, every "/" in both written as the system's separator: one
// path with one separator, so that splitting a script's folder from its name
// at the last separator finds the real one. False when the whole does not fit.
bool BuildLocalPath(std::string_view localDirectory, std::string_view rest, LocalPath& localPath)
{
    if (!localPath.Assign(localDirectory.substr(0, LocalDirectoryLength(localDirectory))) || !localPath.Append(rest))
        return false;
    if (kPathSeparator == '/') return true;
    for (char* c = localPath.buffer(); *c != '\0'; ++c)
        if (*c == '/') *c = kPathSeparator;
    return true;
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
    // The request's rest keeps its '/' on every system: both are looked for.
    return localPath.find("/.") != std::string_view::npos || localPath.find("\\.") != std::string_view::npos ||
           localPath.find('\0') != std::string_view::npos;
}

// How long a worker trusts a mapping directory's real path: it is the
// administrator's directory, not the client's, and resolving it costs three
// calls.
constexpr std::uint64_t kMappingDirectoryRecheckMs = 1000;

// A slot never looked at holds no directory, which no mapping resolves as.
struct MappingDirectorySlot {
    LocalPath directory;  // as configured, less one trailing separator
    std::string real;     // empty while it does not exist
    std::uint64_t lookedAtMs = 0;
};

// The local directory of a mapping as it is resolved: less one trailing
// separator, the root as itself.
std::string_view ConfiguredDirectory(const DirectoryMapping& mapping)
{
    std::string_view configured = mapping.localDirectory;
    configured = configured.substr(0, LocalDirectoryLength(configured));
    return configured.empty() ? std::string_view(kPathSeparatorText) : configured;
}

// The real path of the local directory of the mapping at index in the
// table, empty when it does not exist: looked up again by each worker at
// most once a second, so checking a path against every mapping costs no
// call on the way of a request.
std::string_view MappingRealDirectory(std::size_t index, std::uint64_t now)
{
    std::vector<MappingDirectorySlot>& slots = ThreadOwned<std::vector<MappingDirectorySlot>>();
    const std::vector<DirectoryMapping>& mappings = Mappings();
    if (slots.size() != mappings.size()) slots.resize(mappings.size());
    MappingDirectorySlot& slot = slots[index];
    const std::string_view directory = ConfiguredDirectory(mappings[index]);
    if (slot.directory == directory && now - slot.lookedAtMs < kMappingDirectoryRecheckMs)
        return slot.real;
    slot.directory.Assign(directory);
    RealPath real;
    slot.real.assign(GetRealPath(slot.directory.c_str(), real) == 0 ? real.view() : std::string_view());
    slot.lookedAtMs = now;
    return slot.real;
}

// True when real (a real path) lies where the mapping at governing, whose
// real directory is directory, may serve from: within that directory, and
// outside the directory of every other mapping nested in it, whose own
// location, credentials and scripting would otherwise be passed by (the
// root's /private, say, reached as /r/p through a link, or by another
// folder name than its remote path). Mappings sharing the directory are
// not nested in it.
bool IsAdmittedRealPath(std::size_t governing, std::string_view directory, std::string_view real)
{
    if (!IsPathWithin(real, directory)) return false;
    const std::uint64_t now = TickCountMs();
    for (std::size_t index = 0; index < Mappings().size(); ++index) {
        if (index == governing) continue;
        std::string_view other = MappingRealDirectory(index, now);
        if (other.empty() || other == directory) continue;
        if (IsPathWithin(other, directory) && IsPathWithin(real, other)) return false;
    }
    return true;
}

bool IsAdmittedRealPath(const ResolvedPath& resolved, std::string_view real)
{
    return resolved.mappingIndex >= 0 &&
           IsAdmittedRealPath(static_cast<std::size_t>(resolved.mappingIndex), resolved.mappingDirectory, real);
}

// Opens the regular file at localPath and looks at it as opened. Met by no
// link, the path is where it is written (told by the kernel in one walk, at
// the open itself) and is looked at as written; any other is judged by the
// real path of what was opened, so a link swapped in since cannot count.
// *plain tells a plain path that holds no regular file (a directory, a
// missing name): that walk was its whole check.
OpenResult OpenAndCheck(const ResolvedPath& resolved, const char* localPath, ResolvedFile& opened, bool* plain)
{
    *plain = false;
    if (OpenPlainPathWithin(localPath, resolved.mappingDirectory, opened.file.Receive(), &opened.size,
                            &opened.lastWriteSeconds) == 0) {
        *plain = opened.file.empty();
        if (*plain) return kOpenFailed;
        if (IsAdmittedRealPath(resolved, localPath)) return kOpenAdmitted;
        opened.file.Close();
        return kOpenRefused;
    }
    if (OpenFileForReadingWithInfo(localPath, opened.file.Receive(), &opened.size, &opened.lastWriteSeconds) != 0)
        return kOpenFailed;
    RealPath real;
    if (GetOpenedFilePath(opened.file.get(), real) == 0 && IsAdmittedRealPath(resolved, real)) return kOpenAdmitted;
    opened.file.Close();
    return kOpenRefused;
}

// The longest leading part of the local path that exists, with every link
// resolved, must be admitted: a link may lead anywhere inside the mapping's
// directory, never out (to another mapping's files, or /etc), nor into a
// mapping nested in it. Asking of the existing part refuses a missing name
// behind such a link too, so the answer never tells what exists outside.
// With opened, a regular file there is opened by the check: what is served
// or run is that file, opened once.
bool StaysInMappingDirectory(const ResolvedPath& resolved, std::size_t directoryLength, ResolvedFile* opened)
{
    const LocalPath& localPath = resolved.localPath;
    bool plain = false;
    if (opened != nullptr) {
        switch (OpenAndCheck(resolved, localPath.c_str(), *opened, &plain)) {
        case kOpenAdmitted:
            return true;
        case kOpenRefused:
            return false;
        case kOpenFailed:
            break;
        }
    } else {
        plain = OpenPlainPathWithin(localPath.c_str(), resolved.mappingDirectory, nullptr, nullptr, nullptr) == 0;
    }
    if (plain) return IsAdmittedRealPath(resolved, localPath);
    LocalPath probe = localPath;
    while (probe.size() > directoryLength) {
        RealPath real;
        if (GetRealPath(probe.c_str(), real) == 0) return IsAdmittedRealPath(resolved, real);
        std::size_t separator = probe.view().rfind(kPathSeparator);
        if (separator == std::string_view::npos) break;
        probe.Cut(separator);
    }
    // Nothing below the directory exists: nothing there can lead out.
    return true;
}

AccessDecision ResolvePath(std::string_view requestPath, const ConnectionContext& context, RequestInfo& request,
                           ResolvedPath& resolved, ResolvedFile* opened)
{
    resolved.mappingDirectory.Clear();
    resolved.mappingIndex = -1;
    // Matching, the dot test and the local path all see the decoded path.
    FixedText<kCollapsedPathCapacity> path;
    DecodeResult decoding = DecodePath(requestPath, path);
    if (decoding == kDecodeMalformed) return kAccessBadRequest;
    const bool pathWhole = decoding == kDecodeDone;

    const DirectoryMapping* mapping = nullptr;
    RemotePath remote;
    for (std::size_t index = 0; index < Mappings().size(); ++index) {
        NormalizeRemotePath(Mappings()[index].remotePath, remote);
        if (RemotePathCovers(remote, path)) {
            mapping = &Mappings()[index];
            resolved.mappingIndex = static_cast<std::int32_t>(index);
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

    // A mapping whose directory does not exist has nothing to serve; what is
    // opened later is refused unless it lies in the directory found here.
    resolved.mappingDirectory.Assign(MappingRealDirectory(static_cast<std::size_t>(resolved.mappingIndex), TickCountMs()));
    if (resolved.mappingDirectory.empty()) return kAccessGranted;
    if (!StaysInMappingDirectory(resolved, LocalDirectoryLength(mapping->localDirectory), opened))
        return kAccessForbidden;
    return kAccessGranted;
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
    return ResolvePath(requestPath, context, request, resolved, nullptr);
}

AccessDecision ResolveRequestPath(std::string_view requestPath, const ConnectionContext& context,
                                  RequestInfo& request, ResolvedPath& resolved, ResolvedFile& opened)
{
    return ResolvePath(requestPath, context, request, resolved, &opened);
}

OpenResult OpenResolvedFile(const ResolvedPath& resolved, const char* localPath, ResolvedFile& opened)
{
    bool plain = false;
    return OpenAndCheck(resolved, localPath, opened, &plain);
}

OpenResult OpenResolvedDirectory(const ResolvedPath& resolved, const char* localPath, OwnedDirectory& directory)
{
    if (OpenDirectory(localPath, directory.Receive()) != 0) return kOpenFailed;
    RealPath real;
    if (GetOpenedDirectoryPath(directory.get(), real) == 0 && IsAdmittedRealPath(resolved, real)) return kOpenAdmitted;
    directory.Close();
    return kOpenRefused;
}

}  // namespace kelvo
