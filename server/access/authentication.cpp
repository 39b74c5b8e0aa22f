/*
 * Decides whether an Authorization value may use a mapping reserved for one user or group.
 * AuthorizeRequest asks the credential cache first; on a miss it decodes the name and password,
 * checks them against the user list, then compares the name with the authorized name or looks it
 * up in that group. Full success alone is cached, so a refused login goes through the whole check
 * again next time. The cache is a ring shared between threads under its own lock, which is not
 * held during the password check.
 */
#include "server/access/authentication.h"

#include <cstdint>
#include <mutex>

#include "platform/password.h"
#include "server/config/server_config.h"
#include "server/http/request.h"

namespace kelvo {
namespace {

// Overwrites the whole buffer, not just the text: a secret must not outlive
// the check. The volatile writes cannot be optimised away.
template <std::size_t N>
void WipeText(FixedText<N>& text)
{
    volatile char* bytes = text.buffer();
    for (std::size_t i = 0; i < N; ++i) bytes[i] = '\0';
    // The bytes were written behind the text's back, so its length must be brought back in step.
    text.Sync();
}

// Equal ignoring ASCII case, looking at every character whatever the first
// difference.
bool PasswordsMatch(std::string_view stored, std::string_view given)
{
    // One index walks both texts below, so they must have the same length first.
    if (stored.size() != given.size()) return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < stored.size(); ++i)
        difference |= static_cast<unsigned char>(ToUpperAscii(stored[i]) ^ ToUpperAscii(given[i]));
    // XOR gives 0 for equal characters alone and OR keeps any bit once set: "a" against "A" adds
    // 0, "a" against "B" adds 0x41 ^ 0x42 = 3.
    return difference == 0;
}

// A hash no password is known for, made once, verified whenever there is no
// real hash to verify so every refusal takes as long as a wrong password.
const FixedText<kPasswordHashCapacity>& DummyHash()
{
    // C++ runs this initialiser once even when several threads arrive together; the others wait
    // for it. The first caller therefore pays for making the hash as well as verifying it.
    static const FixedText<kPasswordHashCapacity> hash = [] {
        FixedText<kPasswordHashCapacity> made;
        if (HashPassword("kelvo: no such user", made.buffer(), made.kCapacity) != 0) made.buffer()[0] = '\0';
        made.Sync();
        return made;
    }();
    return hash;
}

// Only the time the verification takes is wanted: its answer is known.
void SpendOneVerification(std::string_view password)
{
    static_cast<void>(VerifyPasswordHash(DummyHash().view(), password));  // only the time it takes matters
}

int PreviousSlot(int slot)
{
    return slot == 0 ? CredentialCache::kSlotCount - 1 : slot - 1;
}

// An index outside the ring counts as the last slot, so callers can use the result unchecked, and
// the next store then goes to slot 0.
int NewestSlot(const CredentialCache& cache)
{
    return (cache.newest >= 0 && cache.newest < CredentialCache::kSlotCount) ? cache.newest
                                                                            : CredentialCache::kSlotCount - 1;
}

}  // namespace

bool DecodeBasicCredentials(std::string_view authorization, CredentialUserName& userName,
                            CredentialPassword& password)
{
    userName.Clear();
    password.Clear();
    FixedText<kSchemeCapacity> scheme;
    bool schemeFits = true;
    int start = CopyWord(scheme, authorization, 0, &schemeFits);
    // A first word too long for the scheme buffer is refused outright, so a cut word is never
    // compared.
    if (!schemeFits || !EqualsIgnoringCase(scheme, "Basic")) return false;

    // Groups of four characters give three bytes each; a position past the
    // end reads as 0, so does any byte outside the alphabet. The text ends
    // at its first zero byte.
    std::string_view encoded = authorization.substr(static_cast<std::size_t>(start));
    const std::uint8_t* table = Base64DecodingTable();
    FixedText<kDecodedCredentialsCapacity> decoded;
    bool fits = true;
    bool ended = false;
    for (std::size_t group = 0; group < encoded.size() && !ended && fits; group += 4) {
        std::uint8_t s[4];
        for (std::size_t i = 0; i < 4; ++i) {
            std::size_t at = group + i;
            s[i] = at < encoded.size() ? table[static_cast<unsigned char>(encoded[at])] : 0;
        }
        // Four 6-bit values make three bytes, the casts dropping the bits that belong to the byte
        // before. "dTpw" is 29, 19, 41, 48: 29*4 + 19/16 = 117 "u", 19*16 + 41/4 = 314, kept as 58
        // ":", and 41*64 + 48 = 2672, kept as 112 "p".
        const std::uint8_t bytes[3] = {
            static_cast<std::uint8_t>(s[0] * 4 + s[1] / 16),
            static_cast<std::uint8_t>(s[1] * 16 + s[2] / 4),
            static_cast<std::uint8_t>(s[2] * 64 + s[3]),
        };
        for (std::uint8_t byte : bytes) {
            // Padding ends the text here: in "dTo=" the last two values are 40 and 0, so the third
            // byte is 40*64 = 2560, kept as 0, and the result is "u:".
            if (byte == 0) {
                ended = true;
                break;
            }
            if (!decoded.Append(static_cast<char>(byte))) {
                fits = false;
                break;
            }
        }
    }

    bool result = false;
    if (fits) {
        std::string_view text = decoded.view();
        std::size_t colon = text.find(':');
        // The first colon divides the text, so a password may contain colons: "a:b:c" is user "a"
        // with password "b:c". Without a colon the whole text is the name and the password stays
        // empty.
        std::string_view name = text.substr(0, colon);
        if (userName.Assign(name)) {
            result = colon == std::string_view::npos || password.Assign(text.substr(colon + 1));
            if (!result) WipeText(password);
        } else {
            userName.Clear();
        }
    }
    // The decoded text holds the password too, so it is wiped whether or not the split succeeded.
    WipeText(decoded);
    return result;
}

