#pragma once
// "200 OK" with a regular file, or "304 Not Modified" for a conditional request.
#include "server/http/request.h"

namespace kelvo {

// localPath names an existing regular file. Writes all three activity logs
// after a complete answer.
void SendFileResponse(const char* localPath, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
