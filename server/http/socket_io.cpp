#include "server/http/socket_io.h"

#include <atomic>
#include <cstring>

#include "server/runtime/diagnostics.h"

namespace kelvo {
namespace {

std::atomic<int> socketWaitMs{kDefaultSocketWaitMs};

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

int ReceiveData(SocketHandle socket, char* destination, int capacity)
{
    if (capacity <= 0) return -1;
    for (;;) {
        int error = 0;
        long received = SocketReceive(socket, destination, static_cast<std::size_t>(capacity), &error);
        if (received > 0) return static_cast<int>(received);
        if (received == 0) return -1;  // the client closed its side
        if (error != kSocketWouldBlock) return -1;
        // Each blocked receive gets a full wait of its own: a client that keeps
        // sending within the wait is served however long it takes in all.
        if (WaitForSocket(socket, false, SocketWaitMs()) != 1) return -1;
    }
}

namespace {

int SendAll(SocketHandle socket, const char* data, std::size_t length, bool moreFollows)
{
    std::size_t sent = 0;
    while (sent < length) {
        int error = 0;
        long accepted = moreFollows ? SocketSendMore(socket, data + sent, length - sent, &error)
                                    : SocketSend(socket, data + sent, length - sent, &error);
        if (accepted == 0) return -1;
        if (accepted < 0) {
            if (error != kSocketWouldBlock) return -1;
            if (WaitForSocket(socket, true, SocketWaitMs()) != 1) return -1;
            continue;
        }
        sent += static_cast<std::size_t>(accepted);
    }
    return 0;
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

int GetLine(char* line, SocketHandle socket, char* buffer, int bufferSize, int& readPosition, int& fillCount)
{
    constexpr int kMaxStored = static_cast<int>(kLineCapacity);
    int stored = 0;
    for (;;) {
        if (readPosition >= fillCount) {
            fillCount = ReceiveData(socket, buffer, bufferSize);
            if (fillCount == -1) return -1;
            readPosition = 0;
        }
        char byte = buffer[readPosition++];
        // A carriage return is dropped wherever it stands; only a line feed ends a line.
        if (byte != kCarriageReturn && byte != kLineFeed) line[stored++] = byte;
        if (byte == kLineFeed) break;
        if (stored == kMaxStored) {
            LogError("GetLine Overflow");
            return -1;
        }
    }
    line[stored] = '\0';
    return 0;
}

PipelinedBytes::PipelinedBytes(int capacity) : data_(new char[capacity > 0 ? capacity : 1]), capacity_(capacity) {}

void PipelinedBytes::Keep(const char* buffer, std::int32_t& readPosition, std::int32_t& fillCount)
{
    int count = fillCount > readPosition ? fillCount - readPosition : 0;
    // The reader never holds more than one buffer's worth.
    if (count > capacity_) count = capacity_;
    if (count > 0) std::memcpy(data_.get(), buffer + readPosition, static_cast<std::size_t>(count));
    count_ = count;
    readPosition = 0;
    fillCount = 0;
}

void PipelinedBytes::Restore(char* buffer, std::int32_t& readPosition, std::int32_t& fillCount)
{
    if (count_ > 0) std::memcpy(buffer, data_.get(), static_cast<std::size_t>(count_));
    readPosition = 0;
    fillCount = count_;
    count_ = 0;
}

int SendFileContents(SocketHandle socket, FileHandle file, char* buffer, int blockSize)
{
    if (blockSize <= 0) return 0;
    for (;;) {
        std::size_t count = 0;
        // A failed read reports 0 bytes and so ends the transfer like the end of the file.
        ReadFromFile(file, buffer, static_cast<std::size_t>(blockSize), &count);
        if (count == 0) return 0;
        if (SendData(socket, buffer, count) != 0) return -1;
    }
}

}  // namespace kelvo

namespace kelvo {

int SendFileBody(SocketHandle socket, FileHandle file, std::uint64_t expectedSize, char* buffer, int blockSize)
{
    if (blockSize <= 0) return 0;
    constexpr std::uint64_t kLargestPiece = 1u << 30;
    std::uint64_t sent = 0;
    for (;;) {
        // Ask for exactly what is left, so the last piece goes out at once;
        // past the expected size, a file that grew is sent on to its end.
        std::uint64_t left = expectedSize > sent ? expectedSize - sent : static_cast<std::uint64_t>(blockSize);
        int error = 0;
        long count = SocketSendFile(socket, file, static_cast<std::size_t>(left < kLargestPiece ? left : kLargestPiece),
                                    &error);
        if (count > 0) {
            sent += static_cast<std::uint64_t>(count);
            continue;
        }
        if (count == 0) {
            // A file that shrank or grew may leave a header or piece held back.
            if (sent != expectedSize) FlushSocket(socket);
            return 0;
        }
        if (error == kSocketWouldBlock) {
            if (WaitForSocket(socket, true, SocketWaitMs()) != 1) return -1;
            continue;
        }
        // The kernel cannot tell a failed read from a failed send: the copy
        // loop goes on from where it stopped, and its read or send decides.
        int result = SendFileContents(socket, file, buffer, blockSize);
        FlushSocket(socket);
        return result;
    }
}

}  // namespace kelvo
