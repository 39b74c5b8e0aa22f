#pragma once
// The common log's file: every line goes through one handle of the process,
// one line at a time, whole or not at all, in one write. A watch on the
// log's folder says at once when the log was removed or renamed, so a line
// needs no other call to the file system: a removed log is created again, a
// renamed one followed to a new file at the log's name. Where no watch can
// be made, or the lines kept unconfirmed (below) fill their store, a line
// looks at the file first.
//
// Between a removal and its notice, lines still reach the removed file. So
// the lines written since the file was last seen to have a name are kept,
// and a removed log's new file gets them again: no line is lost to a file
// nobody can read, though a few written just before the removal may be in
// both. Lines written between a rename and its notice stay in the renamed
// file.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo {

// How long lines written may wait to be seen safe in a file with a name.
inline constexpr std::uint64_t kCommonLogConfirmMs = 10;
// How often the log's name is looked up when nothing changed in its folder
// (a folder above it renamed, a watch the system could not make).
inline constexpr std::uint64_t kCommonLogRecheckMs = 1000;
// The lines kept to be written again; a full store is confirmed at once.
inline constexpr std::size_t kCommonLogUnconfirmedCapacity = 64 * 1024;

// Writes lines to path from now on and watches folder, the folder it is in.
// An empty path writes nothing.
void OpenCommonLog(const char* path, const char* folder);
// Looks at the file a last time (a log just removed gets its last lines),
// stops the watch and closes the file; later lines are dropped.
void CloseCommonLog();
// Appends the line, CR LF included: whole or not at all. A file that cannot
// be written loses that line; the next one opens the log's name again.
void AppendCommonLogLine(std::string_view line);
// Closes the file and opens the log's name again at once (after a rotation).
void ReopenCommonLog();
// Looks at the file now, as the watch does on a change in the folder.
void CheckCommonLog();

}  // namespace kelvo