bool CheckUserPassword(std::string_view userName, std::string_view password)
{
    for (const UserAccount& user : Users()) {
        if (!EqualsIgnoringCase(user.name, userName)) continue;
        std::string_view stored = user.password.view();
        // A real hash costs its own verification, so no dummy one is added on this path.
        if (IsPasswordHash(stored)) return VerifyPasswordHash(stored, password);
        // Without the test for an empty stored password, an empty given one would match it.
        bool match = !stored.empty() && PasswordsMatch(stored, password);
        SpendOneVerification(password);
        // The first account of that name settles the answer; a later duplicate is not consulted.
        return match;
    }
    SpendOneVerification(password);
    return false;
}

bool IsGroupMember(std::string_view userName, std::string_view groupName)
{
    for (const UserGroup& group : Groups()) {
        if (!EqualsIgnoringCase(group.name, groupName)) continue;
        for (const auto& member : group.members)
            if (EqualsIgnoringCase(member, userName)) return true;
        return false;
    }
    return false;
}

bool FindCachedCredentials(std::string_view authorization, std::string_view authorizedName,
                           CredentialUserName& userName)
{
    CredentialCache& cache = Credentials();
    std::lock_guard<std::mutex> guard(cache.lock);
    int slot = NewestSlot(cache);
    for (int examined = 0; examined < CredentialCache::kSlotCount; ++examined, slot = PreviousSlot(slot)) {
        // Empty credentials mark an unused slot. Without that test an empty Authorization value
        // would match one.
        const CredentialSlot& entry = cache.slots[slot];
        // Base64 is case-sensitive: only the exact value the user was
        // checked with may skip the check.
        if (entry.credentials.empty() || entry.credentials.view() != authorization) continue;
        // An entry vouches for the one authorized name it was accepted under, so the same login
        // used for two mappings with different authorized names takes two slots.
        if (!EqualsIgnoringCase(entry.authorizedName, authorizedName)) continue;
        // Copied while the lock is held, since another thread may overwrite the slot as soon as it
        // is released. On a miss userName is left as it was.
        userName.Assign(entry.userName);
        return true;
    }
    return false;
}

void CacheCredentials(std::string_view authorization, std::string_view authorizedName,
                      std::string_view userName)
{
    using Slot = CredentialSlot;
    // Sizes are tested before a slot is touched, so a value too long costs no cached entry and
    // none is stored cut short.
    if (authorization.empty() || authorization.size() > decltype(Slot::credentials)::kMaxLength ||
        authorizedName.size() > decltype(Slot::authorizedName)::kMaxLength ||
        userName.size() > decltype(Slot::userName)::kMaxLength)
        return;
    CredentialCache& cache = Credentials();
    std::lock_guard<std::mutex> guard(cache.lock);
    // Two requests that both missed may store the same pair twice; the search then meets the newer
    // one first.
    int target = (NewestSlot(cache) + 1) % CredentialCache::kSlotCount;
    CredentialSlot& slot = cache.slots[target];
    // Credentials go out first and come back last, so the slot counts as unused until both names
    // belong to the new entry.
    slot.credentials.Clear();
    slot.authorizedName.Assign(authorizedName);
    slot.userName.Assign(userName);
    slot.credentials.Assign(authorization);
    cache.newest = target;
}

bool AuthorizeRequest(std::string_view authorization, std::string_view authorizedName,
                      CredentialUserName& userName)
{
    if (FindCachedCredentials(authorization, authorizedName, userName)) return true;
    CredentialPassword password;
    bool decoded = DecodeBasicCredentials(authorization, userName, password);
    bool valid = decoded && CheckUserPassword(userName, password);
    // The password is not needed past this point, and wiping it here covers the refusals as well
    // as the success.
    WipeText(password);
    if (!valid) return false;
    if (EqualsIgnoringCase(userName, authorizedName) || IsGroupMember(userName, authorizedName)) {
        CacheCredentials(authorization, authorizedName, userName);
        return true;
    }
    return false;
}

}  // namespace kelvo
