#include "server/http/outbox.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "server/http/request.h"
#include "server/http/socket_io.h"

namespace kelvo {

namespace {

// The most one call hands the kernel to copy from a file.
constexpr std::uint64_t kLargestFilePiece = 1u << 30;
constexpr std::uint64_t kUntilTheEnd = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Outbox::Outbox() = default;
Outbox::~Outbox() = default;

bool Outbox::Reserve(std::size_t length)
{
    if (bytesStart_ + bytesLeft_ + length <= capacity_) return true;
    // What waits moves to the front first; the buffer grows only when that is not enough.
    if (bytesLeft_ + length <= capacity_) {
        std::memmove(bytes_.get(), bytes_.get() + bytesStart_, bytesLeft_);
        bytesStart_ = 0;
        return true;
    }
    std::size_t capacity = std::max<std::size_t>(std::max(capacity_ * 2, bytesLeft_ + length), 1024);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
    if (!grown) return false;
    if (bytesLeft_ > 0) std::memcpy(grown.get(), bytes_.get() + bytesStart_, bytesLeft_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
    bytesStart_ = 0;
    return true;
}

bool Outbox::QueueBytes(const char* data, std::size_t length)
{
    if (length == 0) return true;
    if (!Reserve(length)) return false;
    std::memcpy(bytes_.get() + bytesStart_ + bytesLeft_, data, length);
    bytesLeft_ += length;
    written_ += length;
    return true;
}

void Outbox::QueueFile(OwnedFile& file, std::uint64_t length, bool toEnd)
{
    *file_.Receive() = file.Release();
    fileOpen_ = true;
    fileToEnd_ = toEnd;
    fileLeft_ = toEnd ? kUntilTheEnd : length;
    if (!toEnd) written_ += length;
}

void Outbox::Consume(std::size_t count)
{
    bytesStart_ += count;
    bytesLeft_ -= count;
    wentOut_ += count;
    if (bytesLeft_ == 0) bytesStart_ = 0;
}

Outbox::SendResult Outbox::Send(SocketHandle socket, char* scratch, std::size_t scratchSize)
{
    for (;;) {
        if (bytesLeft_ > 0) {
            // Bytes before a file may wait to leave with its first ones.
            long accepted = SendWhatSocketTakes(socket, bytes_.get() + bytesStart_, bytesLeft_, fileOpen_);
            if (accepted < 0) return kFailed;
            Consume(static_cast<std::size_t>(accepted));
            if (bytesLeft_ > 0) return kBlocked;
        }
        if (!fileOpen_) return kAllSent;
        if (fileLeft_ == 0) {
            file_.Close();
            fileOpen_ = false;
            // The kernel's last piece leaves at once; one copied here may wait behind the head.
            if (copying_) FlushSocket(socket);
            return kAllSent;
        }
        long count = 0;
        int error = 0;
        if (!copying_) {
            count = SocketSendFile(socket, file_.get(),
                                   static_cast<std::size_t>(std::min(fileLeft_, kLargestFilePiece)), &error);
            if (count < 0 && error == kSocketWouldBlock) return kBlocked;
            // The kernel cannot tell a failed read from a failed send: the copy
            // goes on from where it stopped, and its read or send decides.
            if (count < 0) {
                copying_ = true;
                continue;
            }
        } else {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, scratchSize));
            std::size_t read = 0;
            // A failed read reports 0 bytes: the file ends here.
            static_cast<void>(ReadFromFile(file_.get(), scratch, piece, &read));
            count = static_cast<long>(read);
            if (read > 0) {
                // What the socket does not take waits with the other bytes;
                // the file's position is already past it.
                if (!Reserve(read)) return kFailed;
                std::memcpy(bytes_.get() + bytesStart_ + bytesLeft_, scratch, read);
                bytesLeft_ += read;
                if (!fileToEnd_) fileLeft_ -= read;
                continue;
            }
        }
        if (count > 0) {
            if (!fileToEnd_) fileLeft_ -= static_cast<std::uint64_t>(count);
            wentOut_ += static_cast<std::uint64_t>(count);
            continue;
        }
        // The end of the file: the whole answer when it is, else one cut short.
        file_.Close();
        fileOpen_ = false;
        if (fileToEnd_) {
            if (copying_) FlushSocket(socket);
            return kAllSent;
        }
        FlushSocket(socket);
        return kFailed;
    }
}

std::string_view Outbox::NextBytes(std::size_t most)
{
    if (bytesLeft_ == 0 && fileOpen_ && fileLeft_ > 0 && Reserve(most)) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, most));
        std::size_t read = 0;
        static_cast<void>(ReadFromFile(file_.get(), bytes_.get() + bytesStart_, piece, &read));
        bytesLeft_ = read;
        if (!fileToEnd_) fileLeft_ -= read;
        // Sent from memory from here on, the file is copied, not handed to the kernel.
        copying_ = true;
    }
    return std::string_view(bytes_.get() + bytesStart_, std::min(bytesLeft_, most));
}

