#pragma once
// The main thread's part in serving: it looks at the waiting connections on
// a timer (the idle limit of every wait on a client, the time limit of a
// request's head), keeps the bound on open connections (closing the one
// idle longest to admit a new one), keeps what waiting connections hold
// under its budget, and closes them all at shutdown. It never waits on a
// client either: what needs a worker it hands back to the set.
#include <cstdint>

#include "platform/message_loop.h"

namespace kelvo {

inline constexpr std::uintptr_t kWaitTimerId = 1;
inline constexpr std::uintptr_t kAcceptRetryTimerId = 2;
// After accept failed for lack of resources, the next try waits this long
// (or for a connection to close), so no worker spins on it.
inline constexpr int kAcceptRetryMs = 1000;
// Descriptors kept from connections for logs, the hive, scripts and work
// files: a base and an allowance per worker.
inline constexpr long kReservedFiles = 32;
inline constexpr long kReservedFilesPerWorker = 8;

// The open connections allowed with this many descriptors.
void SetConnectionLimit(long fileLimit, int threadCount);

// Starts the look at waiting connections.
void StartWatchingConnections(WindowHandle window);
// Message 1049: a worker's request.
void OnServingRequest(std::uintptr_t request);
void OnServingTimer(std::uintptr_t id);
// Closes every connection that waits, once the workers have stopped.
void CloseWaitingConnections();

}  // namespace kelvo
