// Folder watches through the system's change notification, with an event to
// end a wait.
#include "platform/folder_watch.h"

#include <string>

#include "platform/win32/file_names.h"
#include "platform/win32/windows_api.h"

namespace kelvo {

struct FolderWatchRecord {
    HANDLE change = INVALID_HANDLE_VALUE;
    HANDLE wake = nullptr;
};

namespace {

// A name made, removed or renamed, a file's or a folder's.
constexpr DWORD kFolderChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

void StopWatching(FolderWatch watch)
{
    if (watch->change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(watch->change);
    watch->change = INVALID_HANDLE_VALUE;
}

}  // namespace

int OpenFolderWatch(FolderWatch* watch)
{
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) return -1;
    auto* record = new FolderWatchRecord;
    record->wake = wake;
    *watch = record;
    return 0;
}

int WatchFolder(FolderWatch watch, const char* folder)
{
    StopWatching(watch);
    // The folder named as the files layer names it (UTF-8, else the ANSI
    // code page), so the watch is on the folder the log is opened in.
    std::wstring wide;
    if (folder == nullptr || !IsPlainFilePath(folder) || !WidePathOf(folder, &wide) || wide.empty()) return -1;
    HANDLE change = FindFirstChangeNotificationW(wide.c_str(), FALSE, kFolderChanges);
    if (change == INVALID_HANDLE_VALUE) return -1;
    watch->change = change;
    return 0;
}

int WaitForFolderChange(FolderWatch watch, std::uint64_t waitMs, bool* changed)
{
    *changed = false;
    HANDLE waits[2] = {watch->wake, watch->change};
    const DWORD count = watch->change != INVALID_HANDLE_VALUE ? 2 : 1;
    const DWORD timeout = waitMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(waitMs);
    DWORD ready = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (ready == WAIT_TIMEOUT || ready == WAIT_OBJECT_0) return 0;
    if (ready != WAIT_OBJECT_0 + 1) return -1;
    *changed = true;
    // Armed again before anyone looks: a change made from now on signals the
    // next wait. A folder that went can be watched no more.
    if (!FindNextChangeNotification(watch->change)) StopWatching(watch);
    return 0;
}

int WakeFolderWatch(FolderWatch watch)
{
    return SetEvent(watch->wake) ? 0 : -1;
}

void CloseFolderWatch(FolderWatch watch)
{
    if (watch == nullptr) return;
    StopWatching(watch);
    if (watch->wake != nullptr) CloseHandle(watch->wake);
    delete watch;
}

}  // namespace kelvo
