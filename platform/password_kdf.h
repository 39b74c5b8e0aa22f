#pragma once
// Internal to the passwords: the Argon2id string form of the system's
// crypto library (libsodium on POSIX, libgcrypt on Win32), in libsodium's
// crypto_pwhash_str shape either way. The letter case and the wiping of
// secrets are done once, in password.cpp.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

inline constexpr std::string_view kPasswordHashPrefix = "$argon2id$";

// 0 with the NUL-terminated hash of secret in out, which holds capacity bytes.
[[nodiscard]] int MakeArgon2idString(const std::string& secret, char* out, std::size_t capacity);
// True when secret matches stored, a hash shorter than kPasswordHashCapacity
// that begins with kPasswordHashPrefix.
[[nodiscard]] bool MatchesArgon2idString(std::string_view stored, const std::string& secret);

}  // namespace kelvo
