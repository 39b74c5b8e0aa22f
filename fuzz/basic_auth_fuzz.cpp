// DecodeBasicCredentials and AuthorizeRequest, cache included, against a
// reference of the rules. Input: lines (up to 16), each a selector byte (its
// value picks the authorized name, its high bits the scheme written before
// encoded credentials), then either "!" and credentials ("name:password",
// sent Base64-encoded), or a raw Authorization value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/password.h"
#include "server/access/authentication.h"
#include "server/config/server_config.h"

namespace {

using kelvo::EqualsIgnoringCase;
using kelvo::fuzz::InputReader;

// Sets up fixed users and groups once, then turns each input line into an Authorization value and
// an authorized name. The decoder's output is checked first; the reference functions then work out
// the verdict that AuthorizeRequest must return. Authentication state is reset per input, not per
// line, so later lines run against what earlier ones left behind.
constexpr int kMaxLines = 16;

// Mixes users, groups, case variants, a name that is both user and group (Dave Smith), one that is
// neither (nobody) and the empty name.
constexpr std::string_view kAuthorizedNames[] = {
    "alice", "ALICE", "bob", "carol", "staff", "Staff", "empty", "nobody", "Dave Smith", "",
    "a-name-far-longer-than-any-slot-of-the-credential-cache-can-hold",
};
enum SchemeKind { kBasicThenBlank, kBasicGlued, kOtherScheme };
struct Scheme {
    std::string_view text;  // what goes before the Base64
    SchemeKind kind;
};
constexpr Scheme kSchemes[] = {
    {"Basic ", kBasicThenBlank}, {"basic ", kBasicThenBlank}, {"BASIC\t", kBasicThenBlank},
    {"Basic \t ", kBasicThenBlank}, {"Basic", kBasicGlued}, {"Bearer ", kOtherScheme},
};

void AddUser(std::string_view name, std::string_view password)
{
    kelvo::UserAccount user;
    user.name.Assign(name);
    user.password.Assign(password);
    kelvo::Users().push_back(user);
}

void AddGroup(std::string_view name, std::vector<std::string_view> members)
{
    kelvo::UserGroup group;
    group.name.Assign(name);
    for (std::string_view member : members) group.members.emplace_back(member);
    // The count is kept beside the vector and must equal its size.
    group.memberCount = static_cast<std::int32_t>(group.members.size());
    kelvo::Groups().push_back(group);
}

std::string StoredHash(std::string_view password)
{
    char hash[kelvo::kPasswordHashCapacity];
    FUZZ_CHECK(kelvo::HashPassword(password, hash, sizeof hash) == 0);
    return hash;
}

// Missing bytes of the last group count as zero bits and their places become '='. For "a:" the
// value is 0x613A00, whose first three sextets 24, 19 and 40 give "YTo=".
std::string Base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[(value >> 18) & 63];
        text += kAlphabet[(value >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(value >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[value & 63] : '=';
    }
    return text;
}

// The rules of a password check, written out again.
bool ReferencePasswordCheck(std::string_view name, std::string_view password)
{
    // The first account whose name matches decides; a later duplicate is not tried, even when its
    // password would fit.
    for (const kelvo::UserAccount& user : kelvo::Users()) {
        if (!EqualsIgnoringCase(user.name, name)) continue;
        std::string_view stored = user.password.view();
        if (kelvo::IsPasswordHash(stored)) return kelvo::VerifyPasswordHash(stored, password);
        // An empty stored password matches nothing, not even an empty one, so carol cannot log in.
        return !stored.empty() && EqualsIgnoringCase(stored, password);
    }
    return false;
}

bool ReferenceMembership(std::string_view name, std::string_view groupName)
{
    for (const kelvo::UserGroup& group : kelvo::Groups()) {
        if (!EqualsIgnoringCase(group.name, groupName)) continue;
        for (const auto& member : group.members)
            if (EqualsIgnoringCase(member, name)) return true;
        // A group without the member ends the search, so a second group of the same name adds
        // nobody.
        return false;
    }
    return false;
}

// What decoding well-formed Base64 of credentials must give.
void CheckDecodedCredentials(std::string_view credentials, bool decoded, const kelvo::CredentialUserName& userName,
                             const kelvo::CredentialPassword& password)
{
    // Credentials count only up to the first NUL byte. The first colon then splits them: "bob:a:b"
    // gives the name "bob" and the password "a:b", while text without a colon is all name with an
    // empty password.
    std::string_view text = credentials.substr(0, credentials.find('\0'));
    std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::string_view secret = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    // The limits are strict: a part exactly as long as its capacity is refused.
    bool textFits = text.size() < kelvo::kDecodedCredentialsCapacity;
    bool nameFits = name.size() < kelvo::kCredentialUserNameCapacity;
    bool secretFits = secret.size() < kelvo::kCredentialPasswordCapacity;
    FUZZ_CHECK(decoded == (textFits && nameFits && secretFits));
    // A password that is too long fails the decoding but leaves the name filled in; text that is
    // too long overall leaves both empty.
    FUZZ_CHECK(userName.view() == (textFits && nameFits ? name : std::string_view{}));
    FUZZ_CHECK(password.view() == (decoded ? secret : std::string_view{}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    AddUser("alice", "Secret1");
    // The one account stored as a hash, so that both branches of the password check are run.
    AddUser("bob", StoredHash("hunter2"));
    AddUser("carol", "");
    AddUser("ALICE", "other");  // the first of a name is the one checked
    AddUser("Dave Smith", "pass word");
    AddUser("eve", "x");
    AddGroup("staff", {"alice", "CAROL", "bob"});
    AddGroup("empty", {});
    AddGroup("STAFF", {"eve"});  // never reached: the first group of a name counts
    // Shares its name with a user: authorizing "Dave Smith" admits that user by name and eve by
    // membership.
    AddGroup("Dave Smith", {"eve"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without this, a verdict could depend on earlier inputs and a failing input might not repeat
    // alone.
    kelvo::ResetAuthenticationState();
    InputReader input(data, size);
    for (int line = 0; line < kMaxLines && !input.Rest().empty(); ++line) {
        std::uint8_t selector = input.Byte();
        std::string_view authorizedName = kAuthorizedNames[selector % std::size(kAuthorizedNames)];
        std::string_view text = input.Until('\n');

        std::string authorization(text);
        bool encoded = !text.empty() && text[0] == '!';
        // The selector serves twice: 0x50 is 80, so 80 % 11 = 3 picks "carol" and 80 / 16 = 5
        // picks "Bearer ".
        const Scheme& scheme = kSchemes[selector / 16 % std::size(kSchemes)];
        std::string_view credentials = encoded ? text.substr(1) : std::string_view{};
        if (encoded) authorization = std::string(scheme.text) + Base64(credentials);

        kelvo::CredentialUserName decodedName;
        kelvo::CredentialPassword password;
        bool decoded = kelvo::DecodeBasicCredentials(authorization, decodedName, password);
        // Holds for raw values too: a failed decoding must leave no password behind.
        if (!decoded) FUZZ_CHECK(password.empty());
        if (encoded) {
            // Glued to the scheme, Base64 makes the scheme another word.
            bool readable = scheme.kind == kBasicThenBlank || (scheme.kind == kBasicGlued && credentials.empty());
            // Empty credentials encode to nothing, so a glued "Basic" stays intact and must still
            // decode, to an empty name and password.
            if (readable) CheckDecodedCredentials(credentials, decoded, decodedName, password);
            else FUZZ_CHECK(!decoded && decodedName.empty());
        }

        // The password must be right first; then the user must be the authorized name or a member
        // of the group so named.
        bool expected = decoded && ReferencePasswordCheck(decodedName, password) &&
                        (EqualsIgnoringCase(decodedName, authorizedName) ||
                         ReferenceMembership(decodedName, authorizedName));
        // Twice: the second may be answered from the cache, and must agree.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The starting text reveals a call that leaves the name untouched: even a refused
            // request must set it to the decoded name, which may be empty.
            kelvo::CredentialUserName userName{"sentinel"};
            bool authorized = kelvo::AuthorizeRequest(authorization, authorizedName, userName);
            FUZZ_CHECK(authorized == expected);
            FUZZ_CHECK(userName.view() == decodedName.view());
        }
    }
    return 0;
}
