#pragma once
// Every byte exchanged with a client: receive, send, the line reader and
// block-wise file sending, with the 180-second waits.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/files.h"
#include "platform/sockets.h"

namespace kelvo {

inline constexpr int kDefaultSocketWaitMs = 180000;
// The wait of every receive and send; tests shorten it.
int SocketWaitMs();
void SetSocketWaitMs(int milliseconds);

inline constexpr std::size_t kLineCapacity = 200;  // 199 characters and the NUL

// Bytes received (1..capacity), or -1: closed, failed, or silent for one wait.
int ReceiveData(SocketHandle socket, char* destination, int capacity);
// 0 when all bytes went out, -1 on failure or a blocked wait. 0 bytes: 0.
int SendData(SocketHandle socket, const char* data, std::size_t length);
// The next line (CR and LF dropped) in line, which holds kLineCapacity bytes:
// 0, or -1 when no complete line could be read ("GetLine Overflow" at 200).
int GetLine(char* line, SocketHandle socket, char* buffer, int bufferSize, int& readPosition, int& fillCount);
// Sends from the file's position to its end in blocks of blockSize: 0, or -1
// when a send failed. A read failure looks like the end of the file.
int SendFileContents(SocketHandle socket, FileHandle file, char* buffer, int blockSize);

// Bytes a client sent past the end of one request (it pipelines), kept
// outside the receive buffer, which an answer reuses to send a file, and put
// back before the next request is read.
class PipelinedBytes {
public:
    explicit PipelinedBytes(int capacity);
    // Moves buffer[readPosition, fillCount) here; both positions become 0.
    void Keep(const char* buffer, std::int32_t& readPosition, std::int32_t& fillCount);
    // Puts the kept bytes back at the start of buffer, for the line reader.
    void Restore(char* buffer, std::int32_t& readPosition, std::int32_t& fillCount);
    bool empty() const { return count_ == 0; }
    void Clear() { count_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    int capacity_;
    int count_ = 0;
};

// SendData for a header whose body follows at once: the header waits to
// leave with the body's first bytes. The body's send must follow.
int SendHeaderBeforeBody(SocketHandle socket, const char* data, std::size_t length);
// SendFileContents' bytes and results, copied by the kernel from the file to
// the socket where it can; expectedSize is the file's size when opened.
int SendFileBody(SocketHandle socket, FileHandle file, std::uint64_t expectedSize, char* buffer, int blockSize);

}  // namespace kelvo
