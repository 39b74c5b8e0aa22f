#include "control_panel/panel/names.h"

namespace kelvo::panel {

std::string TrimBlanks(std::string_view text)
{
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(' ');
    // For "  ab " start is 2 and end is 3, so two characters are kept; the + 1 counts the one at
    // end.
    return std::string(text.substr(start, end - start + 1));
}

std::string RemotePathOf(std::string_view typed)
{
    std::string text = TrimBlanks(typed);
    if (text.empty() || text.back() != '/') text += '/';
    if (text.front() != '/') text.insert(text.begin(), '/');
    return text;
}

std::string NameRefusal(std::string_view what, std::string_view name, std::size_t capacity)
{
    std::string message(what);
    if (name.empty()) return message + " cannot be empty";
    if (name.find('\\') != std::string_view::npos) return message + " cannot contain \"\\\"";
    // Length comes last, so an empty name or a backslash is reported first.
    return LengthRefusal(what, name, capacity);
}

std::string LengthRefusal(std::string_view what, std::string_view text, std::size_t capacity)
{
    if (text.size() <= capacity) return {};
    std::string message(what);
    message += " cannot be longer than ";
    message += std::to_string(capacity);
    message += " characters";
    return message;
}

}  // namespace kelvo::panel
