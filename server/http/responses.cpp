#include "server/http/responses.h"

#include <limits>
#include <string_view>

#include "platform/files.h"
#include "platform/owners.h"
#include "server/config/server_config.h"
#include "server/http/socket_io.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

constexpr bool RowsFollowTheirIds()
{
    for (int i = 0; i < kStatusCount; ++i)
        if (kHttpStatuses[i].id != i) return false;
    return true;
}
static_assert(RowsFollowTheirIds(), "StatusOf indexes the table by id");

// The two keep-alive header lines, each ended by LF.
constexpr std::string_view kKeepAliveLines = "Connection: Keep-Alive\nKeep-Alive: timeout=180\n";
constexpr const char* kHeaderTooLong = "Response header too long";

constexpr std::string_view kBuiltInPageStart = "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY><H1>\n";
constexpr std::string_view kBuiltInPageEnd = "\n</H1></BODY></HTML>";

// A value placed on a header line must not end that line early.
bool FitsOnHeaderLine(std::string_view value)
{
    return value.find_first_of("\r\n") == std::string_view::npos;
}

int SendHeadText(ConnectionContext& context, const ResponseHead& head, HeadSending sending)
{
    std::string_view text = head.Text();
    return SendAnswerBytes(context, text.data(), text.size(), sending == kHeadBeforeBody);
}

// Sends a complete header-only answer and logs it, whether or not the send worked.
AnswerEnd SendHeadOnly(const ResponseHead& head, ConnectionContext& context, const RequestInfo& request)
{
    if (!head.Fits()) return RefuseUnsendableHead(context, request);
    // A failed send still counts as answered; the connection ends with it.
    const bool sent = SendHeadText(context, head, kHeadAlone) == 0;
    LogAnswerOnceSent(context, request, head.Status(), head.Size(), kLogEntryOnly, nullptr, {});
    return sent ? kConnectionMayGoOn : kConnectionEnds;
}

// The error page file of the code, with its size; empty when there is none
// that can be read.
void OpenErrorPage(const StatusCodeText& code, OwnedFile& page, std::uint64_t& size)
{
    FixedText<kMaxPath> pagePath;
    // A cut path would name some other file: the built-in page is used instead.
    if (!(pagePath.Assign(GetErrorMessagePath()) && pagePath.Append(code) && pagePath.Append(".HTML"))) return;
    if (OpenFileForReading(pagePath.c_str(), page.Receive()) != 0) return;
    if (GetFileSize(page.get(), &size) != 0) page.Close();
}

}  // namespace

StatusCodeText CodeTextOf(StatusId id)
{
    StatusCodeText text;
    text.AppendNumber(StatusOf(id).code);
    return text;
}

bool WantsKeepAlive(const RequestInfo& request)
{
    return EqualsIgnoringCase(request.connection, "Keep-Alive");
}

ResponseHead::ResponseHead(StatusId status, bool keepAlive, HeadField statusField) : status_(status)
{
    const HttpStatus& row = StatusOf(status);
    fits_ = text_.Assign(kStatusLinePrefix) && text_.AppendNumber(row.code) && text_.Append(' ') &&
            text_.Append(row.reason) && text_.Append('\n') && text_.Append(kServerFieldLine) && text_.Append('\n');
    if (!statusField.name.empty()) AddLine(statusField.name, statusField.value);
    if (keepAlive) fits_ = text_.Append(kKeepAliveLines) && fits_;
}

void ResponseHead::AddLine(std::string_view name, std::string_view value)
{
    bool whole = text_.Append(name) && text_.Append(": ") && text_.Append(value) && text_.Append('\n');
    fits_ = fits_ && whole && FitsOnHeaderLine(value);
}

ResponseHead& ResponseHead::Add(std::string_view name, std::string_view value)
{
    AddLine(name, value);
    return *this;
}

