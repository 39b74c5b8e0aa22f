#include "server/http/file_response.h"

#include <cstdint>

#include "platform/files.h"
#include "platform/owners.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/http/http_dates.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

constexpr const char* kFallbackContentType = "application/octet-stream";
// The fixed lines, a 29-character date and a 20-digit length leave room for
// the longest content type the configuration holds.
static_assert(schema::server::kMimeDescription + 200 < ResponseHead::kCapacity);

const char* ContentTypeOrFallback(const char* localPath)
{
    const char* type = ContentTypeForFile(localPath);
    return type != nullptr ? type : kFallbackContentType;
}

void SendOpenedFile(const char* localPath, OwnedFile& file, std::uint64_t size, std::int64_t lastWriteSeconds,
                    const HttpDateText& logDate, ConnectionContext& context, const RequestInfo& request)
{
    DateRecord lastWrite{};
    if (UnixTimeToDateRecord(lastWriteSeconds, &lastWrite) != 0) {
        // A time the calendar cannot hold gives no Last-Modified to send, and
        // no status says so: the request is dropped unanswered, and since the
        // client waits in vain for an answer, the connection ends.
        LogError("Failure to convert file time to system time");
        EndConnection(context);
        return;
    }
    if (!request.ifModifiedSince.empty() && !IsModifiedSince(lastWrite, request.ifModifiedSince.c_str())) {
        return SendNotModified(context, request);
    }
    HttpDateText lastModified;
    FormatDateText(lastWrite, lastModified);

    // The true size goes on the wire, also past 4 GiB; only the logs are limited.
    ResponseHead head(kStatusOk, DecideKeepAlive(context, request));
    head.Add("Last-Modified", lastModified).Add("Content-Type", ContentTypeOrFallback(localPath)).AddLength(size);
    const bool sendsBody = !IsHeadRequest(request);
    if (SendHead(context, request, head, sendsBody && size > 0 ? kHeadBeforeBody : kHeadAlone) != 0) return;
    // A short body cannot be followed by another answer: the client would
    // read that answer as the rest of this one.
    if (sendsBody && SendFileBody(context.socket, file.get(), size, context.buffer, context.bufferSize) != 0) {
        EndConnection(context);
        return;
    }
    file.Close();
    LogAnswer(context, request, kStatusOk, size, kCountAsFile, &logDate);
}

}  // namespace

void SendOpenedFileResponse(const char* localPath, OwnedFile& file, std::uint64_t size, std::int64_t lastWriteSeconds,
                            ConnectionContext& context, const RequestInfo& request)
{
    if (file.empty()) {
        LogError("File IO Error");
        return SendErrorResponse(kStatusInternalError, context, request);
    }
    HttpDateText logDate;
    FormatCurrentDate(logDate);
    SendOpenedFile(localPath, file, size, lastWriteSeconds, logDate, context, request);
}

}  // namespace kelvo
