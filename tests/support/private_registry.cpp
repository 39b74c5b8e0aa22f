// What a private registry does alike on every system.
#include "tests/support/private_registry.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kelvo::test {

std::string PrivateRegistry::Comparable(const std::string& regText)
{
    if (KeepsValueOrder()) return regText;
    // Lines end in CR LF; a value whose line ends in a backslash goes on in
    // the next line.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < regText.size();) {
        std::size_t end = regText.find("\r\n", at);
        end = end == std::string::npos ? regText.size() : end + 2;
        lines.push_back(regText.substr(at, end - at));
        at = end;
    }
    std::string out;
    std::vector<std::string> values;
    auto flush = [&] {
        std::sort(values.begin(), values.end());
        for (const std::string& value : values) out += value;
        values.clear();
    };
    bool continued = false;
    for (const std::string& line : lines) {
        bool isValue = line.starts_with("\"") || line.starts_with("@=");
        if (continued) {
            values.back() += line;
        } else if (isValue) {
            values.push_back(line);
        } else {
            flush();
            out += line;
        }
        std::string_view body(line);
        if (body.ends_with("\r\n")) body.remove_suffix(2);
        continued = (isValue || continued) && body.ends_with("\\");
    }
    flush();
    return out;
}

}  // namespace kelvo::test
