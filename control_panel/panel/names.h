#pragma once
// What the registry can store faithfully, and blanks around typed texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::panel {

// The text without blanks at either end.
std::string TrimBlanks(std::string_view text);
// A typed remote path as the Paths page keeps it: trimmed, with "/" at
// either end.
std::string RemotePathOf(std::string_view typed);

// Why a sub-key name cannot be stored ("" when it can): empty, holding the
// key separator "\", or longer than capacity. what opens the message
// ("A user name").
std::string NameRefusal(std::string_view what, std::string_view name, std::size_t capacity);
// Why a value's text is too long for the load to read back ("" when not).
std::string LengthRefusal(std::string_view what, std::string_view text, std::size_t capacity);

}  // namespace kelvo::panel
