#pragma once
// The names of the temporaries a profile save writes beside its file:
// the file's name, ".", then this many of these letters and digits.
#include <cstddef>

namespace kelvo {

inline constexpr std::size_t kTemporarySuffixLength = 6;
inline constexpr char kSuffixLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace kelvo
