// Argon2id through libgcrypt, in libsodium's crypto_pwhash_str form, so a
// hash made by either library is checked by the other.
#include "platform/password.h"
#include "platform/password_kdf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <gcrypt.h>
#include <mutex>
#include <string>

namespace kelvo {
namespace {

// Turns a password into a self-describing Argon2id string and checks a password against such a
// string. MakeArgon2idString draws a random salt, derives a tag and writes both out next to the
// cost settings. MatchesArgon2idString parses those settings back, derives again with them and
// compares the tags. Costs are therefore read from the stored string, so raising the cost
// constants changes new hashes while older ones still match. Both entry points call GcryptReady
// before any other libgcrypt work.
constexpr unsigned long kTimeCost = 2;
constexpr unsigned long kMemoryKiB = 19 * 1024;
constexpr unsigned long kParallelism = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 32;
constexpr unsigned long kArgonVersion = 19;
// Bounds on what a stored hash may ask for, so a damaged one cannot make the
// check allocate or loop without end.
constexpr unsigned long kMaxMemoryKiB = 1024 * 1024;
constexpr unsigned long kMaxTimeCost = 64;
// Also the size of the tag buffer in MatchesArgon2idString, so a decoded tag always fits there.
constexpr std::size_t kMaxDecodedBytes = 64;
constexpr const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The library's notes (its entropy gatherer asks for disk statistics) would
// reach the programs' standard error; only its errors do.
void LogLibraryMessage(void*, int level, const char* format, va_list arguments)
{
    if (level < GCRY_LOG_ERROR) return;
    std::vfprintf(stderr, format, arguments);
}

bool GcryptReady()
{
    static std::once_flag once;
    static bool ready = false;
    // Threads arriving during the first call wait here until set-up is done. A failed version
    // check is not retried: ready stays false for the life of the process.
    std::call_once(once, [] {
        gcry_set_log_handler(LogLibraryMessage, nullptr);
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
        // Secure memory has to be switched off before initialization is declared finished.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ready = true;
    });
    return ready;
}

// Base64 without padding, as the Argon2 string form writes it.
std::string EncodeBase64(const unsigned char* data, std::size_t length)
{
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Old bits fall off the top of the unsigned value harmlessly: at most 4 unwritten bits
        // precede the new 8.
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kBase64[(bits >> count) & 63];
        }
    }
    // The last bits are filled up with zeros on the right. A 16-byte salt is 128 bits: 21 full
    // groups, then 2 bits shifted left by 4, giving 22 characters.
    if (count > 0) out += kBase64[(bits << (6 - count)) & 63];
    return out;
}

int DecodeBase64(std::string_view text, std::string* out)
{
    out->clear();
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char* at = std::strchr(kBase64, c);
        // strchr also finds the terminator of kBase64, so a NUL needs its own test.
        if (c == '\0' || at == nullptr) return -1;
        bits = (bits << 6) | static_cast<std::uint32_t>(at - kBase64);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out->push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Leftover bits must be zero, and a lone 6-bit group encodes nothing.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return -1;
    // Empty text decodes to zero bytes and succeeds; callers check the minimum length themselves.
    return out->size() <= kMaxDecodedBytes ? 0 : -1;
}

// Reads "<name>=<digits>" at the front of text and consumes it.
bool TakeNumber(std::string_view* text, std::string_view name, unsigned long* value)
{
    if (!text->starts_with(name)) return false;
    text->remove_prefix(name.size());
    std::size_t digits = 0;
    unsigned long long number = 0;
    while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') {
        number = number * 10 + static_cast<unsigned>((*text)[digits] - '0');
        // Checked after each digit, so the 64-bit number cannot wrap and the result fits a 32-bit
        // unsigned long.
        if (number > 0xFFFFFFFFull) return false;
        ++digits;
    }
    if (digits == 0) return false;
    text->remove_prefix(digits);
    *value = static_cast<unsigned long>(number);
    return true;
}

bool TakeText(std::string_view* text, std::string_view expected)
{
    if (!text->starts_with(expected)) return false;
    text->remove_prefix(expected.size());
    return true;
}

