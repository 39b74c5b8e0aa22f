#pragma once
// Handles of the POSIX backend: descriptors and process ids.
#include <cstddef>

namespace kelvo {

// The local path separator; a path of it alone names the root.
inline constexpr char kPathSeparator = '/';
inline constexpr const char* kPathSeparatorText = "/";
// A folder entry's name in UTF-8, NUL included: the system's names are that already.
inline constexpr std::size_t kEntryLinkNameCapacity = 256;

using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

struct ProcessHandle {
    int id = -1;         // the process, also the id of its process group
    int exitWatch = -1;  // readable once the process has ended; -1 where the system offers none
};
// True when both handles stand for the same child.
inline bool IsSameProcess(const ProcessHandle& a, const ProcessHandle& b)
{
    return a.id == b.id;
}

struct ProcessGroupHandle {
    int id = -1;  // the process group; -1: none
};

}  // namespace kelvo
