// The notification-area icon of the server's hidden window, with its popup
// menu. Without a desktop (no display, a service) the icon cannot be added:
// the server runs on without it, as it must.
#include "platform/notify_icon.h"

#include <cstring>
#include <mutex>

#include "platform/win32/windows_api.h"
#include "platform/win32/hidden_window.h"

#include <shellapi.h>

namespace kelvo {
namespace {

// The icon's id and the message it posts, as the server's window expects them.
constexpr UINT kIconId = 1006;
constexpr UINT kIconCallbackMessage = WM_USER + 69;

std::mutex iconLock;
bool iconShown = false;
HICON icon = nullptr;
MenuChooser menuChooser = nullptr;

// Called with the icon lock held, and only once the window exists: the
// tip changes with every request, and without a window there is no icon.
NOTIFYICONDATAA IconData(HWND window, const char* tip)
{
    if (icon == nullptr) icon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    NOTIFYICONDATAA data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON;
    data.uCallbackMessage = kIconCallbackMessage;
    data.hIcon = icon;
    if (tip != nullptr) {
        std::strncpy(data.szTip, tip, sizeof data.szTip - 1);
        data.szTip[sizeof data.szTip - 1] = '\0';
    }
    return data;
}

}  // namespace

void InitProcessTitle(int, char**, char**)
{
    // The process title is the icon's tip on Windows: nothing to prepare.
}

int AddNotifyIcon(const char* tip)
{
    std::lock_guard<std::mutex> lock(iconLock);
    HWND window = CurrentHiddenWindow();
    if (window == nullptr) return -1;
    NOTIFYICONDATAA data = IconData(window, tip);
    if (!Shell_NotifyIconA(NIM_ADD, &data)) return -1;
    iconShown = true;
    return 0;
}

int ModifyNotifyIcon(const char* tip)
{
    std::lock_guard<std::mutex> lock(iconLock);
    HWND window = CurrentHiddenWindow();
    if (window == nullptr) return -1;
    NOTIFYICONDATAA data = IconData(window, tip);
    if (!iconShown) {
        // A desktop that came up after the start gets the icon now.
        if (!Shell_NotifyIconA(NIM_ADD, &data)) return -1;
        iconShown = true;
        return 0;
    }
    return Shell_NotifyIconA(NIM_MODIFY, &data) ? 0 : -1;
}

int DeleteNotifyIcon()
{
    std::lock_guard<std::mutex> lock(iconLock);
    HWND window = CurrentHiddenWindow();
    if (!iconShown || window == nullptr) return 0;
    NOTIFYICONDATAA data = IconData(window, nullptr);
    iconShown = false;
    return Shell_NotifyIconA(NIM_DELETE, &data) ? 0 : -1;
}

void NotifyServiceReady()
{
}

void NotifyServiceStopping()
{
}

void SetMenuChooser(MenuChooser chooser)
{
    menuChooser = chooser;
}

int TrackPopupMenu(const char* const* items, const int* commands, int count)
{
    if (menuChooser != nullptr) return menuChooser(items, commands, count);
    HWND window = CurrentHiddenWindow();
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr || window == nullptr) {
        if (menu != nullptr) DestroyMenu(menu);
        return 0;
    }
    for (int i = 0; i < count; ++i) AppendMenuA(menu, MF_STRING, static_cast<UINT_PTR>(commands[i]), items[i]);
    POINT cursor{};
    GetCursorPos(&cursor);
    // The menu closes when the user clicks elsewhere only if the window is
    // in the foreground first.
    SetForegroundWindow(window);
    int chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0,
                                  window, nullptr);
    PostMessageA(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    return chosen;
}

}  // namespace kelvo
