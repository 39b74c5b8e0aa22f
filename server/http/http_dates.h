#pragma once
#include <cstddef>

#include "platform/text.h"
#include "platform/time.h"

namespace kelvo {

inline constexpr std::size_t kHttpDateCapacity = 30;  // 29 characters and the NUL

// "Sun, 06 Nov 1994 08:49:37 GMT": the form of Date-like header values and
// of the activity logs' dates.
using HttpDateText = FixedText<kHttpDateCapacity>;

// "Sun, 06 Nov 1994 08:49:37 GMT" into out (at least 30 bytes).
void FormatHttpDate(const DateRecord& date, char* out);
// A date record as its HTTP date text.
void FormatDateText(const DateRecord& date, HttpDateText& text);
// The current UTC time as an HTTP date text.
void FormatCurrentDate(HttpDateText& text);
// RFC 822, RFC 850 or asctime: 0 with every field set, or -1 after one
// diagnostic line naming the failed check.
int ParseHttpDate(const char* text, DateRecord* date);
// True when the file must be sent in full, false when it was not modified
// since the (non-empty) text's date. A text that is no date sends the file.
bool IsModifiedSince(const DateRecord& fileDate, const char* ifModifiedSince);

}  // namespace kelvo
