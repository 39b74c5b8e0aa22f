// The file calls built on the backend's own, the same on every system.
#include "platform/files.h"

namespace kelvo {

int OpenFileForReading(const char* path, FileHandle* file)
{
    return OpenFileForReadingWithInfo(path, file, nullptr, nullptr);
}

}  // namespace kelvo
