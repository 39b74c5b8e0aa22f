#pragma once
// The handle types of the backend being built: descriptors and process ids
// on POSIX, kernel handles and sockets on Windows. Code above the platform
// layer only stores, compares with the kInvalid* values and passes them on.
// The local path separator differs by system too and comes with them, as
// does the room a folder entry's name takes in UTF-8.
#if defined(_WIN32)
#include "platform/win32/handles.h"
#else
#include "platform/posix/handles.h"
#endif
