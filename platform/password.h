#pragma once
// The stored form of a user's password: a libsodium crypto_pwhash_str string
// (Argon2id, opslimit 2, memlimit 19 MiB) of the password with its ASCII
// letters upper-cased, so letter case is still ignored.
#include <cstddef>
#include <string_view>

namespace kelvo {

inline constexpr std::size_t kPasswordHashCapacity = 128;  // crypto_pwhash_STRBYTES

// 0 with the NUL-terminated hash in out (capacity >= kPasswordHashCapacity).
[[nodiscard]] int HashPassword(std::string_view password, char* out, std::size_t capacity);
// True when stored is such a hash (begins "$argon2id$").
[[nodiscard]] bool IsPasswordHash(std::string_view stored);
// True when password (upper-cased first) matches the stored hash.
[[nodiscard]] bool VerifyPasswordHash(std::string_view storedHash, std::string_view password);

}  // namespace kelvo
