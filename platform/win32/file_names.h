#pragma once
// What the files layer accepts as the name of a disk file on Windows.
#include <string_view>

namespace kelvo {

// False for what is not a plain disk file name: a device name (NUL, CON,
// COM1, ... with or without an extension) in any element, an element ending
// in a dot or a blank (Windows drops those, so "secret.pl." would open
// "secret.pl"), a ":" anywhere but after a leading drive letter (streams such
// as "a::$DATA"), wildcard and quoting characters, and the "\\?\" and "\\.\"
// forms that bypass those rules.
bool IsPlainFilePath(std::string_view path);

}  // namespace kelvo
