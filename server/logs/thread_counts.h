#pragma once
// The count and reference logs' increments, kept by each counting thread in
// tallies of its own: a thread adds to them without any lock another thread
// takes, and the log writer takes them over once an interval, while the
// thread goes on counting into a second set.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Counts wrap as signed 32-bit numbers do.
inline std::int32_t AddWrapping(std::int32_t count, std::int32_t amount)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(amount));
}

// A key's increments since its tally was last taken.
struct TallyEntry {
    std::string section;
    std::string key;
    std::size_t capacity = 0;  // of the reader that reads the count
    std::int32_t amount = 0;
    bool dated = false;
    std::string date;  // of the latest increment
    // When the key was first and last counted (TickCountNs), so tallies of
    // several threads can be put back in the order the counts were made.
    std::uint64_t firstStamp = 0;
    std::uint64_t lastStamp = 0;
};

// One entry per key (the exact bytes of section and key), found by hash, in
// the order the keys were first counted. Emptying keeps the memory, so the
// same keys counted again cost no allocation.
class CountTally {
public:
    void Add(std::string_view section, std::string_view key, std::size_t capacity, std::int32_t amount,
             const char* date, std::uint64_t stamp);
    void Clear();
    [[nodiscard]] std::size_t size() const { return used_; }
    [[nodiscard]] const TallyEntry& operator[](std::size_t i) const { return entries_[i]; }

private:
    [[nodiscard]] std::size_t SlotOf(std::string_view section, std::string_view key, std::size_t hash) const;
    void Grow();

    std::vector<TallyEntry> entries_;  // the first used_ are in use
    std::vector<std::size_t> hashes_;
    std::vector<std::uint32_t> index_;  // open addressing: entry + 1, 0 free
    std::size_t used_ = 0;
};

// The counted logs, each with a tally per thread.
enum CountedLogIndex { kCountLogIndex = 0, kReferenceLogIndex = 1, kCountedLogCount = 2 };

struct CountSlot;

// The calling thread's tallies, for the span of one count: the thread's slot
// is registered with the writer on its first count, and marked busy while
// the count lasts, so the writer never takes a tally halfway through a count.
class ThreadCounting {
public:
    ThreadCounting();
    ~ThreadCounting();
    ThreadCounting(const ThreadCounting&) = delete;
    ThreadCounting& operator=(const ThreadCounting&) = delete;

    void Add(CountedLogIndex log, std::string_view section, std::string_view key, std::size_t capacity,
             std::int32_t amount, const char* date);

private:
    CountSlot* slot_;
    std::uint64_t stamp_;
};

using TakenCounts = std::vector<const TallyEntry*>;

// Takes every thread's increments to log since the last take: apply sees
// them in the order they were first counted (each thread's own in the order
// it made them), and they are gone once it returns. Waits for a thread only
// while it is inside a count.
void TakeThreadCounts(CountedLogIndex log, const std::function<void(const TakenCounts&)>& apply);
// Forgets every increment not taken yet.
void DiscardThreadCounts();

}  // namespace kelvo
