#include "server/http/file_response.h"

#include <cstdint>

#include "platform/files.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/http/http_dates.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/logs/activity_logs.h"
#include "server/runtime/diagnostics.h"

namespace kelvo {

namespace {

constexpr const char* kFallbackContentType = "application/octet-stream";
using FileHeader = FixedText<512>;
// The fixed lines, a 29-character date and a 20-digit length leave room for
// the longest content type the configuration holds.
static_assert(cap::kMimeDescription + 200 < FileHeader::kMaxLength);

const char* ContentTypeOrFallback(const char* localPath)
{
    const char* type = ContentTypeForFile(localPath);
    return type != nullptr ? type : kFallbackContentType;
}

}  // namespace

void SendFileResponse(const char* localPath, const char* mappingDirectory, ConnectionContext& context,
                      const RequestInfo& request)
{
    LogDateText logDate;
    FormatCurrentLogDate(logDate);

    FileHandle file = kInvalidFile;
    std::uint64_t size = 0;
    std::int64_t lastWriteSeconds = 0;
    // One look at the file gives its size and time along with the handle.
    if (OpenFileForReadingWithInfo(localPath, &file, &size, &lastWriteSeconds) != 0) {
        LogError("File IO Error");
        return SendErrorResponse(500, "Internal Server Error", context, request);
    }
    // Looked at on the file opened, so a link swapped in since the path was
    // resolved cannot lead out of the mapping.
    if (mappingDirectory != nullptr && !IsOpenedFileWithin(file, mappingDirectory)) {
        CloseFile(file);
        return SendErrorResponse(403, "Forbidden", context, request);
    }
    DateRecord lastWrite{};
    if (UnixTimeToDateRecord(lastWriteSeconds, &lastWrite) != 0) {
        LogError("Failure to convert file time to system time");
        CloseFile(file);
        return;
    }
    if (!request.ifModifiedSince.empty() && IsModifiedSince(lastWrite, request.ifModifiedSince.c_str()) == 0) {
        SendNotModified(context, request);
        CloseFile(file);
        return;
    }
    LogDateText lastModified;
    FormatDateText(lastWrite, lastModified);

    // The true size goes on the wire, also past 4 GiB; only the logs are limited.
    FileHeader header;
    header.Assign("HTTP/1.0 200 OK\nServer: Kelvo\n");
    AppendKeepAliveLines(header, context, request);
    header.Append("Last-Modified: ");
    header.Append(lastModified);
    header.Append("\nContent-Type: ");
    header.Append(ContentTypeOrFallback(localPath));
    header.Append("\nContent-Length: ");
    header.AppendNumber(static_cast<long long>(size));
    header.Append("\n\n");

    // The header waits for the body's first bytes, so a small file leaves in one segment.
    const bool sendsBody = !IsHeadRequest(request);
    int headerSent = sendsBody && size > 0 ? SendHeaderBeforeBody(context.socket, header.c_str(), header.size())
                                           : SendData(context.socket, header.c_str(), header.size());
    if (headerSent != 0) {
        CloseFile(file);
        return;
    }
    // A short body cannot be followed by another answer: the client would
    // read that answer as the rest of this one.
    if (sendsBody && SendFileBody(context.socket, file, size, context.buffer, context.bufferSize) != 0) {
        context.keepAlive = 0;
        CloseFile(file);
        return;
    }
    CloseFile(file);

    std::int32_t byteCount = LogByteCount(size);
    WriteCommonLogEntry(context.clientAddress, context.clientAddressLength, request.userName.c_str(),
                        logDate.c_str(), request.method.c_str(), request.uri.c_str(), "200", byteCount);
    CountFileSent(request.uri.c_str(), logDate.c_str(), byteCount);
    CountReference(request.uri.c_str(), request.referer.c_str(), logDate.c_str());
}

}  // namespace kelvo
