/*
 * Judges a path by its text alone, without asking the file system. IsPlainFilePath refuses the "?"
 * and "." prefixes, sets a drive prefix aside and walks the remaining elements. The first one that
 * IsAcceptableElement rejects fails the whole path.
 */
#include "platform/win32/file_names.h"

#include "platform/text.h"

namespace kelvo {
namespace {

constexpr std::string_view kDeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
constexpr std::string_view kNumberedDevices[] = {"COM", "LPT"};
constexpr std::string_view kForbiddenCharacters = "*?\"<>|";

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// The part of an element Windows matches against device names: up to the
// first dot, blanks at its end dropped ("nul .txt" is NUL too).
std::string_view DeviceStem(std::string_view element)
{
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    return stem;
}

bool IsDeviceName(std::string_view element)
{
    std::string_view stem = DeviceStem(element);
    for (std::string_view device : kDeviceNames)
        if (EqualsIgnoringCase(stem, device)) return true;
    // COM1..COM9, LPT1..LPT9, and the superscript digits Windows takes too.
    for (std::string_view device : kNumberedDevices) {
        // The length test guarantees a character after the three letters, so plain "COM" is no
        // device.
        if (stem.size() < 4 || !EqualsIgnoringCase(stem.substr(0, 3), device)) continue;
        std::string_view digit = stem.substr(3);
        // Exactly one digit counts: "COM1.txt" is refused, "COM10" is an ordinary name.
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xB9" || digit == "\xB2" || digit == "\xB3") return true;
    }
    return false;
}

bool IsAcceptableElement(std::string_view element)
{
    // Empty elements come from leading or doubled separators. "." and ".." must pass before the
    // trailing-dot test, which would refuse them.
    if (element.empty() || element == "." || element == "..") return true;
    if (element.back() == '.' || element.back() == ' ') return false;
    if (element.find(':') != std::string_view::npos) return false;
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and be
    // refused as control characters.
    for (char c : element)
        if (kForbiddenCharacters.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20)
            return false;
    return !IsDeviceName(element);
}

bool HasDrivePrefix(std::string_view path)
{
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

bool IsPlainFilePath(std::string_view path)
{
    if (path.empty()) return false;
    if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == '?' || path[2] == '.'))
        return false;
    // Removed first, since the colon test would refuse "C:". "C:\a\b.txt" leaves the elements "",
    // "a" and "b.txt".
    if (HasDrivePrefix(path)) path.remove_prefix(2);
    while (!path.empty()) {
        std::size_t end = 0;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (!IsAcceptableElement(path.substr(0, end))) return false;
        // Takes the separator along with the element; the last element has none, and end + 1 would
        // run past the view.
        path.remove_prefix(end < path.size() ? end + 1 : end);
    }
    return true;
}

}  // namespace kelvo
