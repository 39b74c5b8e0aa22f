#pragma once
// "200 OK" with a regular file, or "304 Not Modified" for a conditional request.
#include <cstdint>

#include "platform/owners.h"
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

// localPath names an existing file; only a regular one is sent, and only
// when, once opened, it lies within mappingDirectory (a real path; null: no
// such bound), else 403. Sends exactly the size announced; a file that
// shrinks meanwhile ends the connection. Writes all three activity logs
// after a complete answer.
AnswerEnd SendFileResponse(const char* localPath, const char* mappingDirectory, ConnectionContext& context,
                           const RequestInfo& request);
// The same for a regular file the caller opened and checked, with the size
// and last-write time it found; localPath gives the content type. Closes the
// file once its answer is sent.
AnswerEnd SendOpenedFileResponse(const char* localPath, OwnedFile& file, std::uint64_t size,
                                 std::int64_t lastWriteSeconds, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
