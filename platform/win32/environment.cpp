#include "platform/environment.h"

#include "platform/win32/windows_api.h"

namespace kelvo {

void PrepareProcess()
{
    // Winsock raises no signal for a connection that went away: nothing to set.
}

// A service or a non-interactive logon runs on a window station no one sees.
bool HasDisplay()
{
    HWINSTA station = GetProcessWindowStation();
    if (station == nullptr) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace kelvo
