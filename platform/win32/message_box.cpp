#include "platform/message_box.h"

#include <cstdio>

#include "platform/win32/windows_api.h"

namespace kelvo {

void ShowMessageBox(const char* title, const char* text)
{
    // Without a desktop (a service, or no display at all) the box cannot be
    // shown and returns at once: the text then goes to standard error.
    if (MessageBoxA(nullptr, text, title, MB_OK | MB_ICONSTOP | MB_SETFOREGROUND) != 0) return;
    std::fprintf(stderr, "%s\n%s\n", title, text);
    std::fflush(stderr);
}

}  // namespace kelvo
