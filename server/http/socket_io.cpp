#include "server/http/socket_io.h"

#include <atomic>
#include <cstring>

#include "platform/environment.h"
#include "platform/text.h"
#include "platform/time.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {
namespace {

std::atomic<int> socketWaitMs{kDefaultSocketWaitMs};
// Tests of the real binary shorten the head limit through the environment;
// it can only be shortened, never lifted.
int InitialRequestHeadLimitMs()
{
    long long value = 0;
    // Unset leaves value 0, which keeps the default.
    static_cast<void>(ReadEnvironmentNumber("KELVO_REQUEST_HEAD_LIMIT_MS", &value));
    return value > 0 && value < kDefaultRequestHeadLimitMs ? static_cast<int>(value) : kDefaultRequestHeadLimitMs;
}

std::atomic<int> requestHeadLimitMs{InitialRequestHeadLimitMs()};

constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;

}  // namespace

int SocketWaitMs()
{
    return socketWaitMs.load(std::memory_order_relaxed);
}

void SetSocketWaitMs(int milliseconds)
{
    socketWaitMs.store(milliseconds, std::memory_order_relaxed);
}

int RequestHeadLimitMs()
{
    return requestHeadLimitMs.load(std::memory_order_relaxed);
}

void SetRequestHeadLimitMs(int milliseconds)
{
    requestHeadLimitMs.store(milliseconds, std::memory_order_relaxed);
}

int ReceiveData(SocketHandle socket, char* destination, int capacity)
{
    return ReceiveDataBefore(socket, destination, capacity, 0);
}

int ReceiveDataBefore(SocketHandle socket, char* destination, int capacity, std::uint64_t deadlineMs)
{
    if (capacity <= 0) return -1;
    for (;;) {
        // Checked before every receive: a client that always has a byte in
        // flight never blocks, yet runs out of time all the same.
        std::uint64_t now = deadlineMs != 0 ? TickCountMs() : 0;
        if (deadlineMs != 0 && now >= deadlineMs) return kLineOverBudget;
        int error = 0;
        long received = SocketReceive(socket, destination, static_cast<std::size_t>(capacity), &error);
        if (received > 0) return static_cast<int>(received);
        if (received == 0) return -1;  // the client closed its side
        if (error != kSocketWouldBlock) return -1;
        // Each blocked receive gets a full wait of its own: a client that keeps
        // sending within the wait is served however long it takes in all,
        // unless a deadline comes first.
        int waitMs = SocketWaitMs();
        bool deadlineFirst = deadlineMs != 0 && deadlineMs - now < static_cast<std::uint64_t>(waitMs);
        if (deadlineFirst) waitMs = static_cast<int>(deadlineMs - now);
        int ready = WaitForSocket(socket, false, waitMs);
        if (ready == 1) continue;
        return ready == 0 && deadlineFirst ? kLineOverBudget : -1;
    }
}

long SendWhatSocketTakes(SocketHandle socket, const char* data, std::size_t length, bool moreFollows)
{
    std::size_t sent = 0;
    while (sent < length) {
        int error = 0;
        long accepted = moreFollows ? SocketSendMore(socket, data + sent, length - sent, &error)
                                    : SocketSend(socket, data + sent, length - sent, &error);
        if (accepted > 0) {
            sent += static_cast<std::size_t>(accepted);
            continue;
        }
        if (accepted < 0 && error == kSocketWouldBlock) break;
        return -1;
    }
    return static_cast<long>(sent);
}

namespace {

int SendAll(SocketHandle socket, const char* data, std::size_t length, bool moreFollows)
{
    std::size_t sent = 0;
    for (;;) {
        long accepted = SendWhatSocketTakes(socket, data + sent, length - sent, moreFollows);
        if (accepted < 0) return -1;
        sent += static_cast<std::size_t>(accepted);
        if (sent == length) return 0;
        if (WaitForSocket(socket, true, SocketWaitMs()) != 1) return -1;
    }
}

}  // namespace

int SendData(SocketHandle socket, const char* data, std::size_t length)
{
    return SendAll(socket, data, length, false);
}

int SendHeaderBeforeBody(SocketHandle socket, const char* data, std::size_t length)
{
    return SendAll(socket, data, length, true);
}

