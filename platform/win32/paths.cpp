// Windows paths: "C:\..." (either separator) or a share "\\server\...".
// "C:file" is relative to the drive's working directory and "\file" to the
// working drive: neither is absolute.
#include "platform/paths.h"

namespace kelvo {
namespace {

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool IsDriveLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool IsAbsolutePath(const char* path)
{
    if (path == nullptr || path[0] == '\0') return false;
    if (IsDriveLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) return true;
    return IsSeparator(path[0]) && IsSeparator(path[1]);
}

}  // namespace kelvo
