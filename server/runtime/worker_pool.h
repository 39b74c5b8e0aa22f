#pragma once
// Connections are accepted on the main thread and served on a fixed pool of
// workers. A worker holds a connection only while a request is read and
// answered; between requests, and when its first byte is not there by the
// time a worker takes it, a connection is parked in the main loop, which
// hands it to an idle worker once it has something to read. A worker that
// closes a connection tells the main thread only when it needs to know.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/events.h"
#include "platform/message_loop.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace kelvo {

struct RequestInfo;
class PipelinedBytes;

inline constexpr unsigned kSocketNotifyMessage = kMessageUser + 23;      // 1047: the listening socket
inline constexpr unsigned kConnectionNotifyMessage = kMessageUser + 24;  // 1048: a parked connection
inline constexpr unsigned kWorkerReturnMessage = kMessageUser + 25;      // 1049: a worker handed a connection back
inline constexpr std::uintptr_t kIdleTimerId = 1;
inline constexpr std::uintptr_t kAcceptRetryTimerId = 2;
inline constexpr std::size_t kWorkerStackSize = 32768;
// Connections taken from the listen queue per notification, so a burst does
// not keep the loop from parked connections that are ready.
inline constexpr int kAcceptsPerNotification = 64;
// After accept failed for lack of resources, the next try waits this long
// (or for a connection to close), so the loop never spins on it.
inline constexpr int kAcceptRetryMs = 1000;
// Descriptors kept from connections for logs, the hive, scripts and work
// files: a base and an allowance per worker.
inline constexpr long kReservedFiles = 32;
inline constexpr long kReservedFilesPerWorker = 8;
// After an answer that keeps the connection open, a worker waits this long
// for the client's next request before it parks the connection, unless a
// connection that is ready needs the worker: a client asking at once (a
// benchmark, a page's next image) saves the trip through the main loop.
inline constexpr int kLingerMs = 2;
// The longest StopWorkers waits in all before the process ends without them.
inline constexpr int kStopLimitMs = 2000;

struct Connection;

// The hand-off block between the main thread and one worker. The main thread
// writes the client fields only while the worker is idle.
struct WorkerJob {
    std::int32_t workerIndex = 0;
    Event* jobEvent = nullptr;   // auto-reset: a job or a stop request
    Event* idleEvent = nullptr;  // manual-reset: set while idle
    std::int32_t stopRequested = 0;
    Ipv4SocketAddress clientAddress{};
    SocketHandle clientSocket = kInvalidSocket;
    std::int32_t clientAddressLength = 0;
    Connection* connection = nullptr;  // the main thread's record of the client
    // The worker's own: its receive buffer, request record and pipelined
    // bytes, allocated before its thread starts.
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<RequestInfo> request;
    std::unique_ptr<PipelinedBytes> pending;
    // Set while the worker waits briefly on its kept-alive connection; the
    // main thread breaks that wait when a ready connection needs a worker.
    std::atomic<bool> lingering{false};
    SocketWaitBreaker lingerBreaker;
    // The connection being served, so shutdown can cut it.
    std::atomic<SocketHandle> servingSocket{kInvalidSocket};
    ThreadHandle thread = nullptr;
};

// Starts threadCount workers whose connections are parked in window's loop.
// -1 when a thread could not be created ("Failure to create thread" is then
// raised); the workers started so far stay for StopWorkers.
int StartWorkers(int threadCount, WindowHandle window);
// Stops the workers (bounded by kStopLimitMs). False when one was still
// busy at the bound: what it may use must then not be released.
bool StopWorkers();
// Closes every connection the main loop holds (parked, or ready and not yet
// handed over), after the workers have stopped.
void CloseParkedConnections();

// The open connections allowed with this many descriptors.
void SetConnectionLimit(long fileLimit, int threadCount);

void OnNetworkEvent(SocketHandle listening, WindowHandle window, SocketHandle notified, std::uint32_t eventWord);
// Accepts what the listening socket holds (within the connection limit),
// counts each connection and parks it.
void ServerAnswer(SocketHandle listening, WindowHandle window);
// Message 1048: a parked connection has bytes to read or hung up.
void OnConnectionEvent(SocketHandle notified, std::uint32_t eventWord);
// Message 1049: take back what workers have returned.
void OnWorkerReturn();
void OnPoolTimer(SocketHandle listening, std::uintptr_t id);

void WorkerThread(WorkerJob* job);
// Serves requests on the connection while their bytes are at hand, starting
// with what pending holds (bytes already read from it, or none): true when
// the last answer kept the connection open and nothing more is buffered
// (the connection is then to be parked), false when it was closed.
bool ServeConnection(SocketHandle socket, const Ipv4SocketAddress& clientAddress, int clientAddressLength,
                     char* buffer, int workerIndex, RequestInfo& request, PipelinedBytes& pending,
                     WorkerJob* job = nullptr);

// How long StopWorkers waits for idle workers before and after the stop
// request (120 ms and 30 ms); tests may change them.
void SetStopWaitsMs(int beforeMs, int afterMs);

}  // namespace kelvo
