/*
 * Checks password hashing from both ends: the text HashPassword produces and what
 * VerifyPasswordHash accepts against it. The Hash helper makes real hashes for the tests of format
 * and matching, while fixed strings stand for input that is no acceptable hash. The last test
 * watches the output buffer for stray writes.
 */
#include "platform/password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kelvo {
namespace {

std::string Hash(std::string_view password)
{
    char out[kPasswordHashCapacity];
    EXPECT_EQ(HashPassword(password, out, sizeof out), 0);
    // Reads up to the terminating NUL, so the hash and its NUL must both fit the capacity.
    return out;
}

TEST(Password, HashIsArgon2idAtTheAgreedCost)
{
    std::string hash = Hash("secret");
    // With start position 0, rfind can match only at the beginning, which makes this a prefix
    // check.
    EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_LE(hash.size(), 127u);  // fits the "Password" value
    EXPECT_NE(Hash("secret"), hash);  // salted
}

TEST(Password, VerifyIgnoresAsciiLetterCaseOnly)
{
    std::string hash = Hash("Secret-1");
    struct Row {
        const char* password;
        bool matches;
    };
    const Row rows[] = {
        {"Secret-1", true}, {"secret-1", true}, {"SECRET-1", true},
        {"Secret-2", false}, {"Secret-1 ", false}, {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password);
        EXPECT_EQ(VerifyPasswordHash(hash, row.password), row.matches);
    }
    // The second bytes, A4 and 84, differ by 0x20 just as "a" and "A" do, so folding case on all
    // bytes alike would wrongly match them.
    EXPECT_FALSE(VerifyPasswordHash(Hash("\xC3\xA4"), "\xC3\x84"));  // a-umlaut is not an ASCII letter
}

TEST(Password, PlainTextIsNoHash)
{
    EXPECT_FALSE(IsPasswordHash("secret"));
    // Has the form of a hash, but of the argon2i variant; only argon2id counts.
    EXPECT_FALSE(IsPasswordHash("$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA"));
    EXPECT_FALSE(VerifyPasswordHash("secret", "secret"));
    EXPECT_FALSE(VerifyPasswordHash("$argon2id$garbage", "secret"));
}

TEST(Password, CapacityOneByteShortFailsAndWritesNothing)
{
    // The 8 bytes past the capacity show whether a successful call writes beyond the size it was
    // given.
    char out[kPasswordHashCapacity + 8];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_NE(HashPassword("secret", out, kPasswordHashCapacity - 1), 0);
    for (char c : out) EXPECT_EQ(c, 0x5A);
    ASSERT_EQ(HashPassword("secret", out, kPasswordHashCapacity), 0);
    for (std::size_t i = kPasswordHashCapacity; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x5A);
}

}  // namespace
}  // namespace kelvo
