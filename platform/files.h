#pragma once
// Files and directories. Every function returns 0 on success, -1 on failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/handles.h"
#include "platform/text.h"

namespace kelvo {

// kPathSeparator and kPathSeparatorText, the local path separator, come with
// the handles: they differ by system too.
// Longest local path the system's fixed texts hold, NUL included.
inline constexpr std::size_t kMaxPath = 260;

struct FileAttributes {
    bool isDirectory;
};

// Longest real path the server resolves, NUL included.
inline constexpr std::size_t kMaxRealPath = 4096;
using RealPath = FixedText<kMaxRealPath>;

// Opens a regular file only: a directory fails, as on Windows, and so does a
// pipe, a device or a socket. The open never waits (a pipe without a writer,
// a device that blocks).
[[nodiscard]] int OpenFileForReading(const char* path, FileHandle* file);
// OpenFileForReading, with the size and last-write time (seconds since 1970,
// UTC) of what it opened, from the one look it takes at the file.
[[nodiscard]] int OpenFileForReadingWithInfo(const char* path, FileHandle* file, std::uint64_t* size, std::int64_t* lastWrite);
// Reads up to capacity bytes; *count 0 at the end of the file or on failure.
[[nodiscard]] int ReadFromFile(FileHandle file, void* buffer, std::size_t capacity, std::size_t* count);
[[nodiscard]] int GetFileSize(FileHandle file, std::uint64_t* size);
// Last-write time in seconds since 1970, UTC.
[[nodiscard]] int GetFileLastWrite(FileHandle file, std::int64_t* seconds);
[[nodiscard]] int CloseFile(FileHandle file);

[[nodiscard]] int GetPathAttributes(const char* path, FileAttributes* attributes);
// True when path names its file from the root rather than from the working
// directory.
[[nodiscard]] bool IsAbsolutePath(std::string_view path);

// The absolute path of an existing file with every link, "." and ".."
// resolved. Fails when it does not exist or the result does not fit.
[[nodiscard]] int GetRealPath(const char* path, RealPath& real);
// True when path, a real path, is directory (a real path too) or lies below it.
[[nodiscard]] bool IsPathWithin(std::string_view path, std::string_view directory);
// The real path of what the handle has open, as the file system names it
// now: a link swapped after the open changes nothing.
[[nodiscard]] int GetOpenedFilePath(FileHandle file, RealPath& real);
// A plain path: one written within directory (a real path) without a "." or
// ".." element, on which no symbolic link is met, so that what it names lies
// where it is written. 0 when path is one up to its first missing element (a
// missing name is fine), -1 when that cannot be told so (a link on the way, a
// path written elsewhere, a system whose kernel cannot refuse links): the
// caller then resolves the path itself. With file not null and a regular
// file at path, the file is opened for reading on the way, as
// OpenFileForReadingWithInfo opens it, the kernel refusing every link at the
// open itself, so a link swapped in after a check cannot count and what was
// opened need not be looked at again; *file is left as it was otherwise.
[[nodiscard]] int OpenPlainPathWithin(const char* path, std::string_view directory, FileHandle* file,
                                      std::uint64_t* size, std::int64_t* lastWrite);
// Off, no path counts as plain, as on a system that cannot tell (a test seam).
void EnableLinkRefusingOpens(bool enabled);

// Creates or empties a regular file readable and writable by its owner only.
// Refuses, without waiting and without writing anything, a symbolic link at
// path, a pipe, device or other non-regular file, and a file with other
// names (hard links) that emptying it would reach.
[[nodiscard]] int CreateFileForWriting(const char* path, FileHandle* file);
// Work files: made for one request in the temp folder, where whoever may
// write there could have planted something at the name. CreateWorkFile makes
// or empties one as CreateFileForWriting does and gives a handle to write it;
// *anchor then holds the file itself where the system can tell what a name
// leads to only by opening it (kInvalidFile elsewhere), so that reading it
// again and removing it reach what was made, never what the name leads to
// by then. RemoveWorkFile lets the anchor go: without one, the POSIX backend
// removes the name (a link there is removed itself, never followed), the
// Windows one removes nothing.
[[nodiscard]] int CreateWorkFile(const char* path, FileHandle* anchor, FileHandle* writer);
// Opens the work file again, for reading from its start.
[[nodiscard]] int OpenWorkFileForReading(const char* path, FileHandle anchor, FileHandle* reader);
[[nodiscard]] int RemoveWorkFile(const char* path, FileHandle anchor);
// Writes every byte, continuing after partial writes.
[[nodiscard]] int WriteToFile(FileHandle file, const void* data, std::size_t length);
// Appends the bytes in one write to a file opened for that write alone,
// creating it when missing (0644 less the umask); concurrent appenders never
// interleave. All of the bytes or none: a short write is cut off again.
// Appends made at the same moment through other handles may lose one
// another's bytes on some systems (Wine): a file several threads append to
// is written by one thread at a time.
[[nodiscard]] int AppendToFile(const char* path, const void* data, std::size_t length);
// Opens path for appending, creating it when missing (0644 less the umask).
[[nodiscard]] int OpenFileForAppending(const char* path, FileHandle* file);
// Appends the bytes in one write; a short write (a full disk) is cut back,
// so the file gets the whole of them or none.
[[nodiscard]] int AppendToOpenFile(FileHandle file, const void* data, std::size_t length);
// True while path names the very file that file has open: not moved,
// removed or replaced since it was opened.
[[nodiscard]] bool IsFileAtPath(FileHandle file, const char* path);
// True when the file has no name left (removed while it was open).
[[nodiscard]] bool IsFileRemoved(FileHandle file);
[[nodiscard]] int RemoveFile(const char* path);
[[nodiscard]] int RenameFile(const char* from, const char* to);
// Creates the directory and its missing parents (mode 0755).
[[nodiscard]] int CreateDirectories(const char* path);

struct DirectoryEntry {
    // In the system's 8-bit code page, as the entry is shown.
    char name[256];
    // In UTF-8, as a browser asks for it: the same bytes as name where the
    // system's names are UTF-8 already, and any name of the system in full.
    char linkName[kEntryLinkNameCapacity];
    bool isDirectory;
    std::uint64_t size;
    std::int64_t lastWriteSeconds;
};
struct DirectoryRecord;
using DirectoryHandle = DirectoryRecord*;

[[nodiscard]] int OpenDirectory(const char* path, DirectoryHandle* directory);
// GetOpenedFilePath for an open directory.
[[nodiscard]] int GetOpenedDirectoryPath(DirectoryHandle directory, RealPath& real);
// Next entry, "." and ".." included; -1 at the end or on failure.
[[nodiscard]] int ReadDirectory(DirectoryHandle directory, DirectoryEntry* entry);
void CloseDirectory(DirectoryHandle directory);

// The process's working directory, without a trailing separator (except "/").
[[nodiscard]] int GetCurrentDirectoryPath(char* buffer, std::size_t capacity);

}  // namespace kelvo
