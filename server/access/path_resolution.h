#pragma once
// Resolution of a request path to its directory mapping and local path, with
// the mapping's location and authorization checks.
#include <cstdint>
#include <string_view>

#include "platform/files.h"
#include "platform/owners.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "server/config/server_config.h"
#include "server/http/request.h"

namespace kelvo {

enum AccessDecision {
    kAccessNoMapping = -1,
    kAccessGranted = 0,
    kAccessAuthenticationRequired = 1,
    kAccessForbidden = 2,
    kAccessBadRequest = 4,  // a "%" without two hex digits after it, or one that decodes to NUL
};

struct ResolvedPath {
    FixedText<500> matchedRemotePath;  // the realm of a challenge; empty for the root mapping
    FixedText<kMaxPath> localPath;
    std::int32_t allowDirectoryListing = 0;
    ScriptingMode scriptingMode = kScriptingNone;
    // The mapping's local directory with every link resolved, where what is
    // opened for the request must lie; empty when it does not exist.
    RealPath mappingDirectory;
    // The governing mapping's place in the mapping table; -1 when none governs.
    std::int32_t mappingIndex = -1;
};

// A regular file opened while its path was checked: with its size and last
// write time, all a file response needs, so it is not opened again.
struct ResolvedFile {
    OwnedFile file;
    std::uint64_t size = 0;
    std::int64_t lastWriteSeconds = 0;
};

// Percent-decodes requestPath (kAccessBadRequest when it cannot be), then
// chooses the first mapping whose remote path covers it (runs of "/" count as
// one, whole path elements only, ignoring case), then checks the client's
// location, then its credentials (filling request.userName), then builds the
// local path. On every result but kAccessNoMapping and kAccessBadRequest the
// remote path, listing flag and scripting mode are set; the local path is
// complete on kAccessGranted, otherwise it may hold the local directory
// alone. Paths with an element beginning with a dot, too long for the local
// path, whose rest after the remote path does not begin a new element, that
// lead out of the mapping's directory once every link is resolved, or that
// lead into the directory of another mapping nested in it (through a link,
// or by a folder name other than that mapping's remote path), are
// kAccessForbidden.
AccessDecision ResolveRequestPath(std::string_view requestPath, const ConnectionContext& context,
                                  RequestInfo& request, ResolvedPath& resolved);
// The same for a request that is sent or run a file: the check opens the
// regular file at the local path, as OpenResolvedFile does, into opened
// (empty where none could be opened), so what is served is what was checked
// and is opened once.
AccessDecision ResolveRequestPath(std::string_view requestPath, const ConnectionContext& context,
                                  RequestInfo& request, ResolvedPath& resolved, ResolvedFile& opened);

enum OpenResult {
    kOpenAdmitted = 0,  // opened, and it lies where the request may be served from
    kOpenFailed = 1,    // nothing of the kind asked for could be opened there
    kOpenRefused = 2,   // what was opened lies elsewhere; it is closed again
};
// The one open of a file that is sent or run: opened and looked at as
// opened, so a link swapped in since the path was resolved cannot count: it
// must lie within the governing mapping's directory and outside the
// directory of every other mapping nested in it. A plain path, opened with
// every link refused by the kernel, is where it is written and is looked at
// as written. localPath is the resolved local path (the check of the path
// opens it so) or a default document below it.
OpenResult OpenResolvedFile(const ResolvedPath& resolved, const char* localPath, ResolvedFile& opened);
// The same for a directory to be listed.
OpenResult OpenResolvedDirectory(const ResolvedPath& resolved, const char* localPath, OwnedDirectory& directory);

// True when the client may use a mapping of that location class: a subnet
// class admits a client sharing the first 1 to 4 octets with the server's own
// address on the connection.
bool IsClientInLocation(LocationClass locationClass, const Ipv4SocketAddress& client,
                        const Ipv4SocketAddress& server);

}  // namespace kelvo
