#include "control_panel/panel/directory_check.h"

#include "platform/files.h"

namespace kelvo::panel {

int NormaliseAndCheckDirectory(std::string& text, std::size_t capacity)
{
    std::string path = text;
    if (!text.empty() && text.back() == kPathSeparator) {
        // A root ("/", "C:\") names itself; any other directory is looked
        // up without its separator.
        if (IsAbsolutePath(std::string_view(path).substr(0, path.size() - 1))) path.pop_back();
    } else {
        text += kPathSeparator;
    }
    if (text.size() > capacity) return -1;
    if (!IsAbsolutePath(path)) return -1;
    FileAttributes attributes{};
    if (GetPathAttributes(path.c_str(), &attributes) != 0 || !attributes.isDirectory) return -1;
    return 0;
}

}  // namespace kelvo::panel
