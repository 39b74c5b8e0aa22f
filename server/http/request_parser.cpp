#include <algorithm>
#include <type_traits>

#include "server/http/request.h"
#include "server/http/socket_io.h"
#include "platform/time.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

// The request line, or a header line with its continuation lines appended.
using CurrentLine = FixedText<1024>;
// One line as the reader returns it; its text ends at the first NUL.
using ReadLine = FixedText<kReceivedLineCapacity>;
using HeaderName = FixedText<128>;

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

// The request line's own faults, and the head that went past its limits.
ParseResult RefuseLine(RequestInfo& request, const CurrentLine& line, LineStatus status)
{
    if (status == kLineFailed) return kParseDropped;
    return RefuseRequestLine(request, line);
}

// The first bytes of the body that are to be held, from what arrived with
// the head: kBodyRefused for a length the server does not take, kBodyNeedsMore
// when more of the held part is still to come.
BodyStatus BeginHeldBody(RequestInfo& request, std::string_view buffered, std::size_t* taken)
{
    *taken = 0;
    long long announced = LeadingNumber(request.contentLengthText.view());
    if (announced == 0) return kBodyRead;
    if (announced < 0 || static_cast<unsigned long long>(announced) > kMaxRequestBody) return kBodyRefused;
    std::size_t length = static_cast<std::size_t>(announced);
    request.contentLength = static_cast<std::uint32_t>(announced);
    std::size_t held = std::min(length, kMaxBodyInMemory);
    std::size_t count = std::min(buffered.size(), held);
    try {
        request.body.assign(buffered.data(), buffered.data() + count);
    } catch (const std::bad_alloc&) {
        return kBodyRefused;
    }
    *taken = count;
    request.bodyUnread = static_cast<std::uint32_t>(length - held);
    return request.body.size() < held ? kBodyNeedsMore : kBodyRead;
}

}  // namespace

void RequestReader::Begin(RequestInfo& request)
{
    request = RequestInfo{};
    request_ = &request;
    splitter_ = LineSplitter(kMaxRequestHead);
    line_.Clear();
    stage_ = kRequestLine;
    transferCoded_ = false;
    result_ = kParseDropped;
}

RequestReader::Progress RequestReader::Take(const char* data, std::size_t size, std::size_t* taken)
{
    *taken = 0;
    while (*taken < size) {
        std::size_t used = 0;
        LineSplitter::Step step = splitter_.Take(data + *taken, size - *taken, &used);
        *taken += used;
        if (step == LineSplitter::kLineNeedsBytes) break;
        if (step == LineSplitter::kLineOverflow) return Finish(kLineFailed);
        if (step == LineSplitter::kLineBudgetSpent) return Finish(kLineOverLimit);
        if (TakeLine() == kHeadDone) return kHeadDone;
    }
    return kNeedMore;
}

RequestReader::Progress RequestReader::Finish(LineStatus why)
{
    switch (stage_) {
    case kRequestLine:
    case kRequestLineContinued:
        return Done(RefuseLine(*request_, line_, why));
    case kHeaders:
        return Done(why == kLineFailed ? kParseDropped : RefuseRequest(*request_));
    case kDone:
        break;
    }
    return kHeadDone;
}

RequestReader::Progress RequestReader::Done(ParseResult result)
{
    stage_ = kDone;
    result_ = result;
    return kHeadDone;
}

// One whole line of the head, as GetLine would have returned it.
RequestReader::Progress RequestReader::TakeLine()
{
    RequestInfo& request = *request_;
    ReadLine lookAhead{splitter_.Line()};
    // The text ends at the first NUL; the count says whether one was sent.
    const bool heldNul = static_cast<std::size_t>(splitter_.LineLength()) != lookAhead.size();
    const bool continues = !lookAhead.empty() && IsBlank(lookAhead[0]);
    switch (stage_) {
    case kRequestLine:
        line_.Assign(lookAhead.view());
        // A NUL would end the line's text early and turn it into a simple request.
        if (heldNul) return Done(RefuseRequestLine(request, line_));
        // The request line is examined only once the line after it has arrived.
        stage_ = kRequestLineContinued;
        return kNeedMore;
    case kRequestLineContinued:
        if (continues) {
            if (heldNul || !line_.Append(lookAhead.view())) return Done(RefuseRequestLine(request, line_));
            return kNeedMore;
        }
        return TakeRequestLine(lookAhead);
    case kHeaders:
        if (continues) {
            if (!line_.Append(lookAhead.view())) return Done(RefuseRequest(request));
            return kNeedMore;
        }
        transferCoded_ = transferCoded_ || IsTransferEncoding(line_.view());
        StoreHeader(request, line_.view());
        line_.Assign(lookAhead.view());
        return line_.empty() ? EndHead() : kNeedMore;
    case kDone:
        break;
    }
    return kHeadDone;
}

// The request line, whole with its continuations, once the line after it is there.
RequestReader::Progress RequestReader::TakeRequestLine(const ReadLine& lookAhead)
{
    RequestInfo& request = *request_;
    bool methodFits = true;
    int uriStart = CopyWord(request.method, line_.view(), 0, &methodFits);
    if (!methodFits) return Done(RefuseRequestLine(request, line_));
    bool protocolFits = true;
    int protocolStart = CopyLastWord(request.protocol, line_.view(), &protocolFits);

    if (!StartsWithIgnoringCase(request.protocol.view(), "HTTP/")) {
        // A simple request's last word is usually its URI; only the URI must fit.
        if (!request.uri.Assign(line_.view().substr(static_cast<std::size_t>(uriStart))))
            return Done(RefuseRequest(request));
        return Done(kParseSimpleRequest);
    }
    if (!protocolFits) return Done(RefuseRequestLine(request, line_));
    if (protocolStart > uriStart) {
        std::string_view uri = line_.view().substr(static_cast<std::size_t>(uriStart),
                                                   static_cast<std::size_t>(protocolStart - uriStart));
        if (!request.uri.Assign(WithoutTrailingBlanks(uri))) return Done(RefuseRequest(request));
    }
    if (!StartsWithIgnoringCase(request.protocol.view(), "HTTP/1.")) return Done(kParseBadVersion);
    line_.Assign(lookAhead.view());
    stage_ = kHeaders;
    return line_.empty() ? EndHead() : kNeedMore;
}

