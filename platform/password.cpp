#include "platform/password.h"

#include "platform/text.h"

#include <cstring>
#include <sodium.h>
#include <string>

namespace kelvo {
namespace {

constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19 * 1024 * 1024;
constexpr std::string_view kHashPrefix = "$argon2id$";

static_assert(kPasswordHashCapacity == crypto_pwhash_STRBYTES, "a hash and its NUL fit the capacity");

bool SodiumReady()
{
    // Initialised once, safely from any thread.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Letter case of a password is ignored: hash and check its upper-cased form.
std::string UpperCased(std::string_view password)
{
    std::string upper(password);
    for (char& c : upper) c = ToUpperAscii(c);
    return upper;
}

void Wipe(std::string& secret)
{
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

}  // namespace

int HashPassword(std::string_view password, char* out, std::size_t capacity)
{
    if (out == nullptr || capacity < kPasswordHashCapacity || !SodiumReady()) return -1;
    std::string upper = UpperCased(password);
    char hash[crypto_pwhash_STRBYTES];
    int result = crypto_pwhash_str(hash, upper.data(), upper.size(), kOpsLimit, kMemLimit);
    Wipe(upper);
    if (result != 0) return -1;
    std::memcpy(out, hash, std::strlen(hash) + 1);
    return 0;
}

bool IsPasswordHash(std::string_view stored)
{
    return stored.starts_with(kHashPrefix);
}

bool VerifyPasswordHash(std::string_view storedHash, std::string_view password)
{
    if (!IsPasswordHash(storedHash) || storedHash.size() >= crypto_pwhash_STRBYTES || !SodiumReady()) return false;
    std::string hash(storedHash);  // the check needs it NUL-terminated
    std::string upper = UpperCased(password);
    bool match = crypto_pwhash_str_verify(hash.c_str(), upper.data(), upper.size()) == 0;
    Wipe(upper);
    return match;
}

}  // namespace kelvo
