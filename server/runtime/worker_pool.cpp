#include "server/runtime/worker_pool.h"

#include <atomic>
#include <memory>
#include <vector>

#include "server/gateways/cgi.h"
#include "server/http/request.h"
#include "server/http/responses.h"
#include "server/router/router.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "server/runtime/tray_icon.h"

namespace kelvo {
namespace {

int stopWaitBeforeMs = 120;
int stopWaitAfterMs = 30;
constexpr int kCutPollMs = 50;

std::vector<std::unique_ptr<Event>> jobEvents;
std::vector<std::unique_ptr<Event>> idleEvents;
std::vector<Event*> idleEventList;
std::vector<std::unique_ptr<WorkerJob>> jobs;
bool poolRunning = false;

void ServeRequests(ConnectionContext& context, RequestInfo& request)
{
    for (;;) {
        ParseResult result = ParseRequest(context, request);
        switch (result) {
        case kParseDropped:
            EndConnection(context);
            break;
        case kParseBadVersion:
            SendErrorResponse(kStatusBadVersion, context, request);
            RequestServed();
            break;
        case kParseSimpleRequest:
            AnswerSimpleRequest(context, request);
            RequestServed();
            EndConnection(context);
            break;
        case kParseFullRequest:
            RouteRequest(context, request);
            RequestServed();
            break;
        case kParseBadRequest:
            SendErrorResponse(kStatusBadRequest, context, request);
            RequestServed();
            EndConnection(context);
            break;
        case kParseNotImplemented:
            SendErrorResponse(kStatusNotImplemented, context, request);
            RequestServed();
            EndConnection(context);
            break;
        }
        if (FinishRequestBody(context, request) != 0) EndConnection(context);
        if (context.keepAlive != 1) return;
    }
}

}  // namespace

void SetStopWaitsMs(int beforeMs, int afterMs)
{
    stopWaitBeforeMs = beforeMs;
    stopWaitAfterMs = afterMs;
}

bool WorkersRunning()
{
    return poolRunning;
}

void StartWorkers(int threadCount)
{
    for (int index = 0; index < threadCount; ++index) {
        auto jobEvent = std::make_unique<Event>(EventReset::kAuto, false);
        auto idleEvent = std::make_unique<Event>(EventReset::kManual, true);
        // A worker becoming idle wakes the main thread's wait in ServerAnswer.
        idleEvent->WakeOnSet(&MessageQueue::Main());
        auto job = std::make_unique<WorkerJob>();
        job->workerIndex = index;
        job->jobEvent = jobEvent.get();
        job->idleEvent = idleEvent.get();
        WorkerJob* raw = job.get();
        StartThread([raw] { WorkerThread(raw); }, kWorkerStackSize, &job->thread);
        idleEventList.push_back(idleEvent.get());
        jobEvents.push_back(std::move(jobEvent));
        idleEvents.push_back(std::move(idleEvent));
        jobs.push_back(std::move(job));
    }
    poolRunning = true;
}

void StopWorkers()
{
    if (!poolRunning) return;
    poolRunning = false;
    WaitForAllEvents(idleEventList.data(), idleEventList.size(), stopWaitBeforeMs);
    for (auto& job : jobs) {
        // A worker still serving reads this when it next wakes: the write
        // cannot wait for it to be idle, so both sides use atomic access.
        std::atomic_ref<std::int32_t>(job->stopRequested).store(1);
        job->idleEvent->Reset();
        job->jobEvent->Set();
    }
    // Workers still serving after the grace are cut off (their sockets shut
    // down, their scripts stopped), so none outlives the configuration.
    if (!WaitForAllEvents(idleEventList.data(), idleEventList.size(), stopWaitAfterMs)) {
        do {
            for (auto& job : jobs) {
                SocketHandle socket = job->servingSocket.load();
                if (socket != kInvalidSocket) ShutdownSocket(socket);
            }
            StopRunningScripts();
        } while (!WaitForAllEvents(idleEventList.data(), idleEventList.size(), kCutPollMs));
    }
    for (auto& job : jobs) JoinThread(job->thread);
    jobs.clear();
    idleEventList.clear();
    idleEvents.clear();
    jobEvents.clear();
}

void OnNetworkEvent(SocketHandle listening, WindowHandle window, SocketHandle notified, std::uint32_t eventWord)
{
    if (notified != listening) {
        LogError("Incorrect socket sent in message");
        return;
    }
    if ((eventWord & 0xFFFFu) != FD_ACCEPT) {
        LogError("Unknown Message");
        return;
    }
    if ((eventWord >> 16) == static_cast<std::uint32_t>(kSocketNetworkDown)) {
        CriticalError("Network Down");
        return;
    }
    ServerAnswer(listening, window);
}

void ServerAnswer(SocketHandle listening, WindowHandle)
{
    MessageQueue& queue = MessageQueue::Main();
    int index = -1;
    for (;;) {
        if (!poolRunning) return;
        if (idleEventList.empty()) {
            CriticalError("Failure waiting for an avaible thread");
            return;
        }
        index = FirstSetEvent(idleEventList.data(), idleEventList.size());
        if (index >= 0) break;
        // Every worker is busy: keep the window's messages flowing, and sleep
        // until a worker frees or a message comes.
        Message message;
        if (queue.Peek(&message)) {
            DispatchMessage(message);
            continue;
        }
        queue.WaitForActivity(-1);
    }
    if (index >= static_cast<int>(jobs.size())) {
        CriticalError("Tried to send job to invalid thread number");
        return;
    }

    WorkerJob& job = *jobs[static_cast<std::size_t>(index)];
    SocketHandle client = kInvalidSocket;
    Ipv4SocketAddress address{};
    int addressLength = 0;
    int error = 0;
    if (AcceptConnection(listening, &client, &address, &addressLength, &error) != 0) {
        LogError("Invalid client socket in ServerAnswer");
        return;
    }
    CountConnect();
    job.clientAddress = address;
    job.clientSocket = client;
    job.clientAddressLength = addressLength;
    job.stopRequested = 0;
    job.idleEvent->Reset();
    job.jobEvent->Set();
}

void WorkerThread(WorkerJob* job)
{
    std::unique_ptr<char[]> buffer(new char[kReceiveBufferSize]);
    Event* jobEvent = job->jobEvent;
    Event* idleEvent = job->idleEvent;
    for (;;) {
        jobEvent->Wait();
        SocketHandle socket = job->clientSocket;
        Ipv4SocketAddress address = job->clientAddress;
        int addressLength = job->clientAddressLength;
        if (std::atomic_ref<std::int32_t>(job->stopRequested).load() == 1) {
            idleEvent->Set();
            return;
        }
        if (socket == kInvalidSocket) {
            LogError("Request thread got invalid socket");
        } else {
            job->servingSocket = socket;
            ServeConnection(socket, address, addressLength, buffer.get(), job->workerIndex);
            job->servingSocket = kInvalidSocket;
            job->clientSocket = kInvalidSocket;
        }
        idleEvent->Set();
    }
}

void ServeConnection(SocketHandle socket, const Ipv4SocketAddress& clientAddress, int clientAddressLength,
                     char* buffer, int workerIndex)
{
    ConnectionOpened();
    ConnectionContext context;
    context.workerIndex = workerIndex;
    context.buffer = buffer;
    context.bufferSize = static_cast<std::int32_t>(kReceiveBufferSize);
    context.socket = socket;
    context.clientAddress = clientAddress;
    context.clientAddressLength = clientAddressLength;
    context.keepAlive = 0;
    {
        // The request record is large; it lives on the heap, not the
        // worker's small stack.
        auto request = std::make_unique<RequestInfo>();
        ServeRequests(context, *request);
    }
    if (CloseSocket(socket) != 0) LogError("Failure to close client socket");
    ConnectionClosed();
}

}  // namespace kelvo
