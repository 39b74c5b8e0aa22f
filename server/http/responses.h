#pragma once
// How the server answers: the status table, the one builder of response
// heads, the keep-alive decision, the one step that logs an answer, and the
// answers that carry no file of the client's choosing (errors, 301, 304, 401).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http/http_dates.h"
#include "server/http/outbox.h"
#include "server/http/request.h"

namespace kelvo {

// --- the statuses the server itself sends ---

enum StatusId {
    kStatusOk,
    kStatusMoved,
    kStatusScriptMoved,  // a script's Location without a Status of its own
    kStatusNotModified,
    kStatusBadRequest,
    kStatusBadVersion,
    kStatusNoQuery,
    kStatusAccessDenied,
    kStatusForbidden,
    kStatusFileNotFound,
    kStatusScriptNotFound,
    kStatusMethodNotAllowed,
    kStatusInternalError,
    kStatusNotImplemented,
    kStatusCgiError,
    kStatusWinCgiError,
    kStatusWinCgiTimedOut,
    kStatusCount,
};

struct HttpStatus {
    StatusId id;
    int code;
    const char* reason;
};

// Indexed by StatusId; a code may come with more than one reason.
inline constexpr HttpStatus kHttpStatuses[] = {
    {kStatusOk, 200, "OK"},
    {kStatusMoved, 301, "Moved"},
    {kStatusScriptMoved, 302, "MOVED"},
    {kStatusNotModified, 304, "Not Modified"},
    {kStatusBadRequest, 400, "Bad Request"},
    {kStatusBadVersion, 400, "HTTP Version not supported"},
    {kStatusNoQuery, 400, "This resource does not support query"},
    {kStatusAccessDenied, 401, "Access Denied"},
    {kStatusForbidden, 403, "Forbidden"},
    {kStatusFileNotFound, 404, "File Not Found"},
    {kStatusScriptNotFound, 404, "Script not found"},
    {kStatusMethodNotAllowed, 405, "Method Not Allowed"},
    {kStatusInternalError, 500, "Internal Server Error"},
    {kStatusNotImplemented, 501, "Not Implemented"},
    {kStatusCgiError, 501, "Internal CGI Server Error"},
    {kStatusWinCgiError, 501, "Internal WinCGI Server Error"},
    {kStatusWinCgiTimedOut, 501, "WinCGI Script Timed Out"},
};
static_assert(sizeof kHttpStatuses / sizeof kHttpStatuses[0] == kStatusCount, "a row for every status");

constexpr const HttpStatus& StatusOf(StatusId id) { return kHttpStatuses[id]; }

// The status code as the logs write it: three digits.
using StatusCodeText = FixedText<4>;
StatusCodeText CodeTextOf(StatusId id);

// What opens every head the server builds, and what ends a script's.
inline constexpr std::string_view kStatusLinePrefix = "HTTP/1.0 ";
inline constexpr std::string_view kServerFieldLine = "Server: Kelvo";

// --- the connection after an answer ---

// The one decision, taken once a request is read: its connection stays open
// after the answer exactly when the client asked for it by a Connection
// value of exactly "Keep-Alive" (ignoring case), and the answer announces it.
bool WantsKeepAlive(const RequestInfo& request);

// --- the one builder of response heads ---

// One header field; an empty name is no field.
struct HeadField {
    std::string_view name;
    std::string_view value;
};

// A head with LF line ends: the status line and "Server: Kelvo", the field
// that belongs to the status (Location, WWW-Authenticate) when given, the
// keep-alive lines when announced, then the fields added in order, and
// AddLength last, which ends the head. A value that does not fit, or would
// end its line early, leaves the head unfit: it is never sent cut.
class ResponseHead {
public:
    // Room for the longest location and realm the router hands over.
    static constexpr std::size_t kCapacity = 1024;

    ResponseHead(StatusId status, bool keepAlive, HeadField statusField = {});

