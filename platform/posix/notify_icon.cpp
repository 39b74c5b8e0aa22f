#include "platform/notify_icon.h"

#include <bsd/unistd.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/time.h"

namespace kelvo {
namespace {

constexpr const char* kTitlePrefix = "kelvo: ";
constexpr std::uint64_t kStatusIntervalMs = 1000;
// The title's own area, far more than any tip needs, at the start of a page
// of its own (so its end lies inside the mapping too).
constexpr std::size_t kTitleAreaSize = 256;
constexpr std::size_t kTitlePageSize = 4096;
constexpr std::size_t kTipCapacity = 128;

enum TitleWay {
    kNoTitle,
    kOwnArea,     // the kernel shows our own page as the arguments
    kOverArgs,    // the title library writes over the original arguments
};
TitleWay titleWay = kNoTitle;
char* ownArea = nullptr;
// The program's own name as it was started: the library writes over it.
char* originalName = nullptr;
std::size_t originalLength = 0;
bool underSystemd = false;
MenuChooser menuChooser = nullptr;

// The fields of /proc/self/stat (numbered from 1) that PR_SET_MM_MAP takes
// back as they are.
enum StatField {
    kStartCode = 26, kEndCode = 27, kStartStack = 28,
    kStartData = 45, kEndData = 46, kStartBrk = 47, kEnvStart = 50, kEnvEnd = 51,
    kLastStatField = kEnvEnd,
};

// Reads this process's memory layout without allocating (the heap's end must
// not move before it is handed back to the kernel).
bool ReadOwnLayout(unsigned long long (&fields)[kLastStatField + 1])
{
    char text[2048];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    // The name in parentheses may hold blanks and parentheses of its own.
    char* at = std::strrchr(text, ')');
    if (at == nullptr) return false;
    at += 1;
    for (int field = 3; field <= kLastStatField; ++field) {
        while (*at == ' ') ++at;
        if (*at == '\0') return false;
        char* end = nullptr;
        fields[field] = std::strtoull(at, &end, 10);
        if (end == at) {
            // The state (field 3) is a letter.
            while (*end != ' ' && *end != '\0') ++end;
        }
        at = end;
    }
    return true;
}

// The kernel shows /proc/PID/cmdline (and so ps) from the area the arguments
// were given in. A small start (systemd, env -i) leaves too little room there
// for the whole tip, so the area is moved to a page of our own. PR_SET_MM_MAP
// needs no privilege; every other field goes back as it is. Call before any
// other thread runs: the heap's end is read here and handed back.
bool MoveTitleArea()
{
    void* page = mmap(nullptr, kTitlePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    char* area = static_cast<char*>(page);
    // A last byte that is not NUL tells the kernel to show the area up to
    // its first NUL, as it does for a title written over the arguments.
    area[kTitleAreaSize - 1] = ' ';
    unsigned long long fields[kLastStatField + 1] = {};
    if (!ReadOwnLayout(fields)) {
        munmap(page, kTitlePageSize);
        return false;
    }
    prctl_mm_map map{};
    map.start_code = fields[kStartCode];
    map.end_code = fields[kEndCode];
    map.start_data = fields[kStartData];
    map.end_data = fields[kEndData];
    map.start_brk = fields[kStartBrk];
    map.start_stack = fields[kStartStack];
    map.arg_start = reinterpret_cast<std::uintptr_t>(area);
    map.arg_end = reinterpret_cast<std::uintptr_t>(area) + kTitleAreaSize;
    map.env_start = fields[kEnvStart];
    map.env_end = fields[kEnvEnd];
    map.exe_fd = static_cast<std::uint32_t>(-1);
    map.brk = static_cast<std::uint64_t>(syscall(SYS_brk, 0));
    if (prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) != 0) {
        munmap(page, kTitlePageSize);
        return false;
    }
    ownArea = area;
    return true;
}

void ShowTitle(const char* tip)
{
    if (titleWay == kOwnArea) {
        std::size_t prefix = std::strlen(kTitlePrefix);
        std::size_t length = std::min(std::strlen(tip), kTitleAreaSize - prefix - 2);
        std::memcpy(ownArea, kTitlePrefix, prefix);
        std::memcpy(ownArea + prefix, tip, length);
        ownArea[prefix + length] = '\0';
    } else if (titleWay == kOverArgs) {
        setproctitle("-%s%s", kTitlePrefix, tip);
        // A title exactly as long as the original name gets a blank appended
        // by the library; the kernel shows the name's own area as it is.
        if (std::strlen(kTitlePrefix) + std::strlen(tip) == originalLength) originalName[originalLength] = '\0';
    }
}

// STATUS= at most once a second, and always the latest tip: a tip that comes
// too soon is sent by a thread of its own once the second has passed. The
// state is never destroyed, so a process may end without stopping it.
struct StatusSender {
    std::mutex lock;
    std::condition_variable wake;
    FixedText<kTipCapacity> latest;
    bool pending = false;
    bool stopping = false;
    bool sentOnce = false;
    std::uint64_t lastSentMs = 0;
    std::thread thread;
};

StatusSender& Sender()
{
    static StatusSender* sender = new StatusSender;
    return *sender;
}

// With the lock held.
void SendLatest(StatusSender& sender)
{
    sd_notifyf(0, "STATUS=%s", sender.latest.c_str());
    sender.pending = false;
    sender.sentOnce = true;
    sender.lastSentMs = TickCountMs();
}

void RunStatusSender()
{
    StatusSender& sender = Sender();
    std::unique_lock<std::mutex> lock(sender.lock);
    for (;;) {
        sender.wake.wait(lock, [&] { return sender.pending || sender.stopping; });
        if (sender.stopping) break;
        std::uint64_t due = sender.lastSentMs + kStatusIntervalMs;
        std::uint64_t now = TickCountMs();
        if (sender.sentOnce && now < due) {
            sender.wake.wait_for(lock, std::chrono::milliseconds(due - now), [&] { return sender.stopping; });
            if (sender.stopping) break;
        }
        SendLatest(sender);
    }
    // The last tip is not lost at the end.
    if (sender.pending) SendLatest(sender);
}

void ShowStatus(const char* tip)
{
    if (!underSystemd) return;
    StatusSender& sender = Sender();
    std::lock_guard<std::mutex> lock(sender.lock);
    if (sender.stopping) return;
    sender.latest.Assign(tip);
    // Due: sent at once, in order with what the caller sends next.
    if (!sender.pending && (!sender.sentOnce || TickCountMs() - sender.lastSentMs >= kStatusIntervalMs)) {
        SendLatest(sender);
        return;
    }
    sender.pending = true;
    if (!sender.thread.joinable()) sender.thread = std::thread(RunStatusSender);
    sender.wake.notify_one();
}

void StopStatusSender()
{
    if (!underSystemd) return;
    StatusSender& sender = Sender();
    {
        std::lock_guard<std::mutex> lock(sender.lock);
        sender.stopping = true;
        sender.wake.notify_one();
    }
    if (sender.thread.joinable()) sender.thread.join();
}

void ShowTip(const char* tip)
{
    ShowTitle(tip);
    ShowStatus(tip);
}

}  // namespace

void InitProcessTitle(int argc, char** argv, char** envp)
{
    underSystemd = std::getenv("NOTIFY_SOCKET") != nullptr;
    if (MoveTitleArea()) {
        titleWay = kOwnArea;
        return;
    }
    // Where the kernel refuses, the title has only the room of the original
    // arguments and environment.
    if (argc < 1 || argv[0] == nullptr) return;
    originalName = argv[0];
    originalLength = std::strlen(argv[0]);
    setproctitle_init(argc, argv, envp);
    titleWay = kOverArgs;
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
    StopStatusSender();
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

}  // namespace kelvo
