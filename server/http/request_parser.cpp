#include <algorithm>
#include <type_traits>

#include "server/http/request.h"
#include "server/http/socket_io.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

// The request line, or a header line with its continuation lines appended.
using CurrentLine = FixedText<1024>;
// One line as the reader returns it; its text ends at the first NUL.
using ReadLine = FixedText<kReceivedLineCapacity>;
using HeaderName = FixedText<128>;

enum LineStatus {
    kLineRead,
    kLineFailed,      // closed, silent, failed, or over-long
    kLineTooLong,     // continuation lines took the current line past its capacity
    kLineOverLimit,   // the head went past its bytes or its time
    kLineHeldNul,     // a line of the request line held a NUL byte
};

// Reads the lines of one request from the connection's buffer, from where the
// previous request ended. The line and header block together get
// kMaxRequestHead bytes and the head time limit from their first byte.
class LineReader {
public:
    explicit LineReader(ConnectionContext& context) : context_(context) { budget_.bytesLeft = kMaxRequestHead; }

    LineStatus Read(ReadLine& line)
    {
        int result = GetLine(line.buffer(), context_.socket, context_.buffer, context_.bufferSize,
                             context_.readPosition, context_.fillCount, &budget_);
        if (result == kLineOverBudget) return kLineOverLimit;
        if (result != 0) return kLineFailed;
        line.Sync();
        // The text ends at the first NUL; the count says whether one was sent.
        lastHeldNul_ = static_cast<std::size_t>(budget_.lineLength) != line.size();
        return kLineRead;
    }

    bool LastLineHeldNul() const { return lastHeldNul_; }

    // Reads the next line into lookAhead, first appending to current every
    // line that begins with a blank. With refuseNul, an appended line that
    // held a NUL ends the reading.
    LineStatus ReadContinued(CurrentLine& current, ReadLine& lookAhead, bool refuseNul = false)
    {
        LineStatus status = Read(lookAhead);
        while (status == kLineRead && !lookAhead.empty() && IsBlank(lookAhead[0])) {
            if (refuseNul && lastHeldNul_) return kLineHeldNul;
            if (!current.Append(lookAhead.view())) return kLineTooLong;
            status = Read(lookAhead);
        }
        return status;
    }

    // The received bytes not yet taken as lines.
    std::string_view Unread() const
    {
        if (context_.fillCount <= context_.readPosition) return {};
        return std::string_view(context_.buffer + context_.readPosition,
                                static_cast<std::size_t>(context_.fillCount - context_.readPosition));
    }

    // Marks count bytes of Unread() as taken.
    void Consume(std::size_t count) { context_.readPosition += static_cast<std::int32_t>(count); }

    SocketHandle socket() const { return context_.socket; }

private:
    ConnectionContext& context_;
    LineBudget budget_;
    bool lastHeldNul_ = false;
};

// Keeps at most Kept characters of value in the field; false when it was cut.
template <auto Field, std::size_t Kept>
bool StoreHeaderValue(RequestInfo& request, std::string_view value)
{
    auto& field = request.*Field;
    static_assert(Kept <= std::remove_reference_t<decltype(field)>::kMaxLength, "kept length fits the field");
    field.Assign(value.substr(0, std::min(value.size(), Kept)));
    return value.size() <= Kept;
}

struct KeptHeader {
    std::string_view name;  // colon included
    std::string_view cutMessage;
    bool (*store)(RequestInfo& request, std::string_view value);
};

