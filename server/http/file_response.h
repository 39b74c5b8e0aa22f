#pragma once
// "200 OK" with a regular file, or "304 Not Modified" for a conditional request.
#include <cstdint>

#include "platform/owners.h"
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

// Sends file, a regular file the caller opened at localPath and checked,
// with the size and last-write time it found; localPath gives the content
// type. Sends exactly the size announced; a file that shrinks meanwhile ends
// the connection. Writes all three activity logs after a complete answer,
// and closes the file once its answer is sent. An empty file (nothing
// regular could be opened there) is answered 500, "File IO Error" written
// to the diagnostic file.
AnswerEnd SendOpenedFileResponse(const char* localPath, OwnedFile& file, std::uint64_t size,
                                 std::int64_t lastWriteSeconds, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
