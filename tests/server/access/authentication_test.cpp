/*
 * Checks how a Basic authorization value becomes an accepted or refused login. The helpers build
 * such values and fill the shared user and group tables; the tests go from decoding alone, through
 * password and membership checks, to AuthorizeRequest, which joins them and remembers accepted
 * logins. Tables and cache outlive a single test, so the fixture empties them before and after. To
 * tell a cached answer from a full check, tests clear the tables after a login or ask
 * FindCachedCredentials directly.
 */
#include "server/access/authentication.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/password.h"
#include "server/config/server_config.h"

namespace kelvo {
namespace {

// Packs up to three bytes into a 24-bit number, with zeros for missing ones, and cuts it into
// 6-bit indexes from the top. "ab" gives 0x616200, whose indexes 24, 22 and 8 spell "YWI"; the
// fourth place is "=" or, without padding, left out.
std::string EncodeBase64(const std::string& bytes, bool padded = true)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
        unsigned value = 0;
        for (std::size_t k = 0; k < 3; ++k)
            value = value << 8 | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) {
            // A group of count bytes needs count + 1 characters, so one byte yields two and three
            // bytes yield four.
            if (k <= count)
                out += kAlphabet[(value >> (18 - 6 * k)) & 63];
            else if (padded)
                out += '=';
        }
    }
    return out;
}

std::string Basic(const std::string& credentials, const std::string& scheme = "Basic")
{
    return scheme + " " + EncodeBase64(credentials);
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. The returned string
// ends at the hash's first zero byte.
std::string StoredHash(const std::string& password)
{
    char hash[kPasswordHashCapacity];
    EXPECT_EQ(HashPassword(password, hash, sizeof hash), 0);
    return hash;
}

// Appends without looking for an entry of the same name, so a test can store duplicates and see
// which one counts. The password is stored as given, either plain text or the result of
// StoredHash.
void AddUser(const std::string& name, const std::string& password)
{
    UserAccount user;
    user.name.Assign(name);
    user.password.Assign(password);
    Users().push_back(user);
}

void AddGroup(const std::string& name, const std::vector<std::string>& members)
{
    UserGroup group;
    group.name.Assign(name);
    for (const std::string& member : members) group.members.emplace_back(member);
    group.memberCount = static_cast<std::int32_t>(group.members.size());
    Groups().push_back(group);
}

class AuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Users().clear();
        Groups().clear();
        // Emptying the tables is not enough: a login cached by one test would still be accepted in
        // the next, where its user no longer exists.
        ResetAuthenticationState();
    }
    void TearDown() override
    {
        Users().clear();
        Groups().clear();
        ResetAuthenticationState();
    }
};

// What a Basic value carries: the text up to its first zero byte, split at
// its first colon.
void ExpectDecodes(const std::string& authorization, const std::string& bytes)
{
    std::string text = bytes.substr(0, bytes.find('\0'));
    std::size_t colon = text.find(':');
    CredentialUserName name;
    CredentialPassword password;
    EXPECT_TRUE(DecodeBasicCredentials(authorization, name, password));
    EXPECT_EQ(name.view(), text.substr(0, colon));
    // Without a colon the whole text is the name and the password is empty. The case needs its own
    // branch, since npos + 1 wraps to 0 and would make the whole text the password too.
    EXPECT_EQ(password.view(), colon == std::string::npos ? "" : text.substr(colon + 1));
}

// Runs through all 256 one-byte and 65536 two-byte texts, which covers both short final groups as
// well as zero bytes and colons in either position.
TEST_F(AuthenticationTest, DecodesEveryOneAndTwoByteInputPaddedOrNot)
{
    for (int first = 0; first < 256; ++first) {
        std::string one(1, static_cast<char>(first));
        SCOPED_TRACE(first);
        ExpectDecodes("Basic " + EncodeBase64(one, true), one);
        ExpectDecodes("Basic " + EncodeBase64(one, false), one);
        for (int second = 0; second < 256; ++second) {
            std::string two = one + static_cast<char>(second);
            ExpectDecodes("Basic " + EncodeBase64(two, true), two);
            ExpectDecodes("Basic " + EncodeBase64(two, false), two);
        }
    }
}

