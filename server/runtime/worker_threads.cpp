#include "server/runtime/worker_threads.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "platform/events.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "server/diagnostics/diagnostics.h"
#include "server/gateways/cgi.h"
#include "server/logs/activity_logs.h"
#include "server/runtime/serve_connection.h"
#include "server/runtime/serving_state.h"
#include "server/runtime/tray_icon.h"

namespace kelvo {

namespace {

constexpr int kCutPollMs = 50;
// How long busy workers may finish at a stop before their connections are cut.
constexpr int kStopGraceMs = 150;
// A wait of the set that fails is tried again after this long, so a
// failure never spins a worker.
constexpr unsigned kFailedWaitPauseMs = 10;

struct Worker {
    WorkerSeat seat;
    Event stopped{EventReset::kManual, false};
    ThreadHandle thread = nullptr;
};

// The pool: its workers and how long they may take to stop.
class WorkerThreads {
public:
    int Start(int threadCount);
    bool Stop();

private:
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Event*> stoppedEvents_;
    bool running_ = false;
};

WorkerThreads& Pool()
{
    static WorkerThreads* pool = new WorkerThreads;
    return *pool;
}

// Gives the listening socket to the main thread, which re-arms it once it can.
void HandListeningToMain(const ReadyEvent& event, ServingRequest why)
{
    ServingState& serving = Serving();
    {
        std::lock_guard<std::mutex> guard(serving.heldListeningLock);
        serving.heldListening.push_back(event);
    }
    // Set before the main thread reads the count; a worker that closes reads it after lowering the count.
    serving.acceptHeld.store(true);
    AskMainThread(why);
}

void AcceptOne(WorkerSeat& seat, const ReadyEvent& event)
{
    ServingState& serving = Serving();
    // At the bound, the main thread makes room or waits for a close.
    if (serving.openConnections.load() >= serving.connectionLimit) return HandListeningToMain(event, kAskAtBound);
    SocketHandle client = kInvalidSocket;
    Ipv4SocketAddress address{};
    int addressLength = 0;
    int error = 0;
    if (serving.set.AcceptReady(event, &client, &address, &addressLength, &error) != 0) {
        if (error == kSocketWouldBlock) {
            // Another worker took it; the next one is reported again.
            if (serving.set.RearmListening(event) != 0) HandListeningToMain(event, kAskAcceptFailed);
            return;
        }
        if (error == kSocketNetworkDown) return HandListeningToMain(event, kAskNetworkDown);
        // The socket stays readable after such a failure: try again later,
        // or when a connection closes, never at once.
        LogError("Invalid client socket in ServerAnswer");
        return HandListeningToMain(event, kAskAcceptFailed);
    }
    // The next connection can go to another worker while this one is served.
    if (serving.set.RearmListening(event) != 0) HandListeningToMain(event, kAskAcceptFailed);
    CountConnect();
    ConnectionOpened();
    serving.openConnections.fetch_add(1);
    Connection* connection = serving.table.Allocate();
    if (connection == nullptr) {
        LogError("Out of memory for a connection");
        static_cast<void>(CloseSocket(client));
        ConnectionClosed();
        serving.openConnections.fetch_sub(1);
        return;
    }
    connection->socket = client;
    connection->address = address;
    // The first request is usually here already.
    ServeConnection(seat, *connection, nullptr);
}

void RunWorker(Worker& worker)
{
    ServingState& serving = Serving();
    for (;;) {
        ReadyEvent event;
        int got = serving.set.Wait(&event, -1);
        if (got < 0) SleepMs(kFailedWaitPauseMs);
        if (got <= 0) continue;
        if (event.kind == kReadyStop) break;
        if (event.kind == kReadyListening) {
            AcceptOne(worker.seat, event);
            continue;
        }
        Connection* connection = serving.table.Claim(event.key);
        // Taken by the main thread first, or a report of a wait long over.
        if (connection == nullptr) continue;
        serving.heldBytes.fetch_sub(connection->heldBytes.load(std::memory_order_relaxed));
        ServeConnection(worker.seat, *connection, &event);
    }
    worker.stopped.Set();
}

int WorkerThreads::Start(int threadCount)
{
    running_ = true;
    workers_.reserve(threadCount > 0 ? static_cast<std::size_t>(threadCount) : 0);
    stoppedEvents_.reserve(workers_.capacity());
    for (int index = 0; index < threadCount; ++index) {
        // A worker whose buffers find no memory cannot start either: the
        // same critical error, never an exception that ends the process.
        std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
        if (worker) {
            worker->seat.index = index;
            worker->seat.scratch.reset(new (std::nothrow) char[kSeatBufferSize]);
            worker->seat.input.reset(new (std::nothrow) char[kSeatBufferSize]);
            worker->seat.spare.reset(new (std::nothrow) RequestWork);
        }
        Worker* raw = worker.get();
        if (!worker || !worker->seat.scratch || !worker->seat.input || !worker->seat.spare ||
            StartThread([raw] { RunWorker(*raw); }, kWorkerStackSize, &worker->thread) != 0) {
            CriticalError("Failure to create thread");
            return -1;
        }
        stoppedEvents_.push_back(&worker->stopped);
        workers_.push_back(std::move(worker));
    }
    return 0;
}

bool WorkerThreads::Stop()
{
    if (!running_) return true;
    running_ = false;
    const std::uint64_t started = TickCountMs();
    Serving().set.Stop();
    // Workers still serving after the grace are cut off (their sockets shut
    // down, their scripts stopped), so none outlives the configuration. One
    // that is still busy at the bound is left running: the process ends
    // without it.
    if (!WaitForAllEvents(stoppedEvents_.data(), stoppedEvents_.size(), kStopGraceMs)) {
        for (;;) {
            for (auto& worker : workers_) {
                SocketHandle socket = worker->seat.servingSocket.load();
                if (socket != kInvalidSocket) ShutdownSocket(socket);
            }
            StopRunningScripts();
            std::uint64_t elapsed = TickCountMs() - started;
            if (elapsed >= static_cast<std::uint64_t>(kStopLimitMs)) return false;
            int wait = static_cast<int>(std::min<std::uint64_t>(kCutPollMs, kStopLimitMs - elapsed));
            if (WaitForAllEvents(stoppedEvents_.data(), stoppedEvents_.size(), wait)) break;
        }
    }
    for (auto& worker : workers_) JoinThread(worker->thread);
    workers_.clear();
    stoppedEvents_.clear();
    return true;
}

}  // namespace

int StartWorkers(int threadCount)
{
    return Pool().Start(threadCount);
}

bool StopWorkers()
{
    return Pool().Stop();
}

}  // namespace kelvo
