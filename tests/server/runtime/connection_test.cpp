#include "server/runtime/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// One wait of a connection, begun as a worker begins it: the key first,
// then the mark.
std::uint64_t BeginWaitOf(Connection& connection)
{
    std::uint64_t key = ConnectionTable::NextWaitKey(connection);
    ConnectionTable::BeginWait(connection);
    return key;
}

TEST(ConnectionTable, AKeyNamesOneWaitAndIsTakenOnce)
{
    ConnectionTable table;
    Connection* connection = table.Allocate();
    ASSERT_NE(connection, nullptr);
    const std::uint64_t first = BeginWaitOf(*connection);
    EXPECT_EQ(table.Claim(first), connection);
    // Taken already: a second report of the same wait is stale.
    EXPECT_EQ(table.Claim(first), nullptr);
    const std::uint64_t second = BeginWaitOf(*connection);
    EXPECT_NE(second, first);
    EXPECT_EQ(table.Claim(first), nullptr);
    EXPECT_EQ(table.Claim(second), connection);

    // A record given back and handed out again is another connection's:
    // no key of the first one reaches it.
    table.Free(connection);
    Connection* reused = table.Allocate();
    ASSERT_EQ(reused, connection);
    const std::uint64_t third = BeginWaitOf(*reused);
    EXPECT_EQ(table.Claim(first), nullptr);
    EXPECT_EQ(table.Claim(second), nullptr);
    EXPECT_EQ(table.Claim(third), reused);
    // A key of a record never handed out names nothing.
    EXPECT_EQ(table.Claim(third + 5), nullptr);
}

// The system may report a wait before its holder has marked it begun: the
// report is taken once the mark follows, not lost.
TEST(ConnectionTable, AReportThatComesBeforeTheMarkWaitsForIt)
{
    ConnectionTable table;
    Connection* connection = table.Allocate();
    ASSERT_NE(connection, nullptr);
    const std::uint64_t key = ConnectionTable::NextWaitKey(*connection);
    std::atomic<Connection*> claimed{nullptr};
    std::thread reported([&] { claimed = table.Claim(key); });
    // A head start for the report, not a wait for anything: the mark comes late.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ConnectionTable::BeginWait(*connection);
    reported.join();
    EXPECT_EQ(claimed.load(), connection);
}

// Workers and the main thread race for the same waits: each wait goes to
// exactly one of them.
TEST(ConnectionTable, EachWaitGoesToExactlyOneOfManyClaimers)
{
    ConnectionTable table;
    constexpr int kConnections = 64;
    constexpr int kWaits = 300;
    constexpr int kClaimers = 6;
    std::vector<Connection*> connections;
    for (int i = 0; i < kConnections; ++i) connections.push_back(table.Allocate());
    for (int round = 0; round < kWaits; ++round) {
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> tickets;
        for (Connection* connection : connections) {
            keys.push_back(BeginWaitOf(*connection));
            tickets.push_back(connection->ticket.load());
        }
        std::atomic<int> taken{0};
        std::vector<std::thread> claimers;
        for (int c = 0; c < kClaimers; ++c) {
            claimers.emplace_back([&, c] {
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    // Half claim by key, as workers do; half by record, as the main thread does.
                    bool got = c % 2 == 0 ? table.Claim(keys[i]) != nullptr
                                          : table.ClaimRecord(*connections[i], tickets[i]);
                    if (got) taken.fetch_add(1);
                }
            });
        }
        for (auto& claimer : claimers) claimer.join();
        ASSERT_EQ(taken.load(), kConnections) << round;
    }
}

}  // namespace
}  // namespace kelvo