// The limits here are 53 characters for the name, 127 for the password and 181 for the decoded
// text (53 + 1 + 127). Text of 182 is refused whole, leaving no name, whereas "bob:" with 128
// characters fits as text and fails only at the password, so the name stays. In "YWJ=" the third
// character, index 9, leaves the bits 01 over; they open a third byte, 0x40, shown as "@". In
// "YWI=" the leftover bits are 00, and the zero byte ends the text.
TEST_F(AuthenticationTest, DecodesSchemesAndSplitsAtTheFirstColon)
{
    struct Row {
        const char* name;
        std::string authorization;
        bool decoded;
        std::string userName;
        std::string password;
    } rows[] = {
        {"plain", Basic("alice:wonder"), true, "alice", "wonder"},
        {"scheme lower case", Basic("alice:wonder", "basic"), true, "alice", "wonder"},
        {"scheme upper case", Basic("alice:wonder", "BASIC"), true, "alice", "wonder"},
        {"blanks after the scheme", "Basic \t  " + EncodeBase64("alice:wonder"), true, "alice", "wonder"},
        {"no padding", "Basic " + EncodeBase64("al:w", false), true, "al", "w"},
        {"no colon", Basic("alice"), true, "alice", ""},
        {"colon in the password", Basic("alice:a:b:"), true, "alice", "a:b:"},
        {"empty name", Basic(":secret"), true, "", "secret"},
        {"standard padding", "Basic YWI=", true, "ab", ""},
        {"padding bits left over show as one more character", "Basic YWJ=", true, "ab@", ""},
        {"other scheme", "Digest " + EncodeBase64("alice:wonder"), false, "", ""},
        {"scheme alone", "Basic", true, "", ""},
        {"scheme with a suffix", "Basicx " + EncodeBase64("alice:wonder"), false, "", ""},
        {"scheme too long for its word", std::string(20, 'B') + " " + EncodeBase64("a:b"), false, "", ""},
        {"longest decoded text", Basic(std::string(53, 'n') + ":" + std::string(127, 'p')), true,
         std::string(53, 'n'), std::string(127, 'p')},
        {"decoded text one too long", Basic(std::string(53, 'n') + ":" + std::string(128, 'p')), false, "", ""},
        {"longest user name", Basic(std::string(53, 'n') + ":x"), true, std::string(53, 'n'), "x"},
        {"user name one too long", Basic(std::string(54, 'n') + ":x"), false, "", ""},
        {"password one too long keeps the name", Basic("bob:" + std::string(128, 'p')), false, "bob", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from old contents shows that a refusal also overwrites both outputs.
        CredentialUserName name("stale");
        CredentialPassword password("stale");
        EXPECT_EQ(DecodeBasicCredentials(row.authorization, name, password), row.decoded);
        EXPECT_EQ(name.view(), row.userName);
        EXPECT_EQ(password.view(), row.password);
    }
}

TEST_F(AuthenticationTest, LongCredentialsStopAtTheDecodedCapacity)
{
    std::string huge = "Basic " + EncodeBase64(std::string(100000, 'x'));
    CredentialUserName name;
    CredentialPassword password;
    EXPECT_FALSE(DecodeBasicCredentials(huge, name, password));
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(AuthorizeRequest(huge, "alice", name));
}

// Letter case is ignored for hashed and plain stored passwords alike. An empty stored password
// accepts nothing, not even an empty one, so such an account cannot log in. With two entries named
// alice, the first alone decides.
TEST_F(AuthenticationTest, ChecksHashedLegacyAndEmptyPasswords)
{
    AddUser("alice", StoredHash("Wonder Land"));
    AddUser("bob", "Builder");
    AddUser("eve", "");
    AddUser("alice", "second entry never consulted");
    struct Row {
        const char* name;
        const char* user;
        const char* password;
        bool accepted;
    } rows[] = {
        {"hash, same text", "alice", "Wonder Land", true},
        {"hash, other letter case", "ALICE", "wONDER lAND", true},
        {"hash, wrong password", "alice", "Wonder Lan", false},
        {"hash, first user of the name wins", "alice", "second entry never consulted", false},
        {"legacy, other letter case", "Bob", "builder", true},
        {"legacy, wrong password", "bob", "builders", false},
        {"legacy, empty password", "bob", "", false},
        {"empty stored password", "eve", "", false},
        {"empty stored password, any password", "eve", "x", false},
        {"unknown user", "mallory", "Builder", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CheckUserPassword(row.user, row.password), row.accepted);
    }
}

TEST_F(AuthenticationTest, GroupMembershipIgnoresCaseAndUsesTheFirstGroupOfTheName)
{
    AddGroup("Staff", {"alice", "Bob"});
    AddGroup("staff", {"carol"});
    AddGroup("empty", {});
    EXPECT_TRUE(IsGroupMember("BOB", "staff"));
    EXPECT_TRUE(IsGroupMember("alice", "STAFF"));
    EXPECT_FALSE(IsGroupMember("carol", "staff"));
    EXPECT_FALSE(IsGroupMember("alice", "empty"));
    EXPECT_FALSE(IsGroupMember("alice", "nobody"));
}

// The authorized name may be a user, a group or both: "ops" admits the user ops and also alice, a
// member of the group ops. The name handed back is the one in the credentials, in their spelling,
// even when the login is refused; it is empty only where decoding fails.
TEST_F(AuthenticationTest, AuthorizesUsersAndGroupMembers)
{
    AddUser("alice", "wonder");
    AddUser("bob", StoredHash("builder"));
    AddUser("carol", "singer");
    AddUser("ops", "console");
    AddGroup("staff", {"alice", "BOB"});
    AddGroup("ops", {"alice"});
    struct Row {
        const char* name;
        std::string authorization;
        const char* authorizedName;
        bool accepted;
        const char* userName;
    } rows[] = {
        {"the user itself, any case", Basic("ALICE:WONDER"), "alice", true, "ALICE"},
        {"another user", Basic("carol:singer"), "alice", false, "carol"},
        {"group member", Basic("bob:Builder"), "Staff", true, "bob"},
        {"group member, wrong password", Basic("alice:wander"), "staff", false, "alice"},
        {"configured user outside the group", Basic("carol:singer"), "staff", false, "carol"},
        {"unknown user", Basic("dave:wonder"), "staff", false, "dave"},
        {"user sharing the group's name", Basic("ops:console"), "ops", true, "ops"},
        {"member of the group sharing the user's name", Basic("alice:wonder"), "ops", true, "alice"},
        {"other scheme leaves no name", Basic("alice:wonder", "Bearer"), "alice", false, ""},
        {"no such user or group", Basic("alice:wonder"), "nobody", false, "alice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CredentialUserName userName("stale");
        EXPECT_EQ(AuthorizeRequest(row.authorization, row.authorizedName, userName), row.accepted);
        EXPECT_EQ(userName.view(), row.userName);
    }
}

TEST_F(AuthenticationTest, AcceptedCredentialsAreAnsweredFromTheCache)
{
    AddUser("alice", "wonder");
    AddGroup("staff", {"alice"});
    std::string authorization = Basic("Alice:wonder");
    CredentialUserName userName;
    ASSERT_TRUE(AuthorizeRequest(authorization, "staff", userName));

    // Without the tables only the cache can accept.
    Users().clear();
    Groups().clear();
    // The old text must give way to "Alice", the spelling in the credentials; the table had
    // "alice".
    userName.Assign("stale");
    EXPECT_TRUE(AuthorizeRequest(authorization, "STAFF", userName));
    EXPECT_EQ(userName.view(), "Alice");

    // The value must match byte for byte; the authorized name must match.
    EXPECT_FALSE(AuthorizeRequest("basic " + EncodeBase64("Alice:wonder"), "staff", userName));
    EXPECT_FALSE(AuthorizeRequest(authorization, "admins", userName));
    EXPECT_FALSE(FindCachedCredentials(authorization + " ", "staff", userName));
}

// The cache holds ten logins, so the eleventh replaces user0 and leaves user1 to user10. Logging
// user0 in again then replaces user1.
TEST_F(AuthenticationTest, TheOldestOfElevenLoginsIsEvicted)
{
    std::vector<std::string> logins;
    for (int i = 0; i < 11; ++i) {
        std::string name = "user" + std::to_string(i);
        AddUser(name, "pw" + std::to_string(i));
        logins.push_back(Basic(name + ":pw" + std::to_string(i)));
    }
    AddGroup("everyone", {});
    for (int i = 0; i < 11; ++i) Groups()[0].members.emplace_back("user" + std::to_string(i));
    CredentialUserName userName;
    for (const std::string& login : logins) ASSERT_TRUE(AuthorizeRequest(login, "everyone", userName));

    EXPECT_FALSE(FindCachedCredentials(logins[0], "everyone", userName));
    // These lookups run in the order of the logins, so user1 remains the oldest whether age counts
    // from the login or from the last use.
    for (int i = 1; i < 11; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(FindCachedCredentials(logins[i], "everyone", userName));
        EXPECT_EQ(userName.view(), "user" + std::to_string(i));
    }
    // Checked again in full, still valid, and cached again over the oldest.
    EXPECT_TRUE(AuthorizeRequest(logins[0], "everyone", userName));
    EXPECT_TRUE(FindCachedCredentials(logins[0], "everyone", userName));
    EXPECT_FALSE(FindCachedCredentials(logins[1], "everyone", userName));
}

// Name, colon and password make 39 + 1 + 127 = 167 bytes, or 224 Base64 characters; with "Basic "
// the value is 230 long and must still fit a cache slot. A password of 128 characters is refused
// at decoding and so never cached.
TEST_F(AuthenticationTest, TheLongestPasswordLogsInAndIsCached)
{
    const std::string longest(127, 'p');
    AddUser("alice", StoredHash(longest));
    const std::string longestName(39, 'a');
    AddUser(longestName, StoredHash(longest));
    struct Row {
        const char* name;
        std::string user;
        std::string password;
        bool accepted;
    } rows[] = {
        {"127 characters", "alice", longest, true},
        {"longest name and password", longestName, longest, true},
        {"128 characters", "alice", longest + "p", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string authorization = Basic(row.user + ":" + row.password);
        CredentialUserName userName;
        EXPECT_EQ(AuthorizeRequest(authorization, row.user, userName), row.accepted);
        EXPECT_EQ(FindCachedCredentials(authorization, row.user, userName), row.accepted);
    }
}

// The value is 5 + 256 + 16 = 277 characters long: valid to the decoder, too long for the cache.
// An authorized name fits a slot up to 49 characters. In both cases the login is left out rather
// than stored cut short, which could match another value.
TEST_F(AuthenticationTest, ValuesTooLongForASlotAreAcceptedButNotCached)
{
    AddUser("alice", "wonder");
    std::string longValue = "Basic" + std::string(256, ' ') + EncodeBase64("alice:wonder");
    CredentialUserName userName;
    EXPECT_TRUE(AuthorizeRequest(longValue, "alice", userName));
    EXPECT_EQ(userName.view(), "alice");
    EXPECT_FALSE(FindCachedCredentials(longValue, "alice", userName));

    std::string longName(50, 'g');
    CacheCredentials(Basic("alice:wonder"), longName, "alice");
    EXPECT_FALSE(FindCachedCredentials(Basic("alice:wonder"), longName, userName));
    CacheCredentials(Basic("alice:wonder"), std::string(49, 'g'), "alice");
    EXPECT_TRUE(FindCachedCredentials(Basic("alice:wonder"), std::string(49, 'g'), userName));
}

// Each thread starts at a different login and cycles through the four, so lookups and insertions
// of the same entries overlap. Comparing the returned name catches a thread that receives another
// login's entry. Each thread writes only its own counter, read after the joins, so the counters
// need no lock.
TEST_F(AuthenticationTest, ConcurrentLoginsShareTheCache)
{
    constexpr int kLogins = 4;
    for (int i = 0; i < kLogins; ++i) AddUser("user" + std::to_string(i), "pw");
    std::vector<std::thread> workers;
    std::vector<int> refusals(4, 0);
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([t, &refusals] {
            CredentialUserName userName;
            for (int round = 0; round < 200; ++round) {
                int i = (round + t) % kLogins;
                std::string name = "user" + std::to_string(i);
                if (!AuthorizeRequest(Basic(name + ":pw"), name, userName) || userName.view() != name)
                    ++refusals[t];
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (int count : refusals) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kelvo
