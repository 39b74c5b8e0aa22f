#pragma once
// The hive's own file calls, where HKEY_LOCAL_MACHINE is a file (the POSIX
// backend; Windows keeps the system's registry): the store above
// (store/hive_store.cpp) keeps the keys, these only read, lock and replace
// the file. Each returns 0, or -1 with the reason given to FailRegistry
// (platform/registry_failure.h).
#include <string>

#include "platform/file_stamp.h"
#include "platform/handles.h"

namespace kelvo {

// $KELVO_REGISTRY when it is set and not empty, else the system's hive.
[[nodiscard]] std::string ChooseHivePath();

// ReadHiveFile's answers besides 0 (read) and -1.
inline constexpr int kHiveFileMissing = 1;
inline constexpr int kHiveFileUnchanged = 2;
// Reads the hive at path whole, with its stamp as read, unless it is still
// as known says (kHiveFileUnchanged, bytes untouched) or it is missing
// (kHiveFileMissing). Needs no write permission and creates nothing.
[[nodiscard]] int ReadHiveFile(const std::string& path, const FileStamp& known, std::string* bytes,
                               FileStamp* stamp);

// Takes the hive's exclusive lock (path + ".lock", made with the hive's
// folder as needed), waiting for any other holder.
[[nodiscard]] int LockHiveFile(const std::string& path, FileHandle* lock);
void UnlockHiveFile(FileHandle lock);

// Replaces the hive by text whole: written beside it (path + ".tmp") and
// flushed to disk, then renamed over it, so a reader sees the old file or
// the new one, never half of one. Called with the lock held; stamp is the
// new file's.
[[nodiscard]] int ReplaceHiveFile(const std::string& path, const std::string& text, FileStamp* stamp);

// The bytes of a .reg file to import.
[[nodiscard]] int ReadImportFile(const char* path, std::string* bytes);

}  // namespace kelvo
