#pragma once
// Responses that carry no file of the client's choosing: errors, 301, 304, 401.
#include "server/http/request.h"

namespace kelvo {

// True when the request asked for exactly "Keep-Alive" (ignoring case).
bool WantsKeepAlive(const RequestInfo& request);
// The two keep-alive header lines, each ended by LF.
inline constexpr const char* kKeepAliveLines = "Connection: Keep-Alive\nKeep-Alive: timeout=180\n";

void SendErrorResponse(int code, const char* text, ConnectionContext& context, const RequestInfo& request);
void SendRedirect(const char* location, ConnectionContext& context, const RequestInfo& request);
void SendNotModified(ConnectionContext& context, const RequestInfo& request);
void SendAuthenticationChallenge(const char* realm, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
