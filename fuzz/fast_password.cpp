// A stand-in for the password store's hashing, linked into the fuzz targets
// instead of the real one: Argon2 costs 25 ms and 19 MiB a check, which would
// hold a fuzzer to a few runs a second. Same interface and the same rules
// (the "$argon2id$" prefix marks a hash, letter case is ignored); the "hash"
// is the upper-cased password behind a fixed prefix.
#include <cstring>
#include <string>

#include "platform/password.h"
#include "platform/text.h"

namespace kelvo {
namespace {

constexpr std::string_view kFakeHashPrefix = "$argon2id$fuzz$";

std::string FakeHash(std::string_view password)
{
    std::string hash(kFakeHashPrefix);
    for (char c : password) hash += ToUpperAscii(c);
    return hash;
}

}  // namespace

int HashPassword(std::string_view password, char* out, std::size_t capacity)
{
    std::string hash = FakeHash(password);
    if (out == nullptr || capacity < kPasswordHashCapacity || hash.size() >= capacity) return -1;
    std::memcpy(out, hash.c_str(), hash.size() + 1);
    return 0;
}

bool IsPasswordHash(std::string_view stored)
{
    return stored.starts_with("$argon2id$");
}

bool VerifyPasswordHash(std::string_view storedHash, std::string_view password)
{
    return IsPasswordHash(storedHash) && storedHash == FakeHash(password);
}

}  // namespace kelvo
