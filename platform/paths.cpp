/*
 * Decides by the first character alone: a null or empty path is not absolute.
 */
#include "platform/paths.h"

namespace kelvo {

bool IsAbsolutePath(const char* path)
{
    return path != nullptr && path[0] == '/';
}

}  // namespace kelvo
