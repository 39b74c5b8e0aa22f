#include "server/runtime/connection.h"

#include <thread>

namespace kelvo {

namespace {

// A key holds the record's index in its low bits and the ticket of the wait
// above them.
constexpr unsigned kIndexBits = 24;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;

std::uint64_t KeyOf(std::uint32_t index, std::uint64_t ticket)
{
    return (ticket << kIndexBits) | index;
}

}  // namespace

std::size_t RequestWork::HeldBytes() const
{
    return sizeof(RequestWork) + request.body.capacity() + outbox.HeldBytes() + (ahead ? aheadCount : 0);
}

ConnectionTable::ConnectionTable() : chunks_(new std::atomic<Connection*>[kMaxChunks])
{
    for (std::size_t i = 0; i < kMaxChunks; ++i) chunks_[i].store(nullptr, std::memory_order_relaxed);
}

ConnectionTable::~ConnectionTable()
{
    for (std::size_t i = 0; i < kMaxChunks; ++i) delete[] chunks_[i].load(std::memory_order_relaxed);
}

Connection* ConnectionTable::Record(std::size_t index) const
{
    Connection* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index & (kChunkSize - 1)];
}

Connection* ConnectionTable::Allocate()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (free_.empty()) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        if (used >= kMaxChunks * kChunkSize || used > kIndexMask) return nullptr;
        if ((used & (kChunkSize - 1)) == 0) {
            auto* chunk = new (std::nothrow) Connection[kChunkSize];
            if (chunk == nullptr) return nullptr;
            for (std::size_t i = 0; i < kChunkSize; ++i) chunk[i].index = static_cast<std::uint32_t>(used + i);
            chunks_[used >> kChunkBits].store(chunk, std::memory_order_release);
        }
        used_.store(used + 1, std::memory_order_release);
        return Record(used);
    }
    std::uint32_t index = free_.back();
    free_.pop_back();
    return Record(index);
}

void ConnectionTable::Free(Connection* connection)
{
    connection->socket = kInvalidSocket;
    connection->inSet = false;
    connection->watchOutstanding = false;
    connection->phase = ConnectionPhase::kBetweenRequests;
    connection->work.reset();
    connection->order.store(kNoOrder, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(connection->index);
}

std::uint64_t ConnectionTable::NextWaitKey(const Connection& connection)
{
    // Held, the ticket is even; the wait's own is the odd one after it. A
    // report of a wait that ended long ago names an older one.
    return KeyOf(connection.index, connection.ticket.load(std::memory_order_relaxed) + 1);
}

void ConnectionTable::BeginWait(Connection& connection)
{
    connection.ticket.store(connection.ticket.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool ConnectionTable::ClaimRecord(Connection& connection, std::uint64_t ticket)
{
    if ((ticket & 1) == 0) return false;
    return connection.ticket.compare_exchange_strong(ticket, ticket + 1, std::memory_order_acq_rel);
}

Connection* ConnectionTable::Claim(std::uint64_t key)
{
    std::size_t index = static_cast<std::size_t>(key & kIndexMask);
    if (index >= Used()) return nullptr;
    Connection* connection = Record(index);
    if (connection == nullptr) return nullptr;
    std::uint64_t ticket = key >> kIndexBits;
    // The system may report a wait a moment before its holder has marked it
    // begun: the holder marks it right after, without waiting on anything.
    for (int tries = 0; connection->ticket.load(std::memory_order_acquire) == ticket - 1; ++tries)
        if (tries > 64) std::this_thread::yield();
    return ClaimRecord(*connection, ticket) ? connection : nullptr;
}

}  // namespace kelvo
