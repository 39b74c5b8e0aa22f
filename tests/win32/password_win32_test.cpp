// Hashes made by libsodium are checked here, and this side's hashes are in
// libsodium's form, so a user's stored password works on either build.
#include "platform/password.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

// "Secret-1", hashed by the Linux build (libsodium).
constexpr const char* kSodiumHash =
    "$argon2id$v=19$m=19456,t=2,p=1$EMOGZ/zi10Ymvzw162J1Fw$ebQ+mTabFiNBKCsOR4hercN1lTjgrd9GuZl558gDGn8";
// "Secret-1", hashed here and checked by libsodium's crypto_pwhash_str_verify.
constexpr const char* kGcryptHash =
    "$argon2id$v=19$m=19456,t=2,p=1$DVxYat76G8N327LOqXy9LA$3NDtpgD7i08Za0YujcTwwlHC9qP88GNpC5Enc42Ztbg";

TEST(PasswordWin32, ChecksHashesOfBothLibraries)
{
    struct Row {
        const char* hash;
        const char* password;
        bool matches;
    };
    const Row rows[] = {
        {kSodiumHash, "Secret-1", true},  {kSodiumHash, "SECRET-1", true}, {kSodiumHash, "Secret-2", false},
        {kSodiumHash, "", false},         {kGcryptHash, "secret-1", true}, {kGcryptHash, "Secret-1 ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.hash) + " / " + row.password);
        EXPECT_EQ(VerifyPasswordHash(row.hash, row.password), row.matches);
    }
}

TEST(PasswordWin32, RefusesDamagedHashes)
{
    const std::string good = kSodiumHash;
    const std::string damaged[] = {
        good.substr(0, good.size() - 1) + "A",                                   // another tag
        good.substr(0, good.size() - 2),                                         // a shorter tag
        "$argon2id$v=16$m=19456,t=2,p=1$EMOGZ/zi10Ymvzw162J1Fw$" + good.substr(good.rfind('$') + 1),
        "$argon2id$v=19$m=4194304,t=2,p=1$EMOGZ/zi10Ymvzw162J1Fw$" + good.substr(good.rfind('$') + 1),
        "$argon2id$v=19$m=19456,t=0,p=1$EMOGZ/zi10Ymvzw162J1Fw$" + good.substr(good.rfind('$') + 1),
        "$argon2id$v=19$m=19456,t=2,p=1$EMOGZ/zi10Ymvzw162J1Fw",                // no tag
        "$argon2id$v=19$m=19456,t=2,p=1$EMOGZ/zi10Ymvzw1=2J1Fw$" + good.substr(good.rfind('$') + 1),
        "$argon2i$v=19$m=19456,t=2,p=1$EMOGZ/zi10Ymvzw162J1Fw$" + good.substr(good.rfind('$') + 1),
    };
    for (const std::string& hash : damaged) {
        SCOPED_TRACE(hash);
        EXPECT_FALSE(VerifyPasswordHash(hash, "Secret-1"));
    }
}

}  // namespace
}  // namespace kelvo
