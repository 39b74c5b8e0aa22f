#include "server/runtime/tray_icon.h"

#include <mutex>

#include "platform/notify_icon.h"
#include "platform/text.h"

namespace kelvo {
namespace {

std::mutex trayLock;
std::int32_t activeConnections = 0;
std::int32_t servedRequests = 0;
FixedText<64> tip{"Kelvo! 0 Active 0 Served"};

// Called with the tray lock held, so tips are built from whole pairs and
// handed over in order.
void BuildAndShowTip()
{
    tip.Assign("Kelvo! ");
    tip.AppendNumber(activeConnections);
    tip.Append(" Active ");
    tip.AppendNumber(servedRequests);
    tip.Append(" Served");
    static_cast<void>(ModifyNotifyIcon(tip.c_str()));  // the server serves with or without its tip
}

}  // namespace

void AddTrayIcon(WindowHandle)
{
    std::lock_guard<std::mutex> lock(trayLock);
    activeConnections = 0;
    servedRequests = 0;
    tip.Assign("Kelvo! 0 Active 0 Served");
    static_cast<void>(AddNotifyIcon(tip.c_str()));  // the server serves with or without its icon
}

void RemoveTrayIcon()
{
    static_cast<void>(DeleteNotifyIcon());  // the process is ending: nothing is left to show it
}

std::intptr_t OnTrayMessage(WindowHandle window, std::uintptr_t wParam, std::intptr_t lParam)
{
    if (wParam == kTrayIconId && static_cast<unsigned>(lParam) == kMessageRightButtonDown) {
        ShowTrayMenu(window);
        return 1;
    }
    return 0;
}

void ShowTrayMenu(WindowHandle window)
{
    const char* const items[] = {"Shutdown"};
    const int commands[] = {kShutdownCommand};
    if (TrackPopupMenu(items, commands, 1) == kShutdownCommand) DestroyWindow(window);
}

void ConnectionOpened()
{
    std::lock_guard<std::mutex> lock(trayLock);
    ++activeConnections;
    BuildAndShowTip();
}

void ConnectionClosed()
{
    std::lock_guard<std::mutex> lock(trayLock);
    --activeConnections;
    BuildAndShowTip();
}

void RequestServed()
{
    std::lock_guard<std::mutex> lock(trayLock);
    ++servedRequests;
    BuildAndShowTip();
}

std::string TrayTipText()
{
    std::lock_guard<std::mutex> lock(trayLock);
    return std::string(tip.view());
}

}  // namespace kelvo
