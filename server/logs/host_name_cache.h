#pragma once
// Reverse look-ups of client addresses, remembered for a short time, so a
// client that sends many requests costs one look-up a lifetime rather than
// one a request. Within the lifetime a name can be stale; nothing else changes.
//
// A look-up runs on a thread of its own. The worker that asked waits for it
// at most waitMs from the look-up's start, then logs the address; the answer,
// when it comes, is used from then on. Nothing ever waits for a look-up to
// end: a resolver that never answers holds neither the workers nor shutdown.
//
// A name already known is read without any lock: workers asking at once
// never wait for one another. Only look-ups and the answers they bring are
// written under the cache's lock.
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
    static constexpr std::size_t kNameWords = (kHostNameCapacity + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t);
    // A slot as readers without the lock see it: written under the lock
    // between two steps of its sequence, read between two looks at it, so a
    // read that overlapped a write is told and taken the locked way.
    struct Published {
        std::atomic<std::uint32_t> sequence{0};  // odd while it is written
        std::atomic<bool> answered{false};
        std::atomic<std::uint32_t> address{0};
        std::atomic<std::uint64_t> storedMs{0};
        std::atomic<std::size_t> length{0};
        std::atomic<std::uintptr_t> words[kNameWords] = {};
    };
    Slot* SlotFor(std::uint32_t address);
    std::shared_ptr<Lookup> StartLookup(const Ipv4SocketAddress& address);
    // With the lock held, after the slot changed.
    void Publish(const Slot& slot);
    bool ReadPublished(std::size_t index, std::uint32_t address, std::uint64_t now, HostNameText& name) const;

    LookupFunction lookup_;
    ClockFunction clock_;
    std::uint64_t lifetimeMs_;
    std::uint64_t waitMs_;
    int lookupsInFlight_;
    // Shared with the look-up threads, which may outlive the cache.
    std::shared_ptr<std::atomic<int>> running_;
    std::mutex lock_;
    Slot slots_[kSlotCount];
    Published published_[kSlotCount];
    // Each slot's answered address, so a reader finds its slot in a few
    // cache lines.
    std::atomic<std::uint32_t> answeredAddresses_[kSlotCount] = {};
};

}  // namespace kelvo
