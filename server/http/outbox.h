#pragma once
// What an answer still has to send when the client does not take it as fast
// as it is written, and the log line it owes. An answer's bytes leave at once
// as far as the client takes them; the rest waits in the connection's outbox
// while the connection waits to be writable, so no worker waits on a slow
// client. A connection without an outbox (one served outside the runtime)
// waits for the client instead, as every send did before.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/owners.h"
#include "platform/sockets.h"
#include "platform/text.h"

namespace kelvo {

struct ConnectionContext;
struct RequestInfo;
class ScriptBody;

// The parts of a request its log line names, kept while its answer waits.
struct LoggedRequest {
    FixedText<54> userName;
    FixedText<24> method;
    FixedText<512> uri;
    FixedText<512> referer;
};

// A log line written once what it speaks of has gone out.
struct DeferredLogLine {
    FixedText<4> statusCode;
    std::uint64_t byteCount = 0;
    int counts = 0;           // AnswerCounts
    bool dated = false;       // date holds when the answer began; else it is dated when written
    FixedText<32> date;
    // The line is written once this many of the answer's bytes went out
    // (0: whatever becomes of them).
    std::uint64_t mustSend = 0;
    // The byte count is of what was written: what never went out is taken off.
    bool countsWhatWentOut = false;
    LoggedRequest request;
};

class Outbox {
public:
    enum SendResult { kAllSent, kBlocked, kFailed };

    Outbox();
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Nothing waits: the answer's bytes went out, or there were none.
    bool empty() const { return bytesLeft_ == 0 && fileLeft_ == 0 && !fileOpen_; }
    // Bytes to send after whatever waits already; false when there is no
    // memory for them.
    [[nodiscard]] bool QueueBytes(const char* data, std::size_t length);
    // The file from its position, length bytes of it, after the bytes that
    // wait; the outbox takes over the handle. toEnd: the answer ends where
    // the file does, even before length (it is its whole answer); otherwise
    // a file that ends first cuts the answer short, which fails it.
    void QueueFile(OwnedFile& file, std::uint64_t length, bool toEnd);
    // Sends what waits as far as the socket takes it without waiting.
    // scratch carries a file's bytes where the system cannot send them
    // from the file itself.
    SendResult Send(SocketHandle socket, char* scratch, std::size_t scratchSize);
    // The bytes to hand the system to send while the connection waits (a
    // system that reports sends done, not room to send): the next bytes
    // waiting, taken from the file first when none do. Empty when nothing
    // can be read.
    std::string_view NextBytes(std::size_t most);
    // Bytes the system sent meanwhile from NextBytes.
    void Sent(std::size_t count);
    // Bytes of the answer that went out before any had to wait.
    void CountSentAtOnce(std::size_t count)
    {
        written_ += count;
        wentOut_ += count;
    }

    // The answer's bytes given so far, and how many of them went out.
    std::uint64_t Written() const { return written_; }
    std::uint64_t WentOut() const { return wentOut_; }
    // Memory held for the bytes that wait.
    std::size_t HeldBytes() const { return capacity_; }

    // Counts the answer's bytes from here as a new answer's.
    void StartAnswer();
    // Drops what waits: the file is closed, the bytes given back.
    void Clear();

    // What the answer's bytes still need (a script's work files and their
    // number) is kept until they have gone out.
    void KeepUntilSent(std::unique_ptr<ScriptBody> keeper);

    // The log line owed once the answer has gone out, or failed to.
    bool HasLogLine() const { return logLine_ != nullptr; }
    DeferredLogLine& OweLogLine();
    std::unique_ptr<DeferredLogLine> TakeLogLine() { return std::move(logLine_); }

private:
    void Consume(std::size_t count);
    bool Reserve(std::size_t length);

    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t bytesStart_ = 0;
    std::size_t bytesLeft_ = 0;
    OwnedFile file_;
    bool fileOpen_ = false;
    std::uint64_t fileLeft_ = 0;
    bool fileToEnd_ = false;
    bool copying_ = false;  // the file's bytes go through memory: the kernel cannot send them from the file
    std::uint64_t written_ = 0;
    std::uint64_t wentOut_ = 0;
    std::unique_ptr<DeferredLogLine> logLine_;
    std::unique_ptr<ScriptBody> keeper_;
};

// --- how the responders send ---

// An answer's bytes. 0 when they went out or wait in the outbox, -1 when
// the connection failed. moreFollows: the body comes at once, and the bytes
// may wait to leave with its first ones.
[[nodiscard]] int SendAnswerBytes(ConnectionContext& context, const char* data, std::size_t length,
                                  bool moreFollows = false);
// Exactly length bytes of the file from its position: -1 also when the file
// ends first (the answer is then short, and its connection must end).
[[nodiscard]] int SendAnswerFile(ConnectionContext& context, OwnedFile& file, std::uint64_t length);
// The file from its position to its end: the whole answer, as the file is.
// A read failure ends it as the end of the file would.
[[nodiscard]] int SendAnswerFileToEnd(ConnectionContext& context, OwnedFile& file);
// Ends what a script's answer needed: at once when its bytes have gone out,
// else once they have.
void KeepUntilAnswerSent(ConnectionContext& context, std::unique_ptr<ScriptBody> keeper);
// What the answer has written so far: with it, a log line says which of
// its bytes must go out before the line is written.
std::uint64_t AnswerBytesWritten(const ConnectionContext& context);

}  // namespace kelvo
