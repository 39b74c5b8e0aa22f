#pragma once
// Internal to the Win32 implementation; include after windows_api.h.

namespace kelvo {

// The real window behind the hidden window created last (the server's main
// window): the notification icon and its menu belong to it. Null before one
// exists.
HWND CurrentHiddenWindow();

}  // namespace kelvo
