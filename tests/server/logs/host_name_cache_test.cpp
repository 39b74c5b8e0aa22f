#include "server/logs/host_name_cache.h"

#include <gtest/gtest.h>


#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

// The resolver and the clock the cache sees: what each address is named now,
// how often it was asked, and the time.
std::map<std::string, std::string> namesNow;
std::map<std::string, int> lookups;
std::uint64_t nowMs = 0;

std::string Dotted(const Ipv4SocketAddress& address)
{
    char text[16];
    FormatIpv4Address(address, text);
    return text;
}

int FakeLookup(const Ipv4SocketAddress& address, char* name, std::size_t capacity)
{
    std::string dotted = Dotted(address);
    ++lookups[dotted];
    auto found = namesNow.find(dotted);
    if (found == namesNow.end() || found->second.size() >= capacity) return -1;
    std::memcpy(name, found->second.c_str(), found->second.size() + 1);
    return 0;
}

std::uint64_t FakeClock()
{
    return nowMs;
}

Ipv4SocketAddress AddressOf(const std::string& dotted, std::uint16_t port = 40000)
{
    return test::MakeIpv4Address(dotted, port);
}

class HostNameCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        namesNow = {{"10.0.0.1", "one.example"}, {"10.0.0.2", "two.example"}};
        lookups.clear();
        nowMs = 1000000;
    }
    std::string Find(const std::string& dotted, std::uint16_t port = 40000)
    {
        HostNameText name;
        cache.Find(AddressOf(dotted, port), name);
        return std::string(name.view());
    }
    static constexpr std::uint64_t kLifetimeMs = 5000;
    // Long enough that a look-up of the fake resolver always answers in time.
    static constexpr std::uint64_t kGenerousWaitMs = 30000;
    HostNameCache cache{FakeLookup, FakeClock, kLifetimeMs, kGenerousWaitMs};
};

TEST_F(HostNameCacheTest, AnAnswerIsReusedForItsLifetimeOnly)
{
    EXPECT_EQ(Find("10.0.0.1"), "one.example");
    namesNow["10.0.0.1"] = "renamed.example";
    nowMs += kLifetimeMs - 1;
    EXPECT_EQ(Find("10.0.0.1", 40001), "one.example");  // the port does not matter
    EXPECT_EQ(lookups["10.0.0.1"], 1);
    nowMs += 1;
    EXPECT_EQ(Find("10.0.0.1"), "renamed.example");
    EXPECT_EQ(lookups["10.0.0.1"], 2);
}

TEST_F(HostNameCacheTest, AnAddressWithoutANameIsAskedAgainOnlyAfterTheLifetime)
{
    EXPECT_EQ(Find("10.0.0.9"), "");
    namesNow["10.0.0.9"] = "late.example";
    EXPECT_EQ(Find("10.0.0.9"), "");
    EXPECT_EQ(lookups["10.0.0.9"], 1);
    nowMs += kLifetimeMs;
    EXPECT_EQ(Find("10.0.0.9"), "late.example");
}

TEST_F(HostNameCacheTest, EveryAddressGetsItsOwnNameBeyondTheSlots)
{
    const int addresses = HostNameCache::kSlotCount * 2 + 3;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < addresses; ++i) {
            std::string dotted = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            namesNow[dotted] = "host" + std::to_string(i) + ".example";
            SCOPED_TRACE(dotted);
            EXPECT_EQ(Find(dotted), "host" + std::to_string(i) + ".example");
            nowMs += 1;
        }
    }
    // A newcomer after many others is still looked up once and then reused.
    EXPECT_EQ(Find("10.0.0.1"), "one.example");
    EXPECT_EQ(Find("10.0.0.2"), "two.example");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Find("10.0.0.1"), "one.example");
    EXPECT_EQ(lookups["10.0.0.1"], 1);
}

TEST_F(HostNameCacheTest, ClearForgetsEveryAnswer)
{
    EXPECT_EQ(Find("10.0.0.2"), "two.example");
    namesNow["10.0.0.2"] = "new.example";
    cache.Clear();
    EXPECT_EQ(Find("10.0.0.2"), "new.example");
}

// A resolver that does not answer until the test lets it.
std::mutex resolverLock;
std::condition_variable resolverReleased;
bool resolverAnswers = false;
int resolverCalls = 0;

int StuckLookup(const Ipv4SocketAddress&, char* name, std::size_t capacity)
{
    std::unique_lock<std::mutex> guard(resolverLock);
    ++resolverCalls;
    resolverReleased.wait(guard, [] { return resolverAnswers; });
    std::strncpy(name, "slow.example", capacity);
    return 0;
}

void ReleaseResolver(bool answers)
{
    {
        std::lock_guard<std::mutex> guard(resolverLock);
        resolverAnswers = answers;
    }
    resolverReleased.notify_all();
}

TEST(HostNameCacheSlowResolver, HoldsAWorkerNoLongerThanTheWaitAndNeverTheCacheOwner)
{
    ReleaseResolver(false);
    constexpr std::uint64_t kWaitMs = 50;
    {
        HostNameCache cache(StuckLookup, FakeClock, 5000, kWaitMs);
        HostNameText name;
        // The address is logged while the look-up runs on, and a second
        // request does not wait for it again.
        cache.Find(AddressOf("10.0.0.7"), name);
        EXPECT_EQ(name.view(), "");
        cache.Find(AddressOf("10.0.0.7"), name);
        EXPECT_EQ(name.view(), "");
        // Once it answers, the name is used.
        ReleaseResolver(true);
        EXPECT_TRUE(test::WaitUntil([&] {
            cache.Find(AddressOf("10.0.0.7"), name);
            return name.view() == "slow.example";
        }));
        ReleaseResolver(false);
        // Forgetting and destroying the cache never wait for a stuck look-up.
        cache.Find(AddressOf("10.0.0.8"), name);
        cache.Clear();
        cache.Find(AddressOf("10.0.0.9"), name);
    }
    ReleaseResolver(true);  // the look-ups end after their cache is gone
}

TEST(HostNameCacheSlowResolver, LookupsRunningAtOnceAreBounded)
{
    ReleaseResolver(false);
    resolverCalls = 0;
    HostNameCache cache(StuckLookup, FakeClock, 5000, 0, 2);
    HostNameText name;
    for (int i = 1; i <= 5; ++i) cache.Find(AddressOf("10.0.1." + std::to_string(i)), name);
    auto calls = [] {
        std::lock_guard<std::mutex> guard(resolverLock);
        return resolverCalls;
    };
    EXPECT_TRUE(test::WaitUntil([&] { return calls() == 2; }));
    cache.Find(AddressOf("10.0.1.6"), name);
    EXPECT_EQ(calls(), 2);
    ReleaseResolver(true);
    // The first two were asked; the others are asked again when they come back.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(test::WaitUntil([&] {
            cache.Find(AddressOf("10.0.1." + std::to_string(i)), name);
            return name.view() == "slow.example";
        })) << i;
    }
}

}  // namespace
}  // namespace kelvo
