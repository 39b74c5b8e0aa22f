#pragma once
// Responses that carry no file of the client's choosing: errors, 301, 304, 401.
#include <cstddef>
#include <cstdint>

#include "server/http/http_dates.h"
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

// --- shared by every responder that builds its own header ---

using LogDateText = FixedText<kHttpDateCapacity>;
// The current UTC time as the date text of the activity logs.
void FormatCurrentLogDate(LogDateText& date);
// A date record as the 29-character HTTP date.
void FormatDateText(const DateRecord& date, LogDateText& text);
bool IsHeadRequest(const RequestInfo& request);
// Byte counts of the logs are signed 32-bit: larger sizes are logged as the largest.
std::int32_t LogByteCount(std::uint64_t bytes);

// Appends the keep-alive lines when the request asked for them and sets the
// connection's flag to match. False when the header was cut.
template <std::size_t N>
bool AppendKeepAliveLines(FixedText<N>& header, ConnectionContext& context, const RequestInfo& request)
{
    context.keepAlive = WantsKeepAlive(request) ? 1 : 0;
    return context.keepAlive == 0 || header.Append(kKeepAliveLines);
}

}  // namespace kelvo
