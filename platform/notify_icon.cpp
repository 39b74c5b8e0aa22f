#include "platform/notify_icon.h"

#include <bsd/unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <systemd/sd-daemon.h>

#include "platform/time.h"

namespace kelvo {
namespace {

constexpr std::uint64_t kStatusIntervalMs = 1000;

bool titleReady = false;
// The program's own name as it was started: the title is written over it.
char* titleArea = nullptr;
std::size_t originalLength = 0;
bool underSystemd = false;
std::uint64_t lastStatusMs = 0;
bool statusSent = false;
MenuChooser menuChooser = nullptr;
std::mutex statusLock;

void ShowTip(const char* tip)
{
    if (titleReady) {
        setproctitle("-kelvo: %s", tip);
        // A title exactly as long as the original name gets a blank appended
        // by the library; the kernel shows the name's own area as it is.
        if (std::strlen("kelvo: ") + std::strlen(tip) == originalLength) titleArea[originalLength] = '\0';
    }
    if (!underSystemd) return;
    std::lock_guard<std::mutex> lock(statusLock);
    std::uint64_t now = TickCountMs();
    if (statusSent && now - lastStatusMs < kStatusIntervalMs) return;
    statusSent = true;
    lastStatusMs = now;
    sd_notifyf(0, "STATUS=%s", tip);
}

}  // namespace

void InitProcessTitle(int argc, char** argv, char** envp)
{
    if (argc < 1 || argv[0] == nullptr) return;
    titleArea = argv[0];
    originalLength = std::strlen(argv[0]);
    setproctitle_init(argc, argv, envp);
    titleReady = true;
    underSystemd = std::getenv("NOTIFY_SOCKET") != nullptr;
}

int AddNotifyIcon(const char* tip)
{
    ShowTip(tip);
    return 0;
}

int ModifyNotifyIcon(const char* tip)
{
    ShowTip(tip);
    return 0;
}

int DeleteNotifyIcon()
{
    return 0;
}

void NotifyServiceReady()
{
    if (underSystemd) sd_notify(0, "READY=1");
}

void NotifyServiceStopping()
{
    if (underSystemd) sd_notify(0, "STOPPING=1");
}

void SetMenuChooser(MenuChooser chooser)
{
    menuChooser = chooser;
}

int TrackPopupMenu(const char* const* items, const int* commands, int count)
{
    return menuChooser != nullptr ? menuChooser(items, commands, count) : 0;
}

void IgnoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kelvo
