#pragma once
// The per-connection record and the parsed request that every stage of
// request handling shares, and the parser that fills it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/owners.h"
#include "platform/sockets.h"
#include "platform/text.h"
#include "server/http/socket_io.h"

namespace kelvo {

inline constexpr std::size_t kReceiveBufferSize = 16384;
// The largest request body the server holds.
inline constexpr std::uint64_t kMaxRequestBody = 64ull * 1024 * 1024;
// The longest Host value that can name a real host: a 253-character name, its
// root dot and ":65535". The parser keeps one character more, so a value it
// had to cut is always longer than this.
inline constexpr std::size_t kLongestHostHeader = 260;
// The most of a body held in memory; the rest goes from the socket straight
// to where the body is wanted, as it arrives.
inline constexpr std::size_t kMaxBodyInMemory = 1024 * 1024;
// The most a request line and its header block may hold in all, every byte
// counted (line ends, and carriage returns that are dropped).
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
static_assert(kReceiveBufferSize <= kMaxBodyInMemory, "received bytes beyond the head always fit the held body");

// A body's storage has pages of its own, given back to the system when the
// request is done: a general-purpose heap keeps freed blocks for reuse, so a
// burst of large bodies would stay resident in every worker's arena.
template <typename T>
struct BodyAllocator {
    using value_type = T;
    BodyAllocator() = default;
    template <typename U>
    BodyAllocator(const BodyAllocator<U>&) {}
    T* allocate(std::size_t count)
    {
        void* block = MapMemory(count * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t count) { UnmapMemory(block, count * sizeof(T)); }
    friend bool operator==(const BodyAllocator&, const BodyAllocator&) { return true; }
};
using RequestBody = std::vector<char, BodyAllocator<char>>;

class Outbox;
class ScriptBody;

struct ConnectionContext {
    std::int32_t workerIndex = 0;
    char* buffer = nullptr;  // the worker's receive buffer
    std::int32_t bufferSize = 0;
    SocketHandle socket = kInvalidSocket;
    Ipv4SocketAddress clientAddress{};
    std::int32_t keepAlive = 0;
    // The line reader's place in buffer; they carry over from one request
    // to the next, so bytes of a pipelined request are not lost.
    std::int32_t readPosition = 0;
    std::int32_t fillCount = 0;
    // Where an answer's bytes wait that the client does not take at once;
    // without one, every send waits for the client.
    Outbox* outbox = nullptr;
    // Set where the connection can wait for the rest of a body without a
    // worker: a script's gateway then leaves it in waitingBody.
    bool mayWaitForBody = false;
    std::unique_ptr<ScriptBody> waitingBody;
};

struct RequestInfo {
    FixedText<24> method;
    FixedText<512> uri;
    FixedText<24> protocol;
    FixedText<48> date;
    FixedText<24> mimeVersion;
    FixedText<128> pragma;
    FixedText<512> authorization;
    FixedText<128> from;
    FixedText<54> ifModifiedSince;
    FixedText<512> referer;
    FixedText<128> userAgent;
    FixedText<128> contentEncoding;
    FixedText<128> contentType;
    FixedText<54> contentLengthText;
    FixedText<24> connection;
    FixedText<kLongestHostHeader + 2> host;
    std::uint32_t contentLength = 0;
    RequestBody body;              // the body's first bytes, at most kMaxBodyInMemory; empty when 0
    std::uint32_t bodyUnread = 0;  // the rest of the body, still to be received after body
    FixedText<54> userName;
};

enum ParseResult {
    kParseDropped = -1,        // nothing could be read: close without a response
    kParseBadVersion = 0,      // "HTTP/" but not "HTTP/1.": 400 "HTTP Version not supported"
    kParseSimpleRequest = 1,   // HTTP/0.9
    kParseFullRequest = 2,     // headers and body read
    kParseBadRequest = 3,      // does not fit the server's records or limits: 400 "Bad Request", then close
    kParseNotImplemented = 4,  // a transfer coding: 501 "Not Implemented", then close
};

// Reads one request from the connection: the head line by line, then the
// body's held part, waiting for each byte as long as the socket's waits and
// the head's time limit allow.
ParseResult ParseRequest(ConnectionContext& context, RequestInfo& request);

// Why no more of a head will come.
enum LineStatus {
    kLineFailed,      // closed, silent, failed, or over-long
    kLineOverLimit,   // the head went past its bytes or its time
};

// Reads a request's head from bytes as they come, whatever their pieces:
// each byte is looked at once, and nothing is waited for. What it decides
// is what ParseRequest decides from the same bytes.
class RequestReader {
public:
    enum Progress { kNeedMore, kHeadDone };
    // Starts a request: request is cleared and filled from here on.
    void Begin(RequestInfo& request);
    // Takes bytes up to the end of the head; *taken says how many.
    Progress Take(const char* data, std::size_t size, std::size_t* taken);
    // No more bytes will come: the connection failed or fell silent
    // (kLineFailed), or the head ran out of time (kLineOverLimit).
    Progress Finish(LineStatus why);
    // Once the head is done.
    ParseResult Result() const { return result_; }

private:
    enum Stage { kRequestLine, kRequestLineContinued, kHeaders, kDone };
    using CurrentLine = FixedText<1024>;
    Progress TakeLine();
    Progress TakeRequestLine(const FixedText<kReceivedLineCapacity>& lookAhead);
    Progress EndHead();
    Progress Done(ParseResult result);

