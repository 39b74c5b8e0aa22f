// Argon2id through libsodium's crypto_pwhash_str.
#include <cstring>
#include <sodium.h>

#include "platform/password.h"
#include "platform/password_kdf.h"

namespace kelvo {
namespace {

// The number of passes over the memory. crypto_pwhash_str records it and the memory cost in the
// string, so after a change here older hashes still verify with their own values.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19 * 1024 * 1024;

static_assert(kPasswordHashCapacity == crypto_pwhash_STRBYTES, "a hash and its NUL fit the capacity");

bool SodiumReady()
{
    // Initialised once, safely from any thread.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

int MakeArgon2idString(const std::string& secret, char* out, std::size_t capacity)
{
    if (!SodiumReady()) return -1;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, secret.data(), secret.size(), kOpsLimit, kMemLimit) != 0) return -1;
    // out is written only once the hash and its NUL are known to fit: a 97-character hash needs a
    // capacity of 98. On failure out keeps what it held.
    if (std::strlen(hash) + 1 > capacity) return -1;
    std::memcpy(out, hash, std::strlen(hash) + 1);
    return 0;
}

bool MatchesArgon2idString(std::string_view stored, const std::string& secret)
{
    if (!SodiumReady()) return false;
    std::string hash(stored);  // the check needs it NUL-terminated
    return crypto_pwhash_str_verify(hash.c_str(), secret.data(), secret.size()) == 0;
}

}  // namespace kelvo
