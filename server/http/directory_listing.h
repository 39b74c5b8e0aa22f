#pragma once
// The HTML listing of a directory that has no default document.
#include "platform/owners.h"
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

// Lists directory, opened and checked by the caller, and closes it.
// Directories come first, then files, each group ordered by name ignoring
// ASCII letter case. A HEAD request gets the header alone. Entries are named
// wherever their links lead. An empty directory (none could be opened) is
// answered 500, "File IO Error" written to the diagnostic file.
AnswerEnd SendDirectoryListing(OwnedDirectory& directory, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
