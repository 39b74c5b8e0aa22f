#pragma once
// The workers: a fixed number of threads that wait on the readiness set
// themselves. A worker that is free takes the next ready event: it accepts
// the connection that waits on the listening socket, or carries on with a
// connection that is ready. It waits only on files, scripts, name look-ups
// and the logs, never on a client.
#include <cstddef>

namespace kelvo {

inline constexpr std::size_t kWorkerStackSize = 32768;
// The longest StopWorkers waits in all before the process ends without them.
inline constexpr int kStopLimitMs = 2000;

// Starts threadCount workers on the shared readiness set. -1 when a thread
// could not be created ("Failure to create thread" is then raised); the
// workers started so far stay for StopWorkers.
int StartWorkers(int threadCount);
// Stops the workers (bounded by kStopLimitMs). False when one was still
// busy at the bound: what it may use must then not be released.
bool StopWorkers();

}  // namespace kelvo
