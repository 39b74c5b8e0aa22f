#pragma once
// The notification-area icon of a process without a desktop: its tip becomes
// the process title ("kelvo: " + tip, as ps and /proc/PID/cmdline show it),
// and under systemd (NOTIFY_SOCKET set) the service status, sent at most once
// a second and always ending at the latest tip.

namespace kelvo {

// Makes room for the whole title: the area the kernel shows as the arguments
// moves to a page of the process's own. Where the kernel refuses that, the
// title is written over argv and the environment, as far as they reach.
// Call first thing in main, before any other thread exists.
void InitProcessTitle(int argc, char** argv, char** envp);

[[nodiscard]] int AddNotifyIcon(const char* tip);
[[nodiscard]] int ModifyNotifyIcon(const char* tip);
[[nodiscard]] int DeleteNotifyIcon();

void NotifyServiceReady();
void NotifyServiceStopping();

// The icon's popup menu: shows the items and returns the chosen command, 0
// when dismissed. Without a desktop nothing is shown and the chooser set here
// (a desktop skin, or a test) decides.
using MenuChooser = int (*)(const char* const* items, const int* commands, int count);
void SetMenuChooser(MenuChooser chooser);
[[nodiscard]] int TrackPopupMenu(const char* const* items, const int* commands, int count);

}  // namespace kelvo
