#include "control_panel/panel/directory_check.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace kelvo::panel {

int NormaliseAndCheckDirectory(std::string& text, std::size_t capacity)
{
    std::string path = text;
    if (text == kPathSeparatorText) {
        // The root names itself.
    } else if (!text.empty() && text.back() == kPathSeparator) {
        path.pop_back();
    } else {
        text += kPathSeparator;
    }
    if (text.size() > capacity) return -1;
    if (!IsAbsolutePath(path.c_str())) return -1;
    FileAttributes attributes{};
    if (GetFileAttributes(path.c_str(), &attributes) != 0 || !attributes.isDirectory) return -1;
    return 0;
}

}  // namespace kelvo::panel
