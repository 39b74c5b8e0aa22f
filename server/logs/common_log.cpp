#include "server/logs/common_log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/time.h"

namespace kelvo {
namespace {

constexpr std::size_t kWatcherStack = 64 * 1024;

using LogPath = FixedText<kMaxPath>;

// Tries of a taken log lock before the thread sleeps on it.
constexpr int kLogLockSpins = 200;

void PauseForLockHolder()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// The log's lock is held for one write at most, shorter than a worker's
// sleep and wake-up: a worker that finds it taken tries again for about
// that long first, so the holder, running on another CPU, usually gives it
// back without a wake-up call.
class LogLock {
public:
    void lock()
    {
        for (int spin = 0; spin < kLogLockSpins; ++spin) {
            if (mutex_.try_lock()) return;
            PauseForLockHolder();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

struct CommonLogFile {
    LogLock lock;  // everything below
    LogPath path;
    FileHandle file = kInvalidFile;
    // The lines written to file since it was last seen to have a name.
    std::string unconfirmed;
    std::uint64_t nameCheckedMs = 0;
    std::uint64_t opens = 0;  // of the log by its name: each may be in a new folder
    // Without a watcher, each line looks at the file first.
    bool lookEveryLine = false;
};

CommonLogFile commonLog;

// The thread told of changes in the log's folder.
struct Watcher {
    LogPath folder;
    FolderWatch watch = nullptr;
    ThreadHandle thread = nullptr;
    std::atomic<bool> stopping{false};
};

Watcher watcher;

// The functions below hold the log's lock.

void CloseLogFile()
{
    if (commonLog.file != kInvalidFile) static_cast<void>(CloseFile(commonLog.file));
    commonLog.file = kInvalidFile;
}

int OpenLogByName()
{
    if (OpenFileForAppending(commonLog.path.c_str(), &commonLog.file) != 0) {
        commonLog.file = kInvalidFile;
        return -1;
    }
    commonLog.nameCheckedMs = TickCountMs();
    ++commonLog.opens;
    return 0;
}

// The lines that may have been written after the removal go to a new file
// at the log's name. Opened by its name just now, it holds them as safely as
// any line written right after a look.
void ReplaceRemovedLog()
{
    CloseLogFile();
    std::string& lines = commonLog.unconfirmed;
    if (lines.empty()) return;  // the next line creates the new file
    if (OpenLogByName() == 0 && AppendToOpenFile(commonLog.file, lines.data(), lines.size()) != 0) CloseLogFile();
    lines.clear();
}

// Whether the file still has the log's name: a removed log is replaced; a
// moved one is closed, its lines staying with it, and the next line opens
// the name. The name itself is looked up when asked (a change in the folder)
// or once a recheck interval.
void LookAtLog(bool byName)
{
    if (commonLog.file == kInvalidFile) {
        commonLog.unconfirmed.clear();
        return;
    }
    if (IsFileRemoved(commonLog.file)) {
        ReplaceRemovedLog();
        return;
    }
    const std::uint64_t now = TickCountMs();
    if (byName || now - commonLog.nameCheckedMs >= kCommonLogRecheckMs) {
        commonLog.nameCheckedMs = now;
        if (!IsFileAtPath(commonLog.file, commonLog.path.c_str())) CloseLogFile();
    }
    // Every line so far reached a file that had a name after it was written.
    commonLog.unconfirmed.clear();
}

void WatchLoop()
{
    std::uint64_t watchedOpens = ~std::uint64_t{0};
    while (!watcher.stopping.load()) {
        std::uint64_t opens = 0;
        std::uint64_t waitMs = kCommonLogRecheckMs;
        {
            std::lock_guard<LogLock> guard(commonLog.lock);
            opens = commonLog.opens;
            if (!commonLog.unconfirmed.empty()) waitMs = kCommonLogConfirmMs;
        }
        // The folder again after the log was opened by its name: a folder
        // removed and made again is a new one at the same path.
        if (opens != watchedOpens) {
            watchedOpens = opens;
            static_cast<void>(WatchFolder(watcher.watch, watcher.folder.c_str()));
        }
        bool changed = false;
        // A wait that fails must not turn into a spin.
        if (WaitForFolderChange(watcher.watch, waitMs, &changed) != 0) SleepMs(static_cast<unsigned>(waitMs));
        if (watcher.stopping.load()) break;
        std::lock_guard<LogLock> guard(commonLog.lock);
        LookAtLog(changed);
    }
}

void StopWatcher()
{
    if (watcher.thread != nullptr) {
        watcher.stopping.store(true);
        static_cast<void>(WakeFolderWatch(watcher.watch));
        JoinThread(watcher.thread);
        watcher.thread = nullptr;
    }
    if (watcher.watch != nullptr) CloseFolderWatch(watcher.watch);
    watcher.watch = nullptr;
}

bool StartWatcher(const char* folder)
{
    if (!watcher.folder.Assign(folder) || OpenFolderWatch(&watcher.watch) != 0) {
        watcher.watch = nullptr;
        return false;
    }
    watcher.stopping.store(false);
    if (StartThread(WatchLoop, kWatcherStack, &watcher.thread) == 0) return true;
    watcher.thread = nullptr;
    StopWatcher();
    return false;
}

}  // namespace

void OpenCommonLog(const char* path, const char* folder)
{
    CloseCommonLog();  // an earlier one never closed
    bool writing = false;
    {
        std::lock_guard<LogLock> guard(commonLog.lock);
        if (!commonLog.path.Assign(path)) commonLog.path.Clear();
        commonLog.unconfirmed.reserve(kCommonLogUnconfirmedCapacity);
        commonLog.nameCheckedMs = TickCountMs();
        commonLog.lookEveryLine = false;
        writing = !commonLog.path.empty();
    }
    if (!writing || StartWatcher(folder)) return;
    // Nothing tells of a change: each line looks first, as a watch would.
    std::lock_guard<LogLock> guard(commonLog.lock);
    commonLog.lookEveryLine = true;
}

void CloseCommonLog()
{
    StopWatcher();
    std::lock_guard<LogLock> guard(commonLog.lock);
    LookAtLog(false);
    CloseLogFile();
    commonLog.unconfirmed.clear();
    commonLog.path.Clear();
}

void AppendCommonLogLine(std::string_view line)
{
    std::lock_guard<LogLock> guard(commonLog.lock);
    if (commonLog.path.empty()) return;
    std::string& unconfirmed = commonLog.unconfirmed;
    // A full store is looked at now rather than when the watcher next does.
    if (commonLog.lookEveryLine || unconfirmed.size() + line.size() > kCommonLogUnconfirmedCapacity) LookAtLog(false);
    if (commonLog.file == kInvalidFile && OpenLogByName() != 0) return;
    if (AppendToOpenFile(commonLog.file, line.data(), line.size()) != 0) {
        // This line is lost; those before it go where a look sends them.
        LookAtLog(false);
        CloseLogFile();
        return;
    }
    if (unconfirmed.size() + line.size() <= kCommonLogUnconfirmedCapacity) unconfirmed.append(line);
}

void ReopenCommonLog()
{
    std::lock_guard<LogLock> guard(commonLog.lock);
    LookAtLog(false);
    CloseLogFile();
    // A log that cannot be created now is tried again at the next line.
    if (!commonLog.path.empty()) static_cast<void>(OpenLogByName());
}

void CheckCommonLog()
{
    std::lock_guard<LogLock> guard(commonLog.lock);
    LookAtLog(true);
}

}  // namespace kelvo