void Outbox::Sent(std::size_t count)
{
    Consume(std::min(count, bytesLeft_));
}

void Outbox::StartAnswer()
{
    written_ = 0;
    wentOut_ = 0;
}

void Outbox::Clear()
{
    file_.Close();
    fileOpen_ = false;
    fileLeft_ = 0;
    copying_ = false;
    bytesStart_ = 0;
    bytesLeft_ = 0;
    logLine_.reset();
    keeper_.reset();
}

void Outbox::KeepUntilSent(std::unique_ptr<ScriptBody> keeper)
{
    keeper_ = std::move(keeper);
}

DeferredLogLine& Outbox::OweLogLine()
{
    if (!logLine_) logLine_ = std::make_unique<DeferredLogLine>();
    return *logLine_;
}

int SendAnswerBytes(ConnectionContext& context, const char* data, std::size_t length, bool moreFollows)
{
    Outbox* outbox = context.outbox;
    if (outbox == nullptr)
        return moreFollows ? SendHeaderBeforeBody(context.socket, data, length) : SendData(context.socket, data, length);
    if (length == 0) return 0;
    if (!outbox->empty()) return outbox->QueueBytes(data, length) ? 0 : -1;
    long sent = SendWhatSocketTakes(context.socket, data, length, moreFollows);
    if (sent < 0) return -1;
    // What went out is the answer's as if queued and sent.
    if (!outbox->QueueBytes(data + sent, length - static_cast<std::size_t>(sent))) return -1;
    outbox->CountSentAtOnce(static_cast<std::size_t>(sent));
    return 0;
}

int SendAnswerFile(ConnectionContext& context, OwnedFile& file, std::uint64_t length)
{
    Outbox* outbox = context.outbox;
    if (outbox == nullptr) return SendFileBody(context.socket, file.get(), length, context.buffer, context.bufferSize);
    if (length == 0) return 0;
    outbox->QueueFile(file, length, false);
    return outbox->Send(context.socket, context.buffer, static_cast<std::size_t>(context.bufferSize)) == Outbox::kFailed
               ? -1
               : 0;
}

int SendAnswerFileToEnd(ConnectionContext& context, OwnedFile& file)
{
    Outbox* outbox = context.outbox;
    if (outbox == nullptr) return SendFileContents(context.socket, file.get(), context.buffer, context.bufferSize);
    outbox->QueueFile(file, 0, true);
    return outbox->Send(context.socket, context.buffer, static_cast<std::size_t>(context.bufferSize)) == Outbox::kFailed
               ? -1
               : 0;
}

void KeepUntilAnswerSent(ConnectionContext& context, std::unique_ptr<ScriptBody> keeper)
{
    if (context.outbox != nullptr && !context.outbox->empty()) context.outbox->KeepUntilSent(std::move(keeper));
}

std::uint64_t AnswerBytesWritten(const ConnectionContext& context)
{
    return context.outbox != nullptr ? context.outbox->Written() : 0;
}

}  // namespace kelvo
