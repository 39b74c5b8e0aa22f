#pragma once
// Reverse look-ups of client addresses, remembered for a short time, so a
// client that sends many requests costs one look-up a lifetime rather than
// one a request. Within the lifetime a name can be stale; nothing else changes.
//
// A look-up runs on a thread of its own. The worker that asked waits for it
// at most waitMs from the look-up's start, then logs the address; the answer,
// when it comes, is used from then on. Nothing ever waits for a look-up to
// end: a resolver that never answers holds neither the workers nor shutdown.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/sockets.h"
#include "platform/text.h"
#include "platform/time.h"

namespace kelvo {

inline constexpr std::uint64_t kHostNameLifetimeMs = 60000;
inline constexpr std::uint64_t kHostNameWaitMs = 1000;
// Look-ups running at once; a client beyond them is logged by address.
inline constexpr int kHostNameLookupsInFlight = 16;
inline constexpr std::size_t kHostNameCapacity = 1025;  // NI_MAXHOST
using HostNameText = FixedText<kHostNameCapacity>;

class HostNameCache {
public:
    using LookupFunction = int (*)(const Ipv4SocketAddress& address, char* name, std::size_t capacity);
    using ClockFunction = std::uint64_t (*)();
    static constexpr int kSlotCount = 64;

    explicit HostNameCache(LookupFunction lookup = ReverseLookup, ClockFunction clock = TickCountMs,
                           std::uint64_t lifetimeMs = kHostNameLifetimeMs, std::uint64_t waitMs = kHostNameWaitMs,
                           int lookupsInFlight = kHostNameLookupsInFlight);
    HostNameCache(const HostNameCache&) = delete;
    HostNameCache& operator=(const HostNameCache&) = delete;

    // The address's host name, empty when the look-up found none or did not
    // answer in time. An answer, found or not, is reused until it is
    // lifetimeMs old.
    void Find(const Ipv4SocketAddress& address, HostNameText& name);
    // Forgets every answer, and the look-ups still running.
    void Clear();

    struct Lookup;

private:
    struct Slot {
        bool used = false;
        std::uint32_t address = 0;
        std::uint64_t storedMs = 0;
        HostNameText name;
        std::shared_ptr<Lookup> running;  // set while the look-up has not been taken in
    };
    Slot* SlotFor(std::uint32_t address);
    std::shared_ptr<Lookup> StartLookup(const Ipv4SocketAddress& address);

    LookupFunction lookup_;
    ClockFunction clock_;
    std::uint64_t lifetimeMs_;
    std::uint64_t waitMs_;
    int lookupsInFlight_;
    // Shared with the look-up threads, which may outlive the cache.
    std::shared_ptr<std::atomic<int>> running_;
    std::mutex lock_;
    Slot slots_[kSlotCount];
};

}  // namespace kelvo
