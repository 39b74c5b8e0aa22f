#pragma once
// What the files layer accepts as the name of a disk file on Windows.
#include <string>
#include <string_view>

namespace kelvo {

// False for what is not a plain disk file name: a device name (NUL, CON,
// COM1, ... with or without an extension) in any element, an element ending
// in a dot or a blank (Windows drops those, so "secret.pl." would open
// "secret.pl"), a ":" anywhere but after a leading drive letter (streams such
// as "a::$DATA"), wildcard and quoting characters, and the "\\?\" and "\\.\"
// forms that bypass those rules.
bool IsPlainFilePath(std::string_view path);

// The name the wide-character file calls take for path. Each element is read
// as UTF-8 where it is valid UTF-8, as a browser sends a name, and in the
// ANSI code page otherwise, as configured folders and older links give it:
// a folder named in the ANSI code page holds files asked for in UTF-8.
bool WidePathOf(std::string_view path, std::wstring* wide);
// Text in the ANSI code page, as the ANSI calls read it, appended to wide.
bool AppendAnsiText(std::string_view text, std::wstring* wide);
// What the wide calls name, as the server's texts hold it: in UTF-8, which
// holds every name, or in the ANSI code page (as the ANSI calls would give
// it, characters it lacks written as its default).
bool Utf8Of(std::wstring_view wide, std::string* text);
bool AnsiOf(std::wstring_view wide, std::string* text);

}  // namespace kelvo
