#include "server/logs/thread_counts.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/threads.h"
#include "platform/time.h"

namespace kelvo {

namespace {

std::size_t HashOf(std::string_view section, std::string_view key)
{
    const std::hash<std::string_view> hash;
    std::size_t value = hash(section);
    return value ^ (hash(key) + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (value << 6) + (value >> 2));
}

}  // namespace

void CountTally::Add(std::string_view section, std::string_view key, std::size_t capacity, std::int32_t amount,
                     const char* date, std::uint64_t stamp)
{
    const std::size_t hash = HashOf(section, key);
    if ((used_ + 1) * 2 > index_.size()) Grow();
    const std::size_t slot = SlotOf(section, key, hash);
    if (index_[slot] != 0) {
        TallyEntry& entry = entries_[index_[slot] - 1];
        entry.amount = AddWrapping(entry.amount, amount);
        if (date != nullptr) entry.date.assign(date);
        entry.lastStamp = stamp;
        return;
    }
    if (used_ == entries_.size()) {
        entries_.emplace_back();
        hashes_.push_back(0);
    }
    TallyEntry& entry = entries_[used_];
    entry.section.assign(section);
    entry.key.assign(key);
    entry.capacity = capacity;
    entry.amount = amount;
    entry.dated = date != nullptr;
    entry.date.assign(date != nullptr ? date : "");
    entry.firstStamp = stamp;
    entry.lastStamp = stamp;
    hashes_[used_] = hash;
    index_[slot] = static_cast<std::uint32_t>(++used_);
}

void CountTally::Clear()
{
    used_ = 0;
    std::fill(index_.begin(), index_.end(), 0u);
}

std::size_t CountTally::SlotOf(std::string_view section, std::string_view key, std::size_t hash) const
{
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (index_[i] == 0) return i;
        const std::size_t found = index_[i] - 1;
        if (hashes_[found] == hash && entries_[found].section == section && entries_[found].key == key) return i;
    }
}

void CountTally::Grow()
{
    index_.assign(std::max<std::size_t>(16, index_.size() * 2), 0u);
    for (std::size_t i = 0; i < used_; ++i)
        index_[SlotOf(entries_[i].section, entries_[i].key, hashes_[i])] = static_cast<std::uint32_t>(i + 1);
}

// A counting thread's tallies: two per log, one it counts into, one the
// writer has taken. Only the writer switches which is which.
struct CountSlot {
    std::atomic<bool> counting{false};
    std::atomic<int> active[kCountedLogCount] = {};
    CountTally tallies[kCountedLogCount][2];
    std::atomic<bool> ended{false};  // the thread is gone: freed once taken
};

namespace {

struct SlotRegistry {
    std::mutex lock;  // the list; taken at a thread's first count and by the writer
    std::vector<CountSlot*> slots;
    std::mutex takeLock;  // one take at a time, of either log
};

// Never destroyed: a thread may still count while the process exits.
SlotRegistry& Registry()
{
    static auto* registry = new SlotRegistry;
    return *registry;
}

// The calling thread's slot, given up when the thread ends.
struct SlotOwner {
    CountSlot* slot = nullptr;
    ~SlotOwner()
    {
        if (slot != nullptr) slot->ended.store(true, std::memory_order_release);
    }
};

CountSlot* OwnSlot()
{
    SlotOwner& ownSlot = ThreadOwned<SlotOwner>();
    if (ownSlot.slot != nullptr) return ownSlot.slot;
    auto* slot = new CountSlot;
    {
        std::lock_guard<std::mutex> guard(Registry().lock);
        Registry().slots.push_back(slot);
    }
    ownSlot.slot = slot;
    return slot;
}

// Takes the tally the slot's thread counts into: from now on it counts into
// the other, and once it is out of any count begun before the switch, the
// taken one is the writer's alone.
CountTally* TakeTally(CountSlot& slot, CountedLogIndex log)
{
    const int taken = slot.active[log].load(std::memory_order_relaxed);
    // Against the thread's "counting" then "active": either the thread sees
    // the switch, or this sees it counting and waits.
    slot.active[log].store(1 - taken, std::memory_order_seq_cst);
    while (slot.counting.load(std::memory_order_seq_cst)) std::this_thread::yield();
    return &slot.tallies[log][taken];
}

bool HoldsCounts(const CountSlot& slot)
{
    for (const auto& halves : slot.tallies)
        for (const CountTally& tally : halves)
            if (tally.size() != 0) return true;
    return false;
}

// With the take lock held: slots of ended threads with nothing left to take.
void ForgetEndedThreads()
{
    std::lock_guard<std::mutex> guard(Registry().lock);
    auto& slots = Registry().slots;
    auto gone = std::remove_if(slots.begin(), slots.end(), [](CountSlot* slot) {
        if (!slot->ended.load(std::memory_order_acquire) || HoldsCounts(*slot)) return false;
        delete slot;
        return true;
    });
    slots.erase(gone, slots.end());
}

}  // namespace

ThreadCounting::ThreadCounting() : slot_(OwnSlot()), stamp_(TickCountNs())
{
    slot_->counting.store(true, std::memory_order_seq_cst);
}

ThreadCounting::~ThreadCounting()
{
    slot_->counting.store(false, std::memory_order_release);
}

void ThreadCounting::Add(CountedLogIndex log, std::string_view section, std::string_view key, std::size_t capacity,
                         std::int32_t amount, const char* date)
{
    const int active = slot_->active[log].load(std::memory_order_seq_cst);
    slot_->tallies[log][active].Add(section, key, capacity, amount, date, stamp_);
}

void TakeThreadCounts(CountedLogIndex log, const std::function<void(const TakenCounts&)>& apply)
{
    std::lock_guard<std::mutex> taking(Registry().takeLock);
    std::vector<CountSlot*> slots;
    {
        std::lock_guard<std::mutex> guard(Registry().lock);
        slots = Registry().slots;
    }
    std::vector<CountTally*> taken;
    TakenCounts counts;
    for (CountSlot* slot : slots) {
        CountTally* tally = TakeTally(*slot, log);
        taken.push_back(tally);
        for (std::size_t i = 0; i < tally->size(); ++i) counts.push_back(&(*tally)[i]);
    }
    // Each thread's entries are in the order it counted them; the stable
    // sort keeps that order among equal stamps.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const TallyEntry* a, const TallyEntry* b) { return a->firstStamp < b->firstStamp; });
    apply(counts);
    for (CountTally* tally : taken) tally->Clear();
    ForgetEndedThreads();
}

void DiscardThreadCounts()
{
    // Twice: the tallies counted into, then those counted into meanwhile.
    for (int log = 0; log < kCountedLogCount; ++log)
        for (int half = 0; half < 2; ++half) TakeThreadCounts(static_cast<CountedLogIndex>(log), [](const TakenCounts&) {});
}

}  // namespace kelvo
