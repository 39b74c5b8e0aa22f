#pragma once
// Connections are accepted on the main thread and served on a fixed pool of
// workers, one connection per worker at a time.
#include <atomic>
#include <cstdint>

#include "platform/events.h"
#include "platform/message_loop.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace kelvo {

inline constexpr unsigned kSocketNotifyMessage = WM_USER + 23;  // 1047
inline constexpr std::size_t kWorkerStackSize = 32768;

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
    // The connection being served, so shutdown can cut it.
    std::atomic<SocketHandle> servingSocket{kInvalidSocket};
    ThreadHandle thread = nullptr;
};

void StartWorkers(int threadCount);
void StopWorkers();
bool WorkersRunning();

void OnNetworkEvent(SocketHandle listening, WindowHandle window, SocketHandle notified, std::uint32_t eventWord);
void ServerAnswer(SocketHandle listening, WindowHandle window);
void WorkerThread(WorkerJob* job);
void ServeConnection(SocketHandle socket, const Ipv4SocketAddress& clientAddress, int clientAddressLength,
                     char* buffer, int workerIndex);

// How long StopWorkers waits for idle workers before and after the stop
// request (120 ms and 30 ms); tests may change them.
void SetStopWaitsMs(int beforeMs, int afterMs);

}  // namespace kelvo
