#include <algorithm>
#include <type_traits>

#include "server/http/request.h"
#include "server/http/socket_io.h"
#include "server/runtime/diagnostics.h"

namespace kelvo {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

int FindWordEnd(std::string_view line, int start)
{
    int end = start;
    int length = static_cast<int>(line.size());
    while (end < length && !IsBlank(line[end]) && line[end] != '\0') ++end;
    return end;
}

int SkipBlanks(std::string_view line, int index)
{
    int length = static_cast<int>(line.size());
    while (index < length && IsBlank(line[index])) ++index;
    return index;
}

int FindLastBlank(std::string_view line)
{
    for (int i = static_cast<int>(line.size()) - 1; i >= 0; --i)
        if (IsBlank(line[i])) return i;
    return -1;
}

namespace {

// The request line, or a header line with its continuation lines appended.
using CurrentLine = FixedText<1024>;
// One line as the reader returns it; its text ends at the first NUL.
using ReadLine = FixedText<kLineCapacity>;
using HeaderName = FixedText<128>;

enum LineStatus {
    kLineRead,
    kLineFailed,   // closed, silent, failed, or over-long
    kLineTooLong,  // continuation lines took the current line past its capacity
};

// Reads the lines of one request from the connection's buffer, from where the
// previous request ended.
class LineReader {
public:
    explicit LineReader(ConnectionContext& context) : context_(context) {}

    int Read(ReadLine& line)
    {
        if (GetLine(line.buffer(), context_.socket, context_.buffer, context_.bufferSize, context_.readPosition,
                    context_.fillCount) != 0)
            return -1;
        line.Sync();
        return 0;
    }

    // Reads the next line into lookAhead, first appending to current every
    // line that begins with a blank.
    LineStatus ReadContinued(CurrentLine& current, ReadLine& lookAhead)
    {
        if (Read(lookAhead) != 0) return kLineFailed;
        while (!lookAhead.empty() && IsBlank(lookAhead[0])) {
            if (!current.Append(lookAhead.view())) return kLineTooLong;
            if (Read(lookAhead) != 0) return kLineFailed;
        }
        return kLineRead;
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
};

std::string_view WithoutTrailingBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Refused requests keep what was read for the log, but never a Connection
// value: the 400 must not promise to keep the connection open.
ParseResult RefuseRequest(RequestInfo& request)
{
    request.connection.Clear();
    request.body = {};
    return kParseBadRequest;
}

// Fills method and uri from a request line that did not fit, for the log.
ParseResult RefuseRequestLine(RequestInfo& request, const CurrentLine& line)
{
    int uriStart = CopyWord(request.method, line.view(), 0);
    request.uri.Assign(WithoutTrailingBlanks(line.view().substr(static_cast<std::size_t>(uriStart))));
    return RefuseRequest(request);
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

// The body's memory grows with the bytes that arrive, so announcing a length
// costs the client as much as sending it.
BodyStatus ReadBody(LineReader& reader, RequestInfo& request)
{
    long long announced = LeadingNumber(request.contentLengthText.view());
    if (announced == 0) return kBodyRead;
    if (announced < 0 || static_cast<unsigned long long>(announced) > kMaxRequestBody) return kBodyRefused;
    std::size_t length = static_cast<std::size_t>(announced);
    request.contentLength = static_cast<std::uint32_t>(announced);

    std::string_view buffered = reader.Unread();
    std::size_t taken = std::min(buffered.size(), length);
    request.body.assign(buffered.data(), buffered.data() + taken);
    reader.Consume(taken);
    while (request.body.size() < length) {
        std::size_t stored = request.body.size();
        std::size_t piece = std::min(length - stored, kReceiveBufferSize);
        request.body.resize(stored + piece);
        int received = ReceiveData(reader.socket(), request.body.data() + stored, static_cast<int>(piece));
        if (received < 0) {
            request.body = {};
            return kBodyFailed;
        }
        request.body.resize(stored + static_cast<std::size_t>(received));
    }
    return kBodyRead;
}

}  // namespace

ParseResult ParseRequest(ConnectionContext& context, RequestInfo& request)
{
    request = RequestInfo{};
    LineReader reader{context};
    ReadLine lookAhead;
    CurrentLine line;

    if (reader.Read(lookAhead) != 0) return kParseDropped;
    line.Assign(lookAhead.view());
    // The request line is examined only once the line after it has arrived.
    LineStatus status = reader.ReadContinued(line, lookAhead);
    if (status == kLineFailed) return kParseDropped;
    if (status == kLineTooLong) return RefuseRequestLine(request, line);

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

    line.Assign(lookAhead.view());
    while (!line.empty()) {
        status = reader.ReadContinued(line, lookAhead);
        if (status == kLineFailed) return kParseDropped;
        if (status == kLineTooLong) return RefuseRequest(request);
        StoreHeader(request, line.view());
        line.Assign(lookAhead.view());
    }

    BodyStatus body = ReadBody(reader, request);
    if (body == kBodyFailed) return kParseDropped;
    if (body == kBodyRefused) return RefuseRequest(request);
    return kParseFullRequest;
}

}  // namespace kelvo
