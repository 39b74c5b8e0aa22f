/*
 * Judges whether a path names an ordinary disk file, and converts names between bytes and UTF-16.
 * IsPlainFilePath drops a drive prefix, splits the rest at either separator and puts each element
 * through IsAcceptableElement, whose last test is the device names. WidePathOf splits the same way
 * but picks a code page for each element. Neither calls the other, so a caller that needs both the
 * check and the wide name must ask for both. No state is kept between calls.
 */
#include "platform/win32/file_names.h"

#include "platform/text.h"
#include "platform/win32/windows_api.h"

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
    // Without a dot, find gives npos and substr takes the whole element; ".txt" gives an empty
    // stem, which matches no device.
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
        // "COM" alone is too short to be a port, and "COM10" leaves "10", which matches none of
        // the forms below; "COM0" is refused like the others.
        if (stem.size() < 4 || !EqualsIgnoringCase(stem.substr(0, 3), device)) continue;
        std::string_view digit = stem.substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        // In the ANSI code page or, for the wide calls, in UTF-8.
        if (digit == "\xB9" || digit == "\xB2" || digit == "\xB3") return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

bool IsAcceptableElement(std::string_view element)
{
    // Empty elements come from leading, doubled or trailing separators. "." and ".." must pass
    // here, before the test for a final dot would refuse them.
    if (element.empty() || element == "." || element == "..") return true;
    if (element.back() == '.' || element.back() == ' ') return false;
    if (element.find(':') != std::string_view::npos) return false;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
    // 0x20 and rule out every non-ASCII name.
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

// Appends text in the code page given; false when it is not valid there.
bool AppendWide(std::string_view text, UINT codePage, DWORD flags, std::wstring* wide)
{
    // The system call reports an empty input as a failure, yet WidePathOf passes empty elements.
    if (text.empty()) return true;
    // Only counts. Invalid UTF-8 under MB_ERR_INVALID_CHARS fails here, before wide has grown, so
    // WidePathOf can try the same element again in the ANSI code page.
    int count = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (count <= 0) return false;
    std::size_t start = wide->size();
    wide->resize(start + static_cast<std::size_t>(count));
    return MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide->data() + start,
                               count) == count;
}

bool IsAscii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool NarrowOf(std::wstring_view wide, UINT codePage, std::string* text)
{
    text->clear();
    if (wide.empty()) return true;
    int count = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
    if (count <= 0) return false;
    text->resize(static_cast<std::size_t>(count));
    return WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text->data(), count, nullptr,
                               nullptr) == count;
}

}  // namespace

bool WidePathOf(std::string_view path, std::wstring* wide)
{
    wide->clear();
    while (!path.empty()) {
        std::size_t end = 0;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        std::string_view element = path.substr(0, end);
        // ASCII reads the same in both; invalid UTF-8 is the ANSI code page's.
        bool read = IsAscii(element) ? AppendWide(element, CP_ACP, 0, wide)
                                      : AppendWide(element, CP_UTF8, MB_ERR_INVALID_CHARS, wide) ||
                                            AppendWide(element, CP_ACP, 0, wide);
        if (!read) return false;
        // The separator stays as written, "/" or "\\".
        if (end < path.size()) wide->push_back(static_cast<wchar_t>(path[end]));
        path.remove_prefix(end < path.size() ? end + 1 : end);
    }
    return true;
}

bool AppendAnsiText(std::string_view text, std::wstring* wide)
{
    return AppendWide(text, CP_ACP, 0, wide);
}

bool Utf8Of(std::wstring_view wide, std::string* text)
{
    return NarrowOf(wide, CP_UTF8, text);
}

bool AnsiOf(std::wstring_view wide, std::string* text)
{
    return NarrowOf(wide, CP_ACP, text);
}

bool IsPlainFilePath(std::string_view path)
{
    if (path.empty()) return false;
    // Must come before the loop, which would take "\\\\.\\x" as two empty elements, "." and "x",
    // and accept it.
    if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == '?' || path[2] == '.'))
        return false;
    // "C:nul" is thus judged as "nul" and refused, while "C:" alone leaves nothing to check and is
    // accepted.
    if (HasDrivePrefix(path)) path.remove_prefix(2);
    while (!path.empty()) {
        std::size_t end = 0;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (!IsAcceptableElement(path.substr(0, end))) return false;
        path.remove_prefix(end < path.size() ? end + 1 : end);
    }
    return true;
}

}  // namespace kelvo
