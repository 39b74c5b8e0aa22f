#pragma once
// Reverse look-ups of client addresses, remembered for a short time, so a
// client that sends many requests costs one look-up a lifetime rather than
// one a request. Within the lifetime a name can be stale; nothing else changes.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/sockets.h"
#include "platform/text.h"
#include "platform/time.h"

namespace kelvo {

inline constexpr std::uint64_t kHostNameLifetimeMs = 60000;
inline constexpr std::size_t kHostNameCapacity = 1025;  // NI_MAXHOST
using HostNameText = FixedText<kHostNameCapacity>;

class HostNameCache {
public:
    using LookupFunction = int (*)(const Ipv4SocketAddress& address, char* name, std::size_t capacity);
    using ClockFunction = std::uint64_t (*)();
    static constexpr int kSlotCount = 64;

    explicit HostNameCache(LookupFunction lookup = ReverseLookup, ClockFunction clock = TickCountMs,
                           std::uint64_t lifetimeMs = kHostNameLifetimeMs);
    HostNameCache(const HostNameCache&) = delete;
    HostNameCache& operator=(const HostNameCache&) = delete;

    // The address's host name, empty when the look-up found none. An answer,
    // found or not, is reused until it is lifetimeMs old.
    void Find(const Ipv4SocketAddress& address, HostNameText& name);
    // Forgets every answer.
    void Clear();

private:
    struct Slot {
        bool used = false;
        std::uint32_t address = 0;
        std::uint64_t storedMs = 0;
        HostNameText name;
    };
    bool FindFresh(std::uint32_t address, std::uint64_t now, HostNameText& name);
    void Store(std::uint32_t address, std::uint64_t now, const HostNameText& name);

    LookupFunction lookup_;
    ClockFunction clock_;
    std::uint64_t lifetimeMs_;
    std::mutex lock_;
    Slot slots_[kSlotCount];
};

}  // namespace kelvo
