#pragma once
// Handles of the Win32 backend in their native shapes, without <windows.h>:
// a HANDLE is a pointer, a SOCKET an unsigned integer of pointer size.
#include <cstddef>
#include <cstdint>

namespace kelvo {

// The local path separator; a path of it alone names the current drive's root.
inline constexpr char kPathSeparator = '\\';
inline constexpr const char* kPathSeparatorText = "\\";
// A folder entry's name in UTF-8, NUL included: 255 UTF-16 units take up to
// 765 bytes.
inline constexpr std::size_t kEntryLinkNameCapacity = 768;

using FileHandle = void*;
// INVALID_HANDLE_VALUE: the all-ones pointer.
inline FileHandle const kInvalidFile = reinterpret_cast<FileHandle>(~std::uintptr_t{0});

using SocketHandle = std::uintptr_t;
// INVALID_SOCKET.
inline constexpr SocketHandle kInvalidSocket = ~std::uintptr_t{0};

struct ProcessHandle {
    void* process = nullptr;  // the process
    void* job = nullptr;      // the job object holding it and everything it starts
    void* script = nullptr;   // the script it was started from, held unchanged until it is reaped
};
// True when both handles stand for the same child.
inline bool IsSameProcess(const ProcessHandle& a, const ProcessHandle& b)
{
    return a.process == b.process;
}

struct ProcessGroupHandle {
    void* job = nullptr;  // the job object; null: none
};

}  // namespace kelvo