LineSplitter::Step LineSplitter::Take(const char* data, std::size_t size, std::size_t* taken)
{
    constexpr int kMaxStored = static_cast<int>(kReceivedLineCapacity);
    std::size_t position = 0;
    Step step = kLineNeedsBytes;
    while (position < size) {
        if (bytesLeft_ != kNoBudget) {
            if (bytesLeft_ == 0) {
                step = kLineBudgetSpent;
                break;
            }
            --bytesLeft_;
        }
        char byte = data[position++];
        // A carriage return is dropped wherever it stands; only a line feed ends a line.
        if (byte != kCarriageReturn && byte != kLineFeed) line_[stored_++] = byte;
        if (byte == kLineFeed) {
            line_[stored_] = '\0';
            lineLength_ = stored_;
            stored_ = 0;
            step = kLineComplete;
            break;
        }
        if (stored_ == kMaxStored) {
            LogError("GetLine Overflow");
            stored_ = 0;
            step = kLineOverflow;
            break;
        }
    }
    *taken = position;
    return step;
}

int GetLine(char* line, SocketHandle socket, char* buffer, int bufferSize, int& readPosition, int& fillCount,
            LineBudget* budget)
{
    LineSplitter splitter(budget != nullptr ? budget->bytesLeft : LineSplitter::kNoBudget);
    for (;;) {
        if (readPosition >= fillCount) {
            int received = ReceiveDataBefore(socket, buffer, bufferSize, budget != nullptr ? budget->deadlineMs : 0);
            if (received < 0) {
                fillCount = -1;
                return received == kLineOverBudget ? kLineOverBudget : -1;
            }
            fillCount = received;
            readPosition = 0;
        }
        if (budget != nullptr && budget->deadlineMs == 0)
            budget->deadlineMs = TickCountMs() + static_cast<std::uint64_t>(RequestHeadLimitMs());
        std::size_t taken = 0;
        LineSplitter::Step step = splitter.Take(buffer + readPosition, static_cast<std::size_t>(fillCount - readPosition),
                                                &taken);
        readPosition += static_cast<int>(taken);
        if (budget != nullptr) budget->bytesLeft = splitter.BytesLeft();
        if (step == LineSplitter::kLineNeedsBytes) continue;
        if (step == LineSplitter::kLineOverflow) {
            // What was stored of the line stays, as far as it fills the line.
            std::memcpy(line, splitter.Line(), kReceivedLineCapacity);
            return -1;
        }
        if (step == LineSplitter::kLineBudgetSpent) return kLineOverBudget;
        std::memcpy(line, splitter.Line(), static_cast<std::size_t>(splitter.LineLength()) + 1);
        if (budget != nullptr) budget->lineLength = splitter.LineLength();
        return 0;
    }
}

int SendFileContents(SocketHandle socket, FileHandle file, char* buffer, int blockSize)
{
    if (blockSize <= 0) return 0;
    for (;;) {
        std::size_t count = 0;
        // A failed read reports 0 bytes and so ends the transfer like the end of the file.
        static_cast<void>(ReadFromFile(file, buffer, static_cast<std::size_t>(blockSize), &count));
        if (count == 0) return 0;
        if (SendData(socket, buffer, count) != 0) return -1;
    }
}

}  // namespace kelvo

namespace kelvo {

int SendFileBody(SocketHandle socket, FileHandle file, std::uint64_t length, char* buffer, int blockSize)
{
    if (blockSize <= 0) return length == 0 ? 0 : -1;
    constexpr std::uint64_t kLargestPiece = 1u << 30;
    std::uint64_t sent = 0;
    bool copyByKernel = true;
    while (sent < length) {
        std::uint64_t left = length - sent;
        long count = 0;
        int error = 0;
        if (copyByKernel) {
            count = SocketSendFile(socket, file, static_cast<std::size_t>(left < kLargestPiece ? left : kLargestPiece),
                                   &error);
        } else {
            std::size_t piece = left < static_cast<std::uint64_t>(blockSize) ? static_cast<std::size_t>(left)
                                                                             : static_cast<std::size_t>(blockSize);
            std::size_t read = 0;
            // A failed read reports 0 bytes: the body ends short.
            static_cast<void>(ReadFromFile(file, buffer, piece, &read));
            if (read > 0 && SendData(socket, buffer, read) != 0) return -1;
            count = static_cast<long>(read);
        }
        if (count > 0) {
            sent += static_cast<std::uint64_t>(count);
            continue;
        }
        if (count < 0 && error == kSocketWouldBlock) {
            if (WaitForSocket(socket, true, SocketWaitMs()) != 1) return -1;
            continue;
        }
        if (count < 0) {
            // The kernel cannot tell a failed read from a failed send: the
            // copy loop goes on from where it stopped, and its read or send decides.
            copyByKernel = false;
            continue;
        }
        // The file ended before its announced length: what went out must
        // still leave, but the answer stays short.
        FlushSocket(socket);
        return -1;
    }
    // The kernel's last piece leaves at once; the header may still wait behind a copied one.
    if (!copyByKernel) FlushSocket(socket);
    return 0;
}

}  // namespace kelvo
