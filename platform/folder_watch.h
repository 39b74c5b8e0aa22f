#pragma once
// Being told that names in a folder changed: a file created, removed or
// renamed there, or the folder itself removed or renamed, as the system's own
// change notification reports it, without looking at the folder. Every
// function returns 0 on success, -1 on failure. One thread waits on a watch;
// any thread may wake it.
#include <cstdint>

namespace kelvo {

struct FolderWatchRecord;
using FolderWatch = FolderWatchRecord*;

// A watch that watches no folder yet.
[[nodiscard]] int OpenFolderWatch(FolderWatch* watch);
// Watches folder from now on, instead of any folder watched before; fails,
// watching nothing, when folder cannot be watched (it does not exist).
// Called by the thread that waits.
[[nodiscard]] int WatchFolder(FolderWatch watch, const char* folder);
// Waits until a name in the watched folder changed since the last wait, the
// folder itself went, WakeFolderWatch was called or waitMs passed. *changed
// tells whether anything changed (or may have: notices the system could not
// keep count of count as a change). Watching nothing, it waits for a wake or
// the time alone.
[[nodiscard]] int WaitForFolderChange(FolderWatch watch, std::uint64_t waitMs, bool* changed);
// Ends the current or the next wait at once.
[[nodiscard]] int WakeFolderWatch(FolderWatch watch);
void CloseFolderWatch(FolderWatch watch);

}  // namespace kelvo
