/*
 * Turns client addresses into host names through a small table of slots, running each look-up in a
 * detached thread so that a slow one holds a caller for a bounded time. Find first tries a copy of
 * the answers that it reads without a lock, then the slots under lock_, where it joins a look-up
 * already running for the address or starts one. It waits with lock_ released, and a caller that
 * gets the answer stores it in the slot and publishes it. Slots change only under lock_, and each
 * change that matters to readers is followed by Publish.
 */
#include "server/logs/host_name_cache.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

namespace kelvo {

// One look-up, shared by its thread and whoever waits for it.
struct HostNameCache::Lookup {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    HostNameText name;  // empty when none was found
    // The wait is measured from here for all callers: with a wait of 500 ms, one that joins 400 ms
    // after the start waits at most 100 ms.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

HostNameCache::HostNameCache(LookupFunction lookup, ClockFunction clock, std::uint64_t lifetimeMs,
                             std::uint64_t waitMs, int lookupsInFlight)
    : lookup_(lookup),
      clock_(clock),
      lifetimeMs_(lifetimeMs),
      waitMs_(waitMs),
      lookupsInFlight_(lookupsInFlight),
      running_(std::make_shared<std::atomic<int>>(0))
{
}

// The look-up's thread touches only the look-up and the counter it was
// given, so it may end after the cache is gone.
std::shared_ptr<HostNameCache::Lookup> HostNameCache::StartLookup(const Ipv4SocketAddress& address)
{
    // Find calls this holding lock_, so between this test and the increment other threads can only
    // lower the count, and the limit holds. Look-ups whose callers gave up still count until their
    // threads finish.
    if (running_->load() >= lookupsInFlight_) return nullptr;
    auto lookup = std::make_shared<Lookup>();
    running_->fetch_add(1);
    try {
        std::thread([lookup, address, function = lookup_, running = running_] {
            HostNameText name;
            if (function(address, name.buffer(), name.kCapacity) == 0)
                name.Sync();
            else
                name.Clear();
            {
                // Taken only after the function has returned, so a waiter's deadline is not held
                // up by a slow look-up.
                std::lock_guard<std::mutex> guard(lookup->lock);
                lookup->name = name;
                lookup->done = true;
            }
            lookup->answered.notify_all();
            running->fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread started, so nothing else would give this place back.
        running_->fetch_sub(1);
        return nullptr;
    }
    return lookup;
}

HostNameCache::Slot* HostNameCache::SlotFor(std::uint32_t address)
{
    // The address's own slot, else a free one, else the oldest answer.
    Slot* chosen = nullptr;
    for (Slot& slot : slots_) {
        if (slot.used && slot.address == address) return &slot;
        if (chosen == nullptr || (chosen->used && (!slot.used || slot.storedMs < chosen->storedMs)))
            chosen = &slot;
    }
    // An evicted slot may still have a look-up running. Its waiters hold their own pointer and get
    // the answer, but no slot keeps it.
    chosen->used = false;
    chosen->running.reset();
    return chosen;
}

// The caller holds lock_, so there is one writer at a time. The sequence goes from 4 to 5 during
// the write and to 6 after it; a reader that began at 4 drops its copy unless it finds 4 again.
void HostNameCache::Publish(const Slot& slot)
{
    const auto index = static_cast<std::size_t>(&slot - slots_);
    Published& published = published_[index];
    const std::uint32_t sequence = published.sequence.load(std::memory_order_relaxed);
    // Each store of the copy is a release, so a reader that sees any of it
    // sees the odd sequence before it (no fence: the thread sanitizer cannot
    // follow fences, and on x86 these are plain stores).
    published.sequence.store(sequence + 1, std::memory_order_relaxed);
    const bool answered = slot.used && !slot.running;
    published.answered.store(answered, std::memory_order_release);
    published.address.store(slot.address, std::memory_order_release);
    published.storedMs.store(slot.storedMs, std::memory_order_release);
    published.length.store(slot.name.size(), std::memory_order_release);
    for (std::size_t at = 0; at < slot.name.size(); at += sizeof(std::uintptr_t)) {
        std::uintptr_t word = 0;
        // The last word may be partial: with 8-byte words, a 13-character name is stored as 8 and
        // then 5 characters, the rest zero. The reader adds the terminator itself.
        std::memcpy(&word, slot.name.c_str() + at, std::min(sizeof word, slot.name.size() - at));
        published.words[at / sizeof word].store(word, std::memory_order_release);
    }
    published.sequence.store(sequence + 2, std::memory_order_release);
    // Only a hint for Find's scan: a stale value costs a trip through the lock, since
    // ReadPublished checks the address again.
    answeredAddresses_[index].store(answered ? slot.address : 0, std::memory_order_relaxed);
}

bool HostNameCache::ReadPublished(std::size_t index, std::uint32_t address, std::uint64_t now,
                                  HostNameText& name) const
{
    const Published& published = published_[index];
    const std::uint32_t sequence = published.sequence.load(std::memory_order_acquire);
    if (sequence % 2 != 0) return false;
    // Acquire loads keep the second look at the sequence after the copy; the
    // copy is used only when no write began or ended around it.
    const bool answered = published.answered.load(std::memory_order_acquire);
    const std::uint32_t stored = published.address.load(std::memory_order_acquire);
    const std::uint64_t storedMs = published.storedMs.load(std::memory_order_acquire);
    // The length is used before the sequence is checked again, so it is capped to fit the buffer
    // first.
    const std::size_t length = std::min(published.length.load(std::memory_order_acquire), HostNameText::kMaxLength);
    char* text = name.buffer();
    for (std::size_t at = 0; at < length; at += sizeof(std::uintptr_t)) {
        const std::uintptr_t word = published.words[at / sizeof word].load(std::memory_order_acquire);
        std::memcpy(text + at, &word, std::min(sizeof word, length - at));
    }
    if (published.sequence.load(std::memory_order_relaxed) != sequence) return false;
    // If the answer was stored after now was read, the unsigned difference wraps to a huge value
    // and counts as expired, which sends the caller to the locked path.
    if (!answered || stored != address || now - storedMs >= lifetimeMs_) return false;
    text[length] = '\0';
    name.Sync();
    return true;
}

void HostNameCache::Find(const Ipv4SocketAddress& address, HostNameText& name)
{
    for (std::size_t i = 0; i < std::size(answeredAddresses_); ++i) {
        if (answeredAddresses_[i].load(std::memory_order_relaxed) != address.address) continue;
        if (ReadPublished(i, address.address, clock_(), name)) return;
        break;
    }

    std::shared_ptr<Lookup> lookup;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::uint64_t now = clock_();
        Slot* slot = SlotFor(address.address);
        // An empty name is an answer too, so an address without a name is not looked up again
        // until the lifetime ends.
        if (slot->used && !slot->running && now - slot->storedMs < lifetimeMs_) {
            name = slot->name;
            return;
        }
        if (!slot->used || !slot->running) {
            slot->running = StartLookup(address);
            if (!slot->running) {
                // SlotFor may have just emptied this slot of another address, whose published
                // answer must be withdrawn.
                Publish(*slot);
                name.Clear();
                return;
            }
            slot->used = true;
            slot->address = address.address;
            // While the look-up runs this is its start time, by which SlotFor judges the slot's
            // age.
            slot->storedMs = now;
            slot->name.Clear();
            Publish(*slot);
        }
        lookup = slot->running;
    }

    bool done = false;
    {
        std::unique_lock<std::mutex> guard(lookup->lock);
        // Once the deadline has passed this returns at once with the current state of done, so a
        // later caller can still collect an answer that came too late for the first.
        done = lookup->answered.wait_until(guard, lookup->started + std::chrono::milliseconds(waitMs_),
                                           [&] { return lookup->done; });
        if (done) name = lookup->name;
    }
    if (!done) {
        name.Clear();
        return;
    }
    // The answer is kept from when it was taken in.
    std::lock_guard<std::mutex> guard(lock_);
    for (Slot& slot : slots_) {
        // Comparing the look-up rather than the address lets only the first waiter store the
        // answer, and skips a slot that was cleared or reused meanwhile.
        if (!slot.used || slot.running != lookup) continue;
        slot.running.reset();
        slot.storedMs = clock_();
        slot.name = name;
        Publish(slot);
    }
}

void HostNameCache::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (Slot& slot : slots_) {
        slot.used = false;
        // Look-ups under way run on and still answer their waiters, but with the pointer gone
        // their results are not stored.
        slot.running.reset();
        Publish(slot);
    }
}

}  // namespace kelvo
