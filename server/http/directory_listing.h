#pragma once
// The HTML listing of a directory that has no default document.
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

// localDirectoryPath names the directory, without a trailing separator.
// Directories come first, then files, each group ordered by name ignoring
// ASCII letter case. A HEAD request gets the header alone. Once opened, the
// directory must lie within mappingDirectory (a real path; null: no such
// bound), else 403. Entries are named wherever their links lead.
AnswerEnd SendDirectoryListing(const char* localDirectoryPath, const char* mappingDirectory,
                               ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
