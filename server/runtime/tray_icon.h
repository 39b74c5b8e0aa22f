#pragma once
// The status icon: connections being served now and requests answered since
// start-up, shown in its tip; its menu's "Shutdown" ends the server.
#include <cstdint>
#include <string>

#include "platform/message_loop.h"

namespace kelvo {

inline constexpr unsigned kTrayIconId = 1006;
inline constexpr unsigned kTrayCallbackMessage = kMessageUser + 69;  // 1093
inline constexpr int kShutdownCommand = 1;

void AddTrayIcon(WindowHandle window);
void RemoveTrayIcon();
// 1 when it opened the menu, else 0.
std::intptr_t OnTrayMessage(WindowHandle window, std::uintptr_t wParam, std::intptr_t lParam);
void ShowTrayMenu(WindowHandle window);

void ConnectionOpened();
void ConnectionClosed();
void RequestServed();
// The tip as it reads now.
std::string TrayTipText();

}  // namespace kelvo