ResponseHead& ResponseHead::AddLength(std::uint64_t length)
{
    FixedText<24> digits;
    digits.AppendNumber(static_cast<long long>(length));
    AddLine("Content-Length", digits);
    fits_ = text_.Append('\n') && fits_;
    return *this;
}

// A head that could not be built whole is never sent cut: the client gets a 500.
AnswerEnd RefuseUnsendableHead(ConnectionContext& context, const RequestInfo& request)
{
    LogError(kHeaderTooLong);
    return SendErrorResponse(kStatusInternalError, context, request);
}

int SendHead(ConnectionContext& context, const RequestInfo& request, const ResponseHead& head, HeadSending sending,
             AnswerEnd* end)
{
    if (!head.Fits()) {
        AnswerEnd refused = RefuseUnsendableHead(context, request);
        if (end != nullptr) *end = refused;
        return -1;
    }
    if (end != nullptr) *end = kConnectionEnds;
    return SendHeadText(context, head, sending);
}

std::int32_t LogByteCount(std::uint64_t bytes)
{
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(bytes < kLargest ? bytes : kLargest);
}

namespace {

void LogFields(const ConnectionContext& context, const char* userName, const char* method, const char* uri,
               const char* referer, std::string_view statusCode, std::uint64_t byteCount, AnswerCounts counts,
               const char* begunAt)
{
    HttpDateText date;
    if (begunAt != nullptr)
        date.Assign(begunAt);
    else
        FormatCurrentDate(date);
    StatusCodeText status(statusCode);
    const std::int32_t bytes = LogByteCount(byteCount);
    WriteCommonLogEntry({context.clientAddress, userName, date.c_str(), method, uri,
                        status.c_str(), bytes});
    if (counts == kCountAsFile) CountFileSent(uri, date.c_str(), bytes);
    if (counts != kLogEntryOnly) CountReference(uri, referer, date.c_str());
}

}  // namespace

void LogAnswer(const ConnectionContext& context, const RequestInfo& request, std::string_view statusCode,
               std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt)
{
    LogFields(context, request.userName.c_str(), request.method.c_str(), request.uri.c_str(), request.referer.c_str(),
              statusCode, byteCount, counts, begunAt != nullptr ? begunAt->c_str() : nullptr);
}

void LogAnswer(const ConnectionContext& context, const RequestInfo& request, StatusId status,
               std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt)
{
    LogAnswer(context, request, CodeTextOf(status).view(), byteCount, counts, begunAt);
}

void LogAnswerOnceSent(ConnectionContext& context, const RequestInfo& request, std::string_view statusCode,
                       std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt, LogTerms terms)
{
    Outbox* outbox = context.outbox;
    // Without an outbox every send has ended by now, and its failure has
    // already kept the answer from being logged where it must.
    if (outbox == nullptr) return LogAnswer(context, request, statusCode, byteCount, counts, begunAt);
    if (outbox->empty()) {
        if (outbox->WentOut() < terms.mustSend) return;
        return LogAnswer(context, request, statusCode, byteCount, counts, begunAt);
    }
    DeferredLogLine& line = outbox->OweLogLine();
    line.statusCode.Assign(statusCode);
    line.byteCount = byteCount;
    line.counts = counts;
    line.dated = begunAt != nullptr;
    if (begunAt != nullptr) line.date.Assign(begunAt->view());
    line.mustSend = terms.mustSend;
    line.countsWhatWentOut = terms.countsWhatWentOut;
    line.request.userName.Assign(request.userName);
    line.request.method.Assign(request.method);
    line.request.uri.Assign(request.uri);
    line.request.referer.Assign(request.referer);
}

void LogAnswerOnceSent(ConnectionContext& context, const RequestInfo& request, StatusId status,
                       std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt, LogTerms terms)
{
    LogAnswerOnceSent(context, request, CodeTextOf(status).view(), byteCount, counts, begunAt, terms);
}

