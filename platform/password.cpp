// The stored form of a password, the same on every system; the Argon2id
// itself is the system's crypto library's (password.cpp of the backend).
#include "platform/password.h"

#include <string>

#include "platform/password_kdf.h"
#include "platform/text.h"

namespace kelvo {
namespace {

// Letter case of a password is ignored: hash and check its upper-cased form.
std::string UpperCased(std::string_view password)
{
    std::string upper(password);
    for (char& c : upper) c = ToUpperAscii(c);
    return upper;
}

// Writes through volatile, so the clearing of a secret about to be freed is
// not left out as a dead store.
void Wipe(std::string& secret)
{
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
}

}  // namespace

int HashPassword(std::string_view password, char* out, std::size_t capacity)
{
    if (out == nullptr || capacity < kPasswordHashCapacity) return -1;
    std::string upper = UpperCased(password);
    int result = MakeArgon2idString(upper, out, capacity);
    Wipe(upper);
    return result;
}

bool IsPasswordHash(std::string_view stored)
{
    return stored.starts_with(kPasswordHashPrefix);
}

bool VerifyPasswordHash(std::string_view storedHash, std::string_view password)
{
    if (!IsPasswordHash(storedHash) || storedHash.size() >= kPasswordHashCapacity) return false;
    std::string upper = UpperCased(password);
    bool match = MatchesArgon2idString(storedHash, upper);
    Wipe(upper);
    return match;
}

}  // namespace kelvo
