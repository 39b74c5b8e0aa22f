#include "server/http/responses.h"

#include <limits>
#include <string_view>

#include "platform/files.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/http/socket_io.h"
#include "server/logs/activity_logs.h"
#include "server/runtime/diagnostics.h"

namespace kelvo {

namespace {

constexpr std::string_view kBuiltInPageStart = "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY><H1>\n";
constexpr std::string_view kBuiltInPageEnd = "\n</H1></BODY></HTML>";
constexpr const char* kHeaderTooLong = "Response header too long";

using ErrorHeader = FixedText<512>;
// Room for the longest location and realm the router hands over.
using StatusHeader = FixedText<1024>;

// A value placed on a header line must not end that line early.
bool FitsOnHeaderLine(std::string_view value)
{
    return value.find_first_of("\r\n") == std::string_view::npos;
}

void LogResponse(const ConnectionContext& context, const RequestInfo& request, const LogDateText& date,
                 const char* status, std::uint64_t byteCount)
{
    WriteCommonLogEntry(context.clientAddress, context.clientAddressLength, request.userName.c_str(), date.c_str(),
                        request.method.c_str(), request.uri.c_str(), status, LogByteCount(byteCount));
}

// Sends a complete header-only response and logs it, whether or not the send worked.
void SendStatusHeader(const StatusHeader& header, const char* status, ConnectionContext& context,
                      const RequestInfo& request)
{
    SendData(context.socket, header.c_str(), header.size());
    LogDateText date;
    FormatCurrentLogDate(date);
    LogResponse(context, request, date, status, header.size());
}

// A header that could not be built whole is never sent cut: the client gets a 500.
void RefuseUnsendableHeader(ConnectionContext& context, const RequestInfo& request)
{
    LogError(kHeaderTooLong);
    SendErrorResponse(500, "Internal Server Error", context, request);
}

}  // namespace

bool WantsKeepAlive(const RequestInfo& request)
{
    return EqualsIgnoringCase(request.connection, "Keep-Alive");
}

void FormatDateText(const DateRecord& date, LogDateText& text)
{
    FormatHttpDate(date, text.buffer());
    text.Sync();
}

void FormatCurrentLogDate(LogDateText& date)
{
    DateRecord now{};
    GetSystemTimeUtc(&now);
    FormatDateText(now, date);
}

bool IsHeadRequest(const RequestInfo& request)
{
    return EqualsIgnoringCase(request.method, "HEAD");
}

std::int32_t LogByteCount(std::uint64_t bytes)
{
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(bytes < kLargest ? bytes : kLargest);
}

void SendErrorResponse(int code, const char* text, ConnectionContext& context, const RequestInfo& request)
{
    FixedText<16> codeText;
    codeText.AppendNumber(code);

    FixedText<kMaxPath> pagePath;
    bool pathFits = pagePath.Assign(GetErrorMessagePath()) && pagePath.Append(codeText) && pagePath.Append(".HTML");
    FileHandle pageFile = kInvalidFile;
    std::uint64_t bodyLength = 0;
    // A cut path would name some other file: use the built-in page instead.
    if (pathFits && OpenFileForReading(pagePath.c_str(), &pageFile) == 0 &&
        GetFileSize(pageFile, &bodyLength) != 0) {
        CloseFile(pageFile);
        pageFile = kInvalidFile;
    }
    FixedText<640> builtInPage;
    if (pageFile == kInvalidFile) {
        builtInPage.Assign(kBuiltInPageStart);
        builtInPage.Append("Error ");
        builtInPage.Append(codeText);
        builtInPage.Append(": ");
        builtInPage.Append(text);
        builtInPage.Append(kBuiltInPageEnd);
        bodyLength = builtInPage.size();
    }

    ErrorHeader header;
    bool fits = header.Assign("HTTP/1.0 ") && header.Append(codeText) && header.Append(' ') &&
                header.Append(text) && header.Append("\nServer: Kelvo\n");
    fits = AppendKeepAliveLines(header, context, request) && fits;
    fits = fits && header.Append("Content-Type: text/html\nContent-Length: ") &&
           header.AppendNumber(static_cast<long long>(bodyLength)) && header.Append("\n\n") &&
           FitsOnHeaderLine(text);
    if (!fits) {
        LogError(kHeaderTooLong);
        context.keepAlive = 0;
        if (pageFile != kInvalidFile) CloseFile(pageFile);
        return;
    }

    if (SendData(context.socket, header.c_str(), header.size()) != 0) {
        if (pageFile != kInvalidFile) CloseFile(pageFile);
        return;
    }
    if (!IsHeadRequest(request)) {
        // A body that cannot be sent is still logged at its full length. A
        // page that changed meanwhile is sent at the length announced, and a
        // short one ends the connection.
        if (pageFile != kInvalidFile) {
            if (SendFileBody(context.socket, pageFile, bodyLength, context.buffer, context.bufferSize) != 0)
                context.keepAlive = 0;
        } else
            SendData(context.socket, builtInPage.c_str(), builtInPage.size());
    }
    if (pageFile != kInvalidFile) CloseFile(pageFile);

    LogDateText date;
    FormatCurrentLogDate(date);
    LogResponse(context, request, date, codeText.c_str(), header.size() + bodyLength);
    CountReference(request.uri.c_str(), request.referer.c_str(), date.c_str());
}

void SendRedirect(const char* location, ConnectionContext& context, const RequestInfo& request)
{
    StatusHeader header;
    bool fits = header.Assign("HTTP/1.0 301 Moved\nServer: Kelvo\nLocation: ") && header.Append(location) &&
                header.Append('\n') && FitsOnHeaderLine(location);
    fits = AppendKeepAliveLines(header, context, request) && fits;
    fits = fits && header.Append("Content-Length: 0\n\n");
    if (!fits) return RefuseUnsendableHeader(context, request);
    SendStatusHeader(header, "301", context, request);
}

void SendNotModified(ConnectionContext& context, const RequestInfo& request)
{
    StatusHeader header;
    header.Assign("HTTP/1.0 304 Not Modified\nServer: Kelvo\n");
    AppendKeepAliveLines(header, context, request);
    header.Append("Content-Length: 0\n\n");
    SendStatusHeader(header, "304", context, request);
}

void SendAuthenticationChallenge(const char* realm, ConnectionContext& context, const RequestInfo& request)
{
    StatusHeader header;
    bool fits = header.Assign("HTTP/1.0 401 Access Denied\nServer: Kelvo\nWWW-Authenticate: Basic realm=\"") &&
                header.Append(realm) && header.Append("\"\n") && FitsOnHeaderLine(realm);
    fits = AppendKeepAliveLines(header, context, request) && fits;
    fits = fits && header.Append("Content-Length: 0\n\n");
    if (!fits) return RefuseUnsendableHeader(context, request);
    SendStatusHeader(header, "401", context, request);
}

}  // namespace kelvo
