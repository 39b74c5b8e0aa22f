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

AnswerEnd SendOpenedFile(const char* localPath, OwnedFile& file, std::uint64_t size, std::int64_t lastWriteSeconds,
                         const HttpDateText& logDate, ConnectionContext& context, const RequestInfo& request)
{
    DateRecord lastWrite{};
    if (UnixTimeToDateRecord(lastWriteSeconds, &lastWrite) != 0) {
        // A time the calendar cannot hold gives no Last-Modified to send, and
        // no status says so: the request is dropped unanswered, and since the
        // client waits in vain for an answer, the connection ends.
        LogError("Failure to convert file time to system time");
        return kConnectionEnds;
    }
    if (!request.ifModifiedSince.empty() && !IsModifiedSince(lastWrite, request.ifModifiedSince.c_str())) {
        return SendNotModified(context, request);
    }
    HttpDateText lastModified;
    FormatDateText(lastWrite, lastModified);

    // The true size goes on the wire, also past 4 GiB; only the logs are limited.
    ResponseHead head(kStatusOk, context.keepAlive != 0);
    head.Add("Last-Modified", lastModified).Add("Content-Type", ContentTypeOrFallback(localPath)).AddLength(size);
    const bool sendsBody = !IsHeadRequest(request);
    AnswerEnd refused = kConnectionEnds;
    if (SendHead(context, request, head, sendsBody && size > 0 ? kHeadBeforeBody : kHeadAlone, &refused) != 0)
        return refused;
    // A short body cannot be followed by another answer: the client would
    // read that answer as the rest of this one.
    if (sendsBody && SendAnswerFile(context, file, size) != 0) return kConnectionEnds;
    file.Close();
    LogAnswerOnceSent(context, request, kStatusOk, size, kCountAsFile, &logDate,
                      {.mustSend = AnswerBytesWritten(context)});
    return kConnectionMayGoOn;
}

}  // namespace

AnswerEnd SendOpenedFileResponse(const char* localPath, OwnedFile& file, std::uint64_t size,
                                 std::int64_t lastWriteSeconds, ConnectionContext& context, const RequestInfo& request)
{
    if (file.empty()) {
        LogError("File IO Error");
        return SendErrorResponse(kStatusInternalError, context, request);
    }
    HttpDateText logDate;
    FormatCurrentDate(logDate);
    return SendOpenedFile(localPath, file, size, lastWriteSeconds, logDate, context, request);
}

}  // namespace kelvo
