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

#include "platform/handles.h"

namespace kelvo {

// Our handle types are the native ones in shapes of their own (a HANDLE is
// a void*, a SOCKET an unsigned integer of pointer size); every conversion
// between them is made here.
static_assert(sizeof(SOCKET) == sizeof(SocketHandle), "a SOCKET is a SocketHandle");

inline HANDLE HandleOf(FileHandle file)
{
    return static_cast<HANDLE>(file);
}
inline FileHandle FileOf(HANDLE handle)
{
    return static_cast<FileHandle>(handle);
}
inline SOCKET SocketOf(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}
inline SocketHandle SocketHandleOf(SOCKET socket)
{
    return static_cast<SocketHandle>(socket);
}
// A SOCKET is a kernel handle too (for SetHandleInformation).
inline HANDLE HandleOfSocket(SOCKET socket)
{
    return reinterpret_cast<HANDLE>(socket);
}

}  // namespace kelvo