RequestReader::Progress RequestReader::EndHead()
{
    // Reading such a body by its Content-Length, or as none, would lose it.
    if (transferCoded_) return Done(RefuseRequest(*request_, kParseNotImplemented));
    return Done(kParseFullRequest);
}

char* GrowHeldBody(RequestInfo& request)
{
    const std::size_t held = std::min<std::size_t>(request.contentLength, kMaxBodyInMemory);
    const std::size_t stored = request.body.size();
    const std::size_t piece = std::min(held - std::min(held, stored), kReceiveBufferSize);
    try {
        if (stored + piece > request.body.capacity())
            request.body.reserve(std::min(held, std::max(stored + piece, 2 * request.body.capacity())));
        request.body.resize(stored + piece);
    } catch (const std::bad_alloc&) {
        RefuseRequest(request);
        return nullptr;
    }
    return request.body.data() + stored;
}

BodyStatus BeginBody(RequestInfo& request, const char* data, std::size_t size, std::size_t* taken)
{
    BodyStatus status = BeginHeldBody(request, std::string_view(data, size), taken);
    if (status == kBodyRefused) RefuseRequest(request);
    return status;
}

ParseResult ParseRequest(ConnectionContext& context, RequestInfo& request)
{
    RequestReader reader;
    reader.Begin(request);
    // The head's time runs from its first byte; a wait never runs past it.
    std::uint64_t deadlineMs = 0;
    for (;;) {
        if (context.readPosition >= context.fillCount) {
            int received = ReceiveDataBefore(context.socket, context.buffer, context.bufferSize, deadlineMs);
            if (received < 0) {
                context.fillCount = -1;
                reader.Finish(received == kLineOverBudget ? kLineOverLimit : kLineFailed);
                break;
            }
            context.fillCount = received;
            context.readPosition = 0;
        }
        if (deadlineMs == 0) deadlineMs = TickCountMs() + static_cast<std::uint64_t>(RequestHeadLimitMs());
        std::size_t taken = 0;
        RequestReader::Progress progress =
            reader.Take(context.buffer + context.readPosition,
                        static_cast<std::size_t>(context.fillCount - context.readPosition), &taken);
        context.readPosition += static_cast<std::int32_t>(taken);
        if (progress == RequestReader::kHeadDone) break;
    }
    if (reader.Result() != kParseFullRequest) return reader.Result();

    std::size_t taken = 0;
    BodyStatus body = BeginBody(request, context.buffer + context.readPosition,
                                static_cast<std::size_t>(std::max(context.fillCount - context.readPosition, 0)),
                                &taken);
    context.readPosition += static_cast<std::int32_t>(taken);
    if (body == kBodyRefused) return kParseBadRequest;
    // The rest of the held part, as it arrives.
    std::size_t held = std::min<std::size_t>(request.contentLength, kMaxBodyInMemory);
    while (request.body.size() < held) {
        std::size_t stored = request.body.size();
        char* room = GrowHeldBody(request);
        if (room == nullptr) return kParseBadRequest;
        int received = ReceiveData(context.socket, room, static_cast<int>(request.body.size() - stored));
        if (received < 0) {
            request.body = {};
            request.bodyUnread = 0;
            return kParseDropped;
        }
        request.body.resize(stored + static_cast<std::size_t>(received));
    }
    return kParseFullRequest;
}

BodyWriteResult WriteRequestBody(ConnectionContext& context, RequestInfo& request, FileHandle file)
{
    if (WriteToFile(file, request.body.data(), request.body.size()) != 0) return kBodyFileFailed;
    return ReceiveRestOfBody(context, request, file);
}

BodyWriteResult ReceiveRestOfBody(ConnectionContext& context, RequestInfo& request, FileHandle file)
{
    while (request.bodyUnread > 0) {
        int piece = static_cast<int>(std::min<std::uint32_t>(request.bodyUnread,
                                                             static_cast<std::uint32_t>(context.bufferSize)));
        int received = 0;
        if (context.mayWaitForBody) {
            int error = 0;
            long count = SocketReceive(context.socket, context.buffer, static_cast<std::size_t>(piece), &error);
            if (count < 0 && error == kSocketWouldBlock) return kBodyStillArriving;
            received = count > 0 ? static_cast<int>(count) : -1;
        } else {
            received = ReceiveData(context.socket, context.buffer, piece);
        }
        if (received < 0) {
            // Nothing more will come: the rest is not waited for again.
            request.bodyUnread = 0;
            return kBodyClientFailed;
        }
        request.bodyUnread -= static_cast<std::uint32_t>(received);
        if (file != kInvalidFile && WriteToFile(file, context.buffer, static_cast<std::size_t>(received)) != 0)
            return kBodyFileFailed;
    }
    return kBodyWritten;
}

int FinishRequestBody(ConnectionContext& context, RequestInfo& request)
{
    request.body = {};
    return ReceiveRestOfBody(context, request, kInvalidFile) == kBodyWritten ? 0 : -1;
}

}  // namespace kelvo