    ResponseHead& Add(std::string_view name, std::string_view value);
    // "Content-Length" and the blank line that ends the head.
    ResponseHead& AddLength(std::uint64_t length);

    bool Fits() const { return fits_; }
    StatusId Status() const { return status_; }
    std::string_view Text() const { return text_.view(); }
    std::size_t Size() const { return text_.size(); }

private:
    void AddLine(std::string_view name, std::string_view value);

    StatusId status_;
    FixedText<kCapacity> text_;
    bool fits_ = true;
};

enum HeadSending {
    kHeadAlone = 0,      // nothing follows, or what follows goes separately
    kHeadBeforeBody = 1  // waits for the body's first bytes, so a small answer leaves in one segment
};
// Sends a head that fits; 0 when it went out (or waits in the outbox). A
// head that does not fit is reported once and answered with a 500 instead;
// -1 then, as when the send failed (socket failures are silent), with what
// the 500 left of the connection in *end.
int SendHead(ConnectionContext& context, const RequestInfo& request, const ResponseHead& head,
             HeadSending sending = kHeadAlone, AnswerEnd* end = nullptr);
// What SendHead does with a head that does not fit, for an answer that sends
// its head along with its body.
AnswerEnd RefuseUnsendableHead(ConnectionContext& context, const RequestInfo& request);

// --- the one step that logs an answer ---

enum AnswerCounts {
    kLogEntryOnly = 0,    // the common log alone
    kCountReference = 1,  // and the reference log
    kCountAsFile = 2,     // and the count log's file entry
};
// Byte counts of the logs are signed 32-bit: larger sizes are logged as the largest.
std::int32_t LogByteCount(std::uint64_t bytes);
// Writes the answer to the activity logs, dated begunAt when given (an
// answer that may take long is dated when it began), else now. statusCode
// is what the logs show: a script's own status word, or a table status's code.
void LogAnswer(const ConnectionContext& context, const RequestInfo& request, std::string_view statusCode,
               std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt = nullptr);
void LogAnswer(const ConnectionContext& context, const RequestInfo& request, StatusId status,
               std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt = nullptr);

// LogAnswer once the answer's bytes have gone out as far as the line needs:
// at once when nothing waits in the outbox, else when the outbox is done.
// mustSend: how many of the answer's bytes must go out for the line to be
// written (kLogWhateverIsSent: it is written however the sending ends).
inline constexpr std::uint64_t kLogWhateverIsSent = 0;
struct LogTerms {
    std::uint64_t mustSend = kLogWhateverIsSent;
    // The byte count is of what was written: bytes that never went out are
    // taken off it.
    bool countsWhatWentOut = false;
};
void LogAnswerOnceSent(ConnectionContext& context, const RequestInfo& request, std::string_view statusCode,
                       std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt, LogTerms terms);
void LogAnswerOnceSent(ConnectionContext& context, const RequestInfo& request, StatusId status,
                       std::uint64_t byteCount, AnswerCounts counts, const HttpDateText* begunAt, LogTerms terms);
// A line owed by an answer whose bytes waited: written now that its sending
// has ended, when enough of it went out.
void WriteDeferredLogLine(const ConnectionContext& context, const DeferredLogLine& line, std::uint64_t wentOut,
                          std::uint64_t written);

// --- answers ---

bool IsHeadRequest(const RequestInfo& request);

// The error page file of the status's code when there is one, else a
// built-in page naming the code and reason.
AnswerEnd SendErrorResponse(StatusId status, ConnectionContext& context, const RequestInfo& request);
AnswerEnd SendRedirect(const char* location, ConnectionContext& context, const RequestInfo& request);
AnswerEnd SendNotModified(ConnectionContext& context, const RequestInfo& request);
AnswerEnd SendAuthenticationChallenge(const char* realm, ConnectionContext& context, const RequestInfo& request);

}  // namespace kelvo