int Argon2id(const std::string& password, const std::string& salt, unsigned long timeCost, unsigned long memoryKiB,
             unsigned long parallelism, std::size_t tagBytes, unsigned char* tag)
{
    // libgcrypt takes these by position: tag length, passes, memory in KiB, lanes.
    unsigned long parameters[4] = {static_cast<unsigned long>(tagBytes), timeCost, memoryKiB, parallelism};
    gcry_kdf_hd_t handle = nullptr;
    if (gcry_kdf_open(&handle, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, parameters, 4, password.data(), password.size(),
                      salt.data(), salt.size(), nullptr, 0, nullptr, 0) != 0)
        return -1;
    // With no thread operations given, the lanes are computed one after another on the calling
    // thread.
    int result = (gcry_kdf_compute(handle, nullptr) == 0 && gcry_kdf_final(handle, tagBytes, tag) == 0) ? 0 : -1;
    gcry_kdf_close(handle);
    return result;
}

}  // namespace

int MakeArgon2idString(const std::string& secret, char* out, std::size_t capacity)
{
    if (!GcryptReady()) return -1;
    unsigned char salt[kSaltBytes];
    gcry_randomize(salt, sizeof salt, GCRY_STRONG_RANDOM);
    unsigned char tag[kTagBytes];
    if (Argon2id(secret, std::string(reinterpret_cast<char*>(salt), sizeof salt), kTimeCost, kMemoryKiB,
                 kParallelism, sizeof tag, tag) != 0)
        return -1;
    std::string text = std::string(kPasswordHashPrefix) + "v=" + std::to_string(kArgonVersion) +
                       "$m=" + std::to_string(kMemoryKiB) + ",t=" + std::to_string(kTimeCost) +
                       ",p=" + std::to_string(kParallelism) + "$" + EncodeBase64(salt, sizeof salt) + "$" +
                       EncodeBase64(tag, sizeof tag);
    // The extra byte is the terminator. When the buffer is too small, out is left untouched.
    if (text.size() + 1 > capacity) return -1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

bool MatchesArgon2idString(std::string_view stored, const std::string& secret)
{
    if (!GcryptReady()) return false;
    // The prefix is skipped by length, not compared: stored must be at least that long, or substr
    // throws.
    std::string_view rest = stored.substr(kPasswordHashPrefix.size());
    unsigned long version = 0, memoryKiB = 0, timeCost = 0, parallelism = 0;
    if (!TakeNumber(&rest, "v=", &version) || version != kArgonVersion || !TakeText(&rest, "$") ||
        !TakeNumber(&rest, "m=", &memoryKiB) || !TakeText(&rest, ",") || !TakeNumber(&rest, "t=", &timeCost) ||
        !TakeText(&rest, ",") || !TakeNumber(&rest, "p=", &parallelism) || !TakeText(&rest, "$"))
        return false;
    // Argon2 needs 8 KiB per lane, so p=4 requires m=32 or more.
    if (timeCost < 1 || timeCost > kMaxTimeCost || parallelism < 1 || parallelism > 255 ||
        memoryKiB < 8 * parallelism || memoryKiB > kMaxMemoryKiB)
        return false;
    // A further "$" ends up in the tag part, where DecodeBase64 rejects it.
    std::size_t split = rest.find('$');
    if (split == std::string_view::npos) return false;
    std::string salt, expected;
    if (DecodeBase64(rest.substr(0, split), &salt) != 0 || DecodeBase64(rest.substr(split + 1), &expected) != 0)
        return false;
    // Without a minimum, an empty tag would leave the loop below nothing to compare and match any
    // password.
    if (salt.size() < 8 || expected.size() < 4) return false;
    unsigned char tag[kMaxDecodedBytes];
    if (Argon2id(secret, salt, timeCost, memoryKiB, parallelism, expected.size(), tag) != 0) return false;
    // Differences are gathered over the whole tag without an early exit, so the time taken does
    // not show where the first mismatch lies.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(tag[i] ^ static_cast<unsigned char>(expected[i]));
    return difference == 0;
}

}  // namespace kelvo