    RequestInfo* request_ = nullptr;
    LineSplitter splitter_{kMaxRequestHead};
    CurrentLine line_;  // the request line, or a header line, with its continuation lines
    Stage stage_ = kRequestLine;
    bool transferCoded_ = false;
    ParseResult result_ = kParseDropped;
};

enum BodyStatus {
    kBodyRead,       // the held part is complete
    kBodyNeedsMore,  // more of the held part is still to come
    kBodyRefused,    // a length the server does not take, or a body it cannot hold: 400, then close
};
// After a full request's head: takes the first bytes of its held part from
// what arrived with the head (*taken says how many) and notes the length.
// Refused, the request is made ready for its 400.
BodyStatus BeginBody(RequestInfo& request, const char* data, std::size_t size, std::size_t* taken);
// Grows the held body by its next piece (at most kReceiveBufferSize bytes),
// for the caller to receive into, and gives where that piece starts. Null
// where the memory cannot be had: the request is then made ready for its
// 400, as one whose body is too large.
[[nodiscard]] char* GrowHeldBody(RequestInfo& request);

enum BodyWriteResult {
    kBodyWritten = 0,
    kBodyClientFailed = -1,  // the client closed, failed or fell silent: close without a response
    kBodyFileFailed = -2,    // the file refused a write
    kBodyStillArriving = 1,  // all that came is written; the connection waits for the rest
};
// Writes the whole body to file: the bytes held, then the rest as it arrives,
// through the connection's buffer. Where the connection may wait for its
// body, only what has arrived is written (kBodyStillArriving when more is to come).
BodyWriteResult WriteRequestBody(ConnectionContext& context, RequestInfo& request, FileHandle file);
// The rest of the body as it arrives, into file (kInvalidFile: dropped),
// waiting for it as WriteRequestBody does.
BodyWriteResult ReceiveRestOfBody(ConnectionContext& context, RequestInfo& request, FileHandle file);
// Once the request is answered: receives and drops what of the body was not
// taken, so the next request starts where this one ends, and gives back the
// body's memory. -1 when the client failed first.
int FinishRequestBody(ConnectionContext& context, RequestInfo& request);

// What an answer leaves of its connection: whether another request may
// follow on it, as far as this answer goes (the client must also have asked
// for it to stay open). An answer cut short, a script's output, or a client
// gone before its body ended, leaves nothing to follow.
enum AnswerEnd {
    kConnectionEnds = 0,
    kConnectionMayGoOn = 1,
    // The script's body is still arriving: it goes on in context.waitingBody.
    kAnswerWaitsForBody = 2,
};

// A request body on its way to a script's work file while the rest of it is
// still arriving: the gateway has named and created the file and written what
// had come. The connection keeps it while it waits for more; the script runs
// once the body is whole.
class ScriptBody {
public:
    virtual ~ScriptBody() = default;
    FileHandle File() const { return file_.get(); }
    // Once the body is whole (kBodyWritten) or never will be: the answer.
    virtual AnswerEnd Finish(ConnectionContext& context, RequestInfo& request, BodyWriteResult body) = 0;

protected:
    OwnedFile file_;
};

}  // namespace kelvo
