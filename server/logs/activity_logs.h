#pragma once
// The common, count and reference logs in the log directory, each switched
// by its registry flags.
//
// The common log gets one append per answer, under its lock (common_log.h).
// The count and reference logs are kept in memory: a count goes into the
// counting thread's own tally and returns, taking no lock another thread
// takes; the log writer (a thread of this module, started by
// InitActivityLogs) takes every thread's counts into the tables and replaces
// each changed file at most once an interval. CloseActivityLogs, called once
// the workers have stopped, ends the writer and writes the last counts, so an
// orderly stop loses nothing and a crash at most one interval.
#include <cstdint>

#include "platform/sockets.h"

namespace kelvo {

inline constexpr int kActivityLogWriteIntervalMs = 1000;

// Forms the three paths from the log path, copies the seven flags, reads the
// count and reference logs, removes temporaries a killed server left beside
// them, and starts the log writer.
void InitActivityLogs();
// Stops the log writer and writes what it had not written yet.
void CloseActivityLogs();
// Writes the count and reference logs now when they changed, as the log
// writer does once an interval, and looks at the common log as its watch
// does when its folder changes.
void FlushActivityLogs();
// Closes the common log and opens it again by its name now, as a rotation
// that moved it away asks (it is followed within a second anyway). The count
// and reference logs are replaced whole at every write: nothing to reopen.
void ReopenActivityLogs();

// One answer as the common log records it; a null or empty user name is "-".
struct CommonLogEntry {
    Ipv4SocketAddress client{};
    const char* userName = nullptr;
    const char* date = nullptr;
    const char* method = nullptr;
    const char* uri = nullptr;
    const char* status = nullptr;
    std::int32_t byteCount = 0;
};
void WriteCommonLogEntry(const CommonLogEntry& entry);
void CountConnect();
void CountFileSent(const char* uri, const char* date, std::int32_t byteCount);
void CountReference(const char* uri, const char* referer, const char* date);

}  // namespace kelvo