// Compared in this order; every other header is ignored.
constexpr KeptHeader kKeptHeaders[] = {
    {"Date:", "Date field truncated", StoreHeaderValue<&RequestInfo::date, 47>},
    {"User-Agent:", "User Agent field truncated", StoreHeaderValue<&RequestInfo::userAgent, 127>},
    {"Connection:", "Connection field truncated", StoreHeaderValue<&RequestInfo::connection, 23>},
    {"MIME-Version:", "MIME Version field truncated", StoreHeaderValue<&RequestInfo::mimeVersion, 23>},
    {"Pragma:", "Pragma field truncated", StoreHeaderValue<&RequestInfo::pragma, 127>},
    {"Referer:", "Referer field truncated", StoreHeaderValue<&RequestInfo::referer, 511>},
    {"Authorization:", "Authorization field truncated", StoreHeaderValue<&RequestInfo::authorization, 511>},
    {"Content-Encoding:", "Content Encoding field truncated", StoreHeaderValue<&RequestInfo::contentEncoding, 127>},
    {"Content-Length:", "Content Length field truncated", StoreHeaderValue<&RequestInfo::contentLengthText, 53>},
    {"Content-Type:", "Content Type field truncated", StoreHeaderValue<&RequestInfo::contentType, 127>},
    {"From:", "From field truncated", StoreHeaderValue<&RequestInfo::from, 127>},
    {"If-Modified-Since:", "If Modified Since field truncated",
     StoreHeaderValue<&RequestInfo::ifModifiedSince, 53>},
    {"Host:", "Host field truncated", StoreHeaderValue<&RequestInfo::host, kLongestHostHeader + 1>},
};

std::string_view WithoutTrailingBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Refused requests keep what was read for the log, but never a Connection
// value: the 400 must not promise to keep the connection open.
ParseResult RefuseRequest(RequestInfo& request, ParseResult result = kParseBadRequest)
{
    request.connection.Clear();
    request.body = {};
    return result;
}

// Fills method and uri from a request line that did not fit, for the log.
ParseResult RefuseRequestLine(RequestInfo& request, const CurrentLine& line)
{
    int uriStart = CopyWord(request.method, line.view(), 0);
    request.uri.Assign(WithoutTrailingBlanks(line.view().substr(static_cast<std::size_t>(uriStart))));
    return RefuseRequest(request);
}

// Whether the line names a transfer coding: the name before the colon,
// blanks or no blanks around it, since any such header changes how the body
// would be framed.
bool IsTransferEncoding(std::string_view line)
{
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    return EqualsIgnoringCase(WithoutTrailingBlanks(line.substr(0, colon)), "Transfer-Encoding");
}

void StoreHeader(RequestInfo& request, std::string_view line)
{
    HeaderName name;
    bool nameFits = true;
    int valueStart = CopyWord(name, line, 0, &nameFits);
    // A name longer than any kept one matches nothing.
    if (!nameFits) return;
    std::string_view value = line.substr(static_cast<std::size_t>(valueStart));
    for (const KeptHeader& header : kKeptHeaders) {
        if (!EqualsIgnoringCase(name.view(), header.name)) continue;
        if (!header.store(request, value)) LogError(header.cutMessage);
        return;
    }
}

enum BodyStatus { kBodyRead, kBodyFailed, kBodyRefused };

// Holds the body's first kMaxBodyInMemory bytes and leaves the rest on the
// socket for whoever takes the body. The memory grows with the bytes that
// arrive, so announcing a length costs the client as much as sending it.
BodyStatus ReadBody(LineReader& reader, RequestInfo& request)
{
    long long announced = LeadingNumber(request.contentLengthText.view());
    if (announced == 0) return kBodyRead;
    if (announced < 0 || static_cast<unsigned long long>(announced) > kMaxRequestBody) return kBodyRefused;
    std::size_t length = static_cast<std::size_t>(announced);
    request.contentLength = static_cast<std::uint32_t>(announced);
    std::size_t held = std::min(length, kMaxBodyInMemory);

    std::string_view buffered = reader.Unread();
    std::size_t taken = std::min(buffered.size(), held);
    request.body.assign(buffered.data(), buffered.data() + taken);
    reader.Consume(taken);
    while (request.body.size() < held) {
        std::size_t stored = request.body.size();
        std::size_t piece = std::min(held - stored, kReceiveBufferSize);
        if (stored + piece > request.body.capacity())
            request.body.reserve(std::min(held, std::max(stored + piece, 2 * request.body.capacity())));
        request.body.resize(stored + piece);
        int received = ReceiveData(reader.socket(), request.body.data() + stored, static_cast<int>(piece));
        if (received < 0) {
            request.body = {};
            return kBodyFailed;
        }
        request.body.resize(stored + static_cast<std::size_t>(received));
    }
    request.bodyUnread = static_cast<std::uint32_t>(length - held);
    return kBodyRead;
}

