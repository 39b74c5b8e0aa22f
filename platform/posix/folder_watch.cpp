// Folder watches through inotify, with an eventfd to end a wait.
#include "platform/folder_watch.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kelvo {

struct FolderWatchRecord {
    int notices = -1;
    int wake = -1;
    int watched = -1;  // the folder's watch descriptor
};

namespace {

// A name made, removed or moved in or out, and the folder itself going.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Reads every notice queued; true when there was at least one.
bool TakeNotices(int notices)
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool any = false;
    for (;;) {
        ssize_t n = read(notices, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;  // EAGAIN: the queue is empty
    }
}

void TakeWake(int wake)
{
    std::uint64_t count = 0;
    while (read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

int OpenFolderWatch(FolderWatch* watch)
{
    auto* record = new FolderWatchRecord;
    record->notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    record->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (record->notices < 0 || record->wake < 0) {
        CloseFolderWatch(record);
        return -1;
    }
    *watch = record;
    return 0;
}

int WatchFolder(FolderWatch watch, const char* folder)
{
    // The same folder keeps its watch descriptor; another one's replaces it.
    int watched = inotify_add_watch(watch->notices, folder, kFolderEvents);
    if (watch->watched >= 0 && watched != watch->watched) inotify_rm_watch(watch->notices, watch->watched);
    watch->watched = watched;
    return watched >= 0 ? 0 : -1;
}

int WaitForFolderChange(FolderWatch watch, std::uint64_t waitMs, bool* changed)
{
    *changed = false;
    pollfd waits[2] = {{watch->notices, POLLIN, 0}, {watch->wake, POLLIN, 0}};
    const int timeout = waitMs > INT_MAX ? INT_MAX : static_cast<int>(waitMs);
    int ready = poll(waits, 2, timeout);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (waits[1].revents != 0) TakeWake(watch->wake);
    if (waits[0].revents != 0) *changed = TakeNotices(watch->notices);
    return 0;
}

int WakeFolderWatch(FolderWatch watch)
{
    const std::uint64_t one = 1;
    ssize_t n = -1;
    do {
        n = write(watch->wake, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    // A counter already full has a wake pending.
    return n == sizeof one || (n < 0 && errno == EAGAIN) ? 0 : -1;
}

void CloseFolderWatch(FolderWatch watch)
{
    if (watch == nullptr) return;
    if (watch->notices >= 0) close(watch->notices);
    if (watch->wake >= 0) close(watch->wake);
    delete watch;
}

}  // namespace kelvo
