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

inline constexpr int kDefaultRequestHeadLimitMs = 40000;
// How long a request's line and header block may take from their first byte;
// tests shorten it.
int RequestHeadLimitMs();
void SetRequestHeadLimitMs(int milliseconds);

// What one line GetLine stores may hold: 199 characters and the NUL.
inline constexpr std::size_t kReceivedLineCapacity = 200;

// What the lines of one request head may still take. Every byte taken counts,
// carriage returns that are not stored too, and the time runs from the
// first byte that is there to take.
struct LineBudget {
    std::size_t bytesLeft = 0;
    std::uint64_t deadlineMs = 0;  // on the TickCountMs clock; 0 until the first byte
    int lineLength = 0;            // characters stored for the last line, NUL bytes included
};
// GetLine's and ReceiveDataBefore's result once the budget or the deadline ran out.
inline constexpr int kLineOverBudget = -2;

// Bytes received (1..capacity), or -1: closed, failed, or silent for one wait.
int ReceiveData(SocketHandle socket, char* destination, int capacity);
// ReceiveData that gives up with kLineOverBudget once the TickCountMs clock
// reaches deadlineMs (0: no deadline); a wait never runs past it.
int ReceiveDataBefore(SocketHandle socket, char* destination, int capacity, std::uint64_t deadlineMs);
// Sends as much as the socket takes without waiting: the count sent (less
// than length when it would block), or -1 when the send failed.
[[nodiscard]] long SendWhatSocketTakes(SocketHandle socket, const char* data, std::size_t length, bool moreFollows);
// 0 when all bytes went out, -1 on failure or a blocked wait. 0 bytes: 0.
[[nodiscard]] int SendData(SocketHandle socket, const char* data, std::size_t length);
// Cuts bytes into lines as they arrive, however they are split: a carriage
// return is dropped wherever it stands and only a line feed ends a line. A
// line that reaches kReceivedLineCapacity - 1 characters before its end is an
// overflow ("GetLine Overflow"); with a byte budget, every byte taken counts.
class LineSplitter {
public:
    enum Step {
        kLineComplete,    // Line() holds the line; the next Take starts a new one
        kLineNeedsBytes,  // every byte given was taken and the line goes on
        kLineOverflow,    // reported: no line can be read
        kLineBudgetSpent, // the budget ran out before the line's end
    };
    static constexpr std::size_t kNoBudget = static_cast<std::size_t>(-1);
    // budget: the bytes all lines together may take.
    explicit LineSplitter(std::size_t budget = kNoBudget) : bytesLeft_(budget) {}
    // Takes bytes of data up to the end of the current line; *taken says how many.
    Step Take(const char* data, std::size_t size, std::size_t* taken);
    // The last complete line, NUL-terminated: its text ends at its first NUL.
    // After an overflow, the kReceivedLineCapacity characters stored.
    const char* Line() const { return line_; }
    // Characters stored for the last complete line, NUL bytes included.
    int LineLength() const { return lineLength_; }
    std::size_t BytesLeft() const { return bytesLeft_; }
    // True once a byte has been taken.

private:
    char line_[kReceivedLineCapacity] = {};
    int stored_ = 0;
    int lineLength_ = 0;
    std::size_t bytesLeft_;
};

// The next line (CR and LF dropped) in line, which holds kReceivedLineCapacity bytes:
// 0, or -1 when no complete line could be read ("GetLine Overflow" at 200).
// With a budget, kLineOverBudget when it ran out before the line's end.
int GetLine(char* line, SocketHandle socket, char* buffer, int bufferSize, int& readPosition, int& fillCount,
            LineBudget* budget = nullptr);
// Sends from the file's position to its end in blocks of blockSize: 0, or -1
// when a send failed. A read failure looks like the end of the file.
int SendFileContents(SocketHandle socket, FileHandle file, char* buffer, int blockSize);

// SendData for a header whose body follows at once: the header waits to
// leave with the body's first bytes. The body's send must follow.
int SendHeaderBeforeBody(SocketHandle socket, const char* data, std::size_t length);
// Sends exactly length bytes from the file's position, copied by the kernel
// from the file to the socket where it can: 0 when they all went out, -1 when
// a send failed or the file ended first (it shrank meanwhile). Bytes the file
// gained meanwhile are never sent: they would begin the next answer.
int SendFileBody(SocketHandle socket, FileHandle file, std::uint64_t length, char* buffer, int blockSize);

}  // namespace kelvo