// The request line's own faults, and the head that went past its limits.
ParseResult RefuseLine(RequestInfo& request, const CurrentLine& line, LineStatus status)
{
    if (status == kLineFailed) return kParseDropped;
    return RefuseRequestLine(request, line);
}

}  // namespace

ParseResult ParseRequest(ConnectionContext& context, RequestInfo& request)
{
    request = RequestInfo{};
    LineReader reader{context};
    ReadLine lookAhead;
    CurrentLine line;

    LineStatus status = reader.Read(lookAhead);
    if (status != kLineRead) return RefuseLine(request, line, status);
    line.Assign(lookAhead.view());
    // A NUL would end the line's text early and turn it into a simple request.
    if (reader.LastLineHeldNul()) return RefuseRequestLine(request, line);
    // The request line is examined only once the line after it has arrived.
    status = reader.ReadContinued(line, lookAhead, true);
    if (status != kLineRead) return RefuseLine(request, line, status);

    bool methodFits = true;
    int uriStart = CopyWord(request.method, line.view(), 0, &methodFits);
    if (!methodFits) return RefuseRequestLine(request, line);
    bool protocolFits = true;
    int protocolStart = CopyLastWord(request.protocol, line.view(), &protocolFits);

    if (!StartsWithIgnoringCase(request.protocol.view(), "HTTP/")) {
        // A simple request's last word is usually its URI; only the URI must fit.
        if (!request.uri.Assign(line.view().substr(static_cast<std::size_t>(uriStart))))
            return RefuseRequest(request);
        return kParseSimpleRequest;
    }
    if (!protocolFits) return RefuseRequestLine(request, line);
    if (protocolStart > uriStart) {
        std::string_view uri = line.view().substr(static_cast<std::size_t>(uriStart),
                                                  static_cast<std::size_t>(protocolStart - uriStart));
        if (!request.uri.Assign(WithoutTrailingBlanks(uri))) return RefuseRequest(request);
    }
    if (!StartsWithIgnoringCase(request.protocol.view(), "HTTP/1.")) return kParseBadVersion;

    bool transferCoded = false;
    line.Assign(lookAhead.view());
    while (!line.empty()) {
        status = reader.ReadContinued(line, lookAhead);
        if (status == kLineFailed) return kParseDropped;
        if (status != kLineRead) return RefuseRequest(request);
        transferCoded = transferCoded || IsTransferEncoding(line.view());
        StoreHeader(request, line.view());
        line.Assign(lookAhead.view());
    }
    // Reading such a body by its Content-Length, or as none, would lose it.
    if (transferCoded) return RefuseRequest(request, kParseNotImplemented);

    BodyStatus body = ReadBody(reader, request);
    if (body == kBodyFailed) return kParseDropped;
    if (body == kBodyRefused) return RefuseRequest(request);
    return kParseFullRequest;
}

BodyWriteResult WriteRequestBody(ConnectionContext& context, RequestInfo& request, FileHandle file)
{
    if (WriteToFile(file, request.body.data(), request.body.size()) != 0) return kBodyFileFailed;
    while (request.bodyUnread > 0) {
        int piece = static_cast<int>(std::min<std::uint32_t>(request.bodyUnread,
                                                             static_cast<std::uint32_t>(context.bufferSize)));
        int received = ReceiveData(context.socket, context.buffer, piece);
        if (received < 0) {
            // Nothing more will come: the rest is not waited for again.
            request.bodyUnread = 0;
            return kBodyClientFailed;
        }
        request.bodyUnread -= static_cast<std::uint32_t>(received);
        if (WriteToFile(file, context.buffer, static_cast<std::size_t>(received)) != 0) return kBodyFileFailed;
    }
    return kBodyWritten;
}

int FinishRequestBody(ConnectionContext& context, RequestInfo& request)
{
    request.body = {};
    while (request.bodyUnread > 0) {
        int piece = static_cast<int>(std::min<std::uint32_t>(request.bodyUnread,
                                                             static_cast<std::uint32_t>(context.bufferSize)));
        int received = ReceiveData(context.socket, context.buffer, piece);
        if (received < 0) {
            request.bodyUnread = 0;
            return -1;
        }
        request.bodyUnread -= static_cast<std::uint32_t>(received);
    }
    return 0;
}

}  // namespace kelvo
