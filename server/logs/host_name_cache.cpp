#include "server/logs/host_name_cache.h"

namespace kelvo {

HostNameCache::HostNameCache(LookupFunction lookup, ClockFunction clock, std::uint64_t lifetimeMs)
    : lookup_(lookup), clock_(clock), lifetimeMs_(lifetimeMs)
{
}

void HostNameCache::Find(const Ipv4SocketAddress& address, HostNameText& name)
{
    std::uint64_t now = clock_();
    if (FindFresh(address.address, now, name)) return;
    // The look-up runs outside the lock: a slow resolver must not hold up
    // the workers that log other clients.
    name.Clear();
    if (lookup_(address, name.buffer(), name.kCapacity) == 0)
        name.Sync();
    else
        name.Clear();
    Store(address.address, now, name);
}

void HostNameCache::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (Slot& slot : slots_) slot.used = false;
}

bool HostNameCache::FindFresh(std::uint32_t address, std::uint64_t now, HostNameText& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const Slot& slot : slots_) {
        if (!slot.used || slot.address != address) continue;
        if (now - slot.storedMs >= lifetimeMs_) return false;
        name = slot.name;
        return true;
    }
    return false;
}

void HostNameCache::Store(std::uint32_t address, std::uint64_t now, const HostNameText& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The address's own slot, else a free one, else the oldest answer.
    Slot* chosen = nullptr;
    for (Slot& slot : slots_) {
        if (slot.used && slot.address == address) {
            chosen = &slot;
            break;
        }
        if (chosen == nullptr || (chosen->used && (!slot.used || slot.storedMs < chosen->storedMs)))
            chosen = &slot;
    }
    chosen->used = true;
    chosen->address = address;
    chosen->storedMs = now;
    chosen->name = name;
}

}  // namespace kelvo
