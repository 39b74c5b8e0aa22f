#pragma once
// <windows.h> for the Win32 implementations. Include it after every header of
// ours: it defines as macros names that our headers declare (WM_DESTROY,
// FD_ACCEPT, ...), and it renames DispatchMessage and GetFileAttributes to
// their ...A forms, which would rename ours with them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#undef DispatchMessage
#undef GetFileAttributes

#include <cstdint>

namespace kelvo {

// Our handle types are ints; every Win32 handle and SOCKET of a 32-bit
// process fits one. Every conversion between them is made here.
static_assert(sizeof(HANDLE) <= sizeof(int), "handles fit the portable int handles");

inline HANDLE HandleOf(int value)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}
inline int IntOf(HANDLE handle)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}
inline SOCKET SocketOf(int value)
{
    return static_cast<SOCKET>(static_cast<unsigned>(value));
}
inline int IntOf(SOCKET socket)
{
    return static_cast<int>(socket);
}
// A SOCKET is a kernel handle too (for SetHandleInformation).
inline HANDLE HandleOfSocket(SOCKET socket)
{
    return reinterpret_cast<HANDLE>(socket);
}

}  // namespace kelvo
