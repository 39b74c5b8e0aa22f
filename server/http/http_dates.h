#pragma once
#include <cstddef>

#include "platform/time.h"

namespace kelvo {

inline constexpr std::size_t kHttpDateCapacity = 30;  // 29 characters and the NUL

// "Sun, 06 Nov 1994 08:49:37 GMT" into out (at least 30 bytes).
void FormatHttpDate(const DateRecord& date, char* out);
// RFC 822, RFC 850 or asctime: 0 with every field set, or -1 after one
// diagnostic line naming the failed check.
int ParseHttpDate(const char* text, DateRecord* date);
// 1 when the file must be sent in full, 0 when it was not modified since the
// (non-empty) text's date.
int IsModifiedSince(const DateRecord& fileDate, const char* ifModifiedSince);

}  // namespace kelvo
