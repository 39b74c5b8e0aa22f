#pragma once
// A client connection as the runtime holds it, and the table of them that
// the workers and the main thread share. A connection is either held by one
// thread (a worker serving it, or the main thread closing it) or waiting in
// the readiness set; its ticket tells which, and moving it from waiting to
// held is one compare-and-swap, so exactly one thread ever takes it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sockets.h"
#include "server/http/outbox.h"
#include "server/http/request.h"

namespace kelvo {

// What a connection is in the middle of, as its holder knows it.
enum class ConnectionPhase : std::uint8_t {
    kBetweenRequests,  // nothing of a request read: new, or kept alive
    kReadingHead,      // part of a request's line and headers read
    kReadingBody,      // the part of the body held in memory is still arriving
    kScriptBody,       // the rest of a body goes to a script's work file as it arrives
    kDroppingBody,     // the rest of a body nobody takes is read and dropped
    kSending,          // an answer waits for the client to take it
};

// Set by the main thread before it puts a waiting connection back: what
// the worker that takes it next is to do first.
enum ConnectionOrder : std::uint8_t {
    kNoOrder,
    kOrderTimedOut,  // a limit passed while it waited (the head's time, or the idle limit)
    kOrderEvicted,   // its bytes went past what waiting connections may hold in all
};

// A request's work, kept with its connection while the connection waits in
// the middle of it; between requests a connection holds none.
struct RequestWork {
    RequestInfo request;
    RequestReader reader;
    Outbox outbox;
    std::unique_ptr<ScriptBody> scriptBody;
    std::uint64_t headStartedMs = 0;  // the head's first byte, on the TickCountMs clock
    bool keepAlive = false;           // as decided once the head was read
    AnswerEnd end = kConnectionEnds;  // what the answer left of the connection
    // Bytes read past the current request (a client that pipelines): at
    // most one receive's worth, read before the next one.
    std::unique_ptr<char[]> ahead;
    std::size_t aheadStart = 0;
    std::size_t aheadCount = 0;

    // Memory the work holds beyond its record.
    std::size_t HeldBytes() const;
};

struct Connection {
    // Shared with the main thread.
    std::atomic<std::uint64_t> ticket{0};          // odd: waiting in the set; even: held, or free
    std::atomic<std::uint64_t> deadlineMs{0};      // while waiting: when the main thread is to act on it
    std::atomic<std::uint64_t> waitingSinceMs{0};  // while waiting: since when
    std::atomic<std::uint32_t> heldBytes{0};       // while waiting: what its work holds
    std::atomic<bool> closable{false};             // while waiting: nothing of a request held
    std::atomic<std::uint8_t> order{kNoOrder};

    // The holder's alone.
    SocketHandle socket = kInvalidSocket;
    Ipv4SocketAddress address{};
    std::uint32_t index = 0;
    bool inSet = false;  // the readiness set knows the socket
    // Taken by the main thread while it waited: its watch was never reported
    // and the set may still hold it, so a close forgets the socket first.
    bool watchOutstanding = false;
    ConnectionPhase phase = ConnectionPhase::kBetweenRequests;
    std::unique_ptr<RequestWork> work;
};

// Every connection record, in chunks that never move, so any thread may
// look at a record the key of a stale report names.
class ConnectionTable {
public:
    ConnectionTable();
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A free record, held by the caller; null when none is left.
    Connection* Allocate();
    // Gives back a held record whose socket is closed.
    void Free(Connection* connection);

    // The key of the held connection's next wait, which names that wait and
    // no other: watch the socket with it, then BeginWait.
    static std::uint64_t NextWaitKey(const Connection& connection);
    // Marks the held connection waiting: any thread may take it from here on.
    static void BeginWait(Connection& connection);
    // Takes the connection the key names if that wait is still on: null
    // when another thread took it first or the key is stale.
    Connection* Claim(std::uint64_t key);
    // The same, for a record and the ticket read from it.
    bool ClaimRecord(Connection& connection, std::uint64_t ticket);

    // Records that have been used so far (for the main thread's look).
    std::size_t Used() const { return used_.load(std::memory_order_acquire); }
    Connection* Record(std::size_t index) const;

private:
    static constexpr std::size_t kChunkBits = 10;
    static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
    static constexpr std::size_t kMaxChunks = 16384;  // 16 million connections

    std::unique_ptr<std::atomic<Connection*>[]> chunks_;
    std::atomic<std::size_t> used_{0};
    std::mutex lock_;
    std::vector<std::uint32_t> free_;
};

}  // namespace kelvo