void WriteDeferredLogLine(const ConnectionContext& context, const DeferredLogLine& line, std::uint64_t wentOut,
                          std::uint64_t written)
{
    if (wentOut < line.mustSend) return;
    std::uint64_t bytes = line.byteCount;
    if (line.countsWhatWentOut) {
        std::uint64_t unsent = written > wentOut ? written - wentOut : 0;
        bytes = bytes > unsent ? bytes - unsent : 0;
    }
    LogFields(context, line.request.userName.c_str(), line.request.method.c_str(), line.request.uri.c_str(),
              line.request.referer.c_str(), line.statusCode.view(), bytes, static_cast<AnswerCounts>(line.counts),
              line.dated ? line.date.c_str() : nullptr);
}

bool IsHeadRequest(const RequestInfo& request)
{
    return EqualsIgnoringCase(request.method, "HEAD");
}

AnswerEnd SendErrorResponse(StatusId status, ConnectionContext& context, const RequestInfo& request)
{
    const StatusCodeText code = CodeTextOf(status);
    OwnedFile pageFile;
    std::uint64_t bodyLength = 0;
    OpenErrorPage(code, pageFile, bodyLength);
    FixedText<640> builtInPage;
    if (pageFile.empty()) {
        builtInPage.Assign(kBuiltInPageStart);
        builtInPage.Append("Error ");
        builtInPage.Append(code);
        builtInPage.Append(": ");
        builtInPage.Append(StatusOf(status).reason);
        builtInPage.Append(kBuiltInPageEnd);
        bodyLength = builtInPage.size();
    }

    ResponseHead head(status, context.keepAlive != 0);
    head.Add("Content-Type", "text/html").AddLength(bodyLength);
    if (!head.Fits()) {
        // The error answer is the last resort: nothing is sent, the connection ends.
        LogError(kHeaderTooLong);
        return kConnectionEnds;
    }
    if (SendHeadText(context, head, kHeadAlone) != 0) return kConnectionEnds;
    AnswerEnd end = kConnectionMayGoOn;
    if (!IsHeadRequest(request)) {
        // A body that cannot be sent is still logged at its full length. A
        // page that changed meanwhile is sent at the length announced, and a
        // short one ends the connection.
        if (!pageFile.empty()) {
            if (SendAnswerFile(context, pageFile, bodyLength) != 0) end = kConnectionEnds;
        } else {
            // The head promised the page's length: a connection that took
            // less of it cannot carry another answer.
            if (SendAnswerBytes(context, builtInPage.c_str(), builtInPage.size()) != 0) end = kConnectionEnds;
        }
    }
    pageFile.Close();
    LogAnswerOnceSent(context, request, status, head.Size() + bodyLength, kCountReference, nullptr,
                      {.mustSend = head.Size()});
    return end;
}

AnswerEnd SendRedirect(const char* location, ConnectionContext& context, const RequestInfo& request)
{
    ResponseHead head(kStatusMoved, context.keepAlive != 0, {"Location", location});
    head.AddLength(0);
    return SendHeadOnly(head, context, request);
}

AnswerEnd SendNotModified(ConnectionContext& context, const RequestInfo& request)
{
    ResponseHead head(kStatusNotModified, context.keepAlive != 0);
    head.AddLength(0);
    return SendHeadOnly(head, context, request);
}

AnswerEnd SendAuthenticationChallenge(const char* realm, ConnectionContext& context, const RequestInfo& request)
{
    FixedText<ResponseHead::kCapacity> challenge;
    bool whole = challenge.Assign("Basic realm=\"") && challenge.Append(realm) && challenge.Append('"');
    ResponseHead head(kStatusAccessDenied, context.keepAlive != 0, {"WWW-Authenticate", challenge});
    head.AddLength(0);
    if (!whole) return RefuseUnsendableHead(context, request);
    return SendHeadOnly(head, context, request);
}

}  // namespace kelvo
