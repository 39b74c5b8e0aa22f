#pragma once
// The HTML listing of a directory that has no default document.
#include "server/http/request.h"

namespace kelvo {

// localDirectoryPath names the directory, without a trailing separator.
// Directories come first, then files, each group ordered by name ignoring
// ASCII letter case. A HEAD request gets the header alone.
void SendDirectoryListing(const char* localDirectoryPath, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
