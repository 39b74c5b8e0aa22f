#include "server/runtime/worker_pool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/time.h"
#include "server/gateways/cgi.h"
#include "server/http/request.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/router/router.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "server/runtime/tray_icon.h"

namespace kelvo {

// A client connection as the main thread holds it: parked (waiting in the
// main loop for its next byte), ready (waiting for an idle worker), or
// handed to a worker. A parked one costs this record and its socket.
struct Connection {
    SocketHandle socket = kInvalidSocket;
    Ipv4SocketAddress address{};
    std::int32_t addressLength = 0;
    std::uint64_t parkedAtMs = 0;
    Connection* previous = nullptr;
    Connection* next = nullptr;
    bool parked = false;
    // Just accepted and handed over before its first byte was seen: the
    // worker waits for it only as long as it would linger.
    bool fresh = false;
};

namespace {

int stopWaitBeforeMs = 120;
int stopWaitAfterMs = 30;
constexpr int kCutPollMs = 50;

// Connections in the order they joined; removal from anywhere is O(1).
class ConnectionList {
public:
    bool empty() const { return head_ == nullptr; }
    Connection* front() const { return head_; }
    void PushBack(Connection* connection)
    {
        connection->previous = tail_;
        connection->next = nullptr;
        (tail_ != nullptr ? tail_->next : head_) = connection;
        tail_ = connection;
    }
    void Remove(Connection* connection)
    {
        (connection->previous != nullptr ? connection->previous->next : head_) = connection->next;
        (connection->next != nullptr ? connection->next->previous : tail_) = connection->previous;
        connection->previous = connection->next = nullptr;
    }
    Connection* PopFront()
    {
        Connection* first = head_;
        if (first != nullptr) Remove(first);
        return first;
    }

private:
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
};

std::vector<std::unique_ptr<Event>> jobEvents;
std::vector<std::unique_ptr<Event>> idleEvents;
std::vector<Event*> idleEventList;
std::vector<std::unique_ptr<WorkerJob>> jobs;
bool poolRunning = false;
WindowHandle poolWindow = nullptr;

// The main thread's side; nothing below is touched by a worker except the
// atomics and the returned list under its lock.
ConnectionList parked;  // in parking order, so the first is the first to time out
ConnectionList ready;   // in the order they became readable
std::vector<Connection*> parkedBySocket;
// Raised by the main thread at each accept, lowered by whoever closes.
std::atomic<long> openConnections{0};
long connectionLimit = 1l << 30;
bool limitReported = false;
bool heldForLimit = false;
bool heldForError = false;
SocketHandle heldListening = kInvalidSocket;
bool idleTimerSet = false;
bool handOffFailed = false;

// Ready connections the main thread could not hand over: a worker then
// does not linger, and one that goes idle tells the main thread.
std::atomic<std::size_t> readyWaiting{0};
// Set while accepting is held (at the bound, or after a failed accept): a
// worker that closes a connection then tells the main thread.
std::atomic<bool> acceptHeld{false};
// Connections closed by workers since the main thread last looked; any
// one ends a hold for lack of descriptors.
std::atomic<long> closedByWorkers{0};

// Connections workers hand back to be parked (those they close, they
// forget themselves).
std::mutex returnedLock;
std::vector<Connection*> returned;
std::vector<Connection*> taking;

// True when the client's next bytes are there, or arrive within the linger
// (no wait at all while a ready connection needs a worker).
bool Linger(WorkerJob* job, SocketHandle socket)
{
    if (job == nullptr) return false;
    job->lingering.store(true);
    bool readable = job->lingerBreaker.Wait(socket, readyWaiting.load() == 0 ? kLingerMs : 0) == 1;
    job->lingering.store(false);
    return readable;
}

// For a connection just accepted: true when its first bytes were read into
// pending, or it has some to read (or ended) within the linger; false when
// it is still silent and is to be parked.
bool TakeFirstBytes(WorkerJob* job, SocketHandle socket, char* buffer, PipelinedBytes& pending)
{
    int error = 0;
    long received = SocketReceive(socket, buffer, kReceiveBufferSize, &error);
    if (received > 0) {
        std::int32_t readPosition = 0;
        std::int32_t fillCount = static_cast<std::int32_t>(received);
        pending.Keep(buffer, readPosition, fillCount);
        return true;
    }
    // A hang-up or an error: the request's own read sees it again and ends it.
    if (received == 0 || error != kSocketWouldBlock) return true;
    return Linger(job, socket);
}

void ServeRequests(ConnectionContext& context, RequestInfo& request, PipelinedBytes& pending, WorkerJob* job,
                   bool* kept)
{
    *kept = false;
    for (;;) {
        pending.Restore(context.buffer, context.readPosition, context.fillCount);
        ParseResult result = ParseRequest(context, request);
        // The answer may reuse the buffer: what the client sent beyond this
        // request is kept apart until it is read.
        pending.Keep(context.buffer, context.readPosition, context.fillCount);
        // Decided once, from what the client asked: each answer says whether it leaves room for more.
        context.keepAlive = WantsKeepAlive(request) ? 1 : 0;
        AnswerEnd end = kConnectionEnds;
        switch (result) {
        case kParseDropped:
            break;
        case kParseBadVersion:
            end = SendErrorResponse(kStatusBadVersion, context, request);
            RequestServed();
            break;
        case kParseSimpleRequest:
            AnswerSimpleRequest(context, request);
            RequestServed();
            break;
        case kParseFullRequest:
            end = RouteRequest(context, request);
            RequestServed();
            break;
        case kParseBadRequest:
            SendErrorResponse(kStatusBadRequest, context, request);
            RequestServed();
            break;
        case kParseNotImplemented:
            SendErrorResponse(kStatusNotImplemented, context, request);
            RequestServed();
            break;
        }
        if (FinishRequestBody(context, request) != 0) end = kConnectionEnds;
        if (context.keepAlive != 1 || end != kConnectionMayGoOn) return;
        if (pending.empty() && !Linger(job, context.socket)) {
            *kept = true;
            return;
        }
    }
}

void ResumeAccepting()
{
    if (heldForLimit && openConnections.load() < connectionLimit) heldForLimit = false;
    if (!heldForLimit && !heldForError && heldListening != kInvalidSocket) {
        acceptHeld.store(false);
        MessageQueue::Main().ResumeAcceptNotification(heldListening);
        heldListening = kInvalidSocket;
    }
}

void EndErrorHold()
{
    if (heldForError) {
        heldForError = false;
        MessageQueue::Main().KillTimer(poolWindow, kAcceptRetryTimerId);
    }
}

// Takes in what workers closed on their own since the last look.
void TakeInWorkerCloses()
{
    if (closedByWorkers.exchange(0) > 0) EndErrorHold();
    ResumeAccepting();
}

// The record of a connection that is closed.
void Forget(Connection* connection)
{
    delete connection;
    openConnections.fetch_sub(1);
    // A connection that closes also ends a hold for lack of descriptors.
    EndErrorHold();
    ResumeAccepting();
}

// Closes a connection the main loop holds, with no log line, as a worker's
// timed-out wait would.
void CloseHeld(Connection* connection)
{
    if (CloseSocket(connection->socket) != 0) LogError("Failure to close client socket");
    ConnectionClosed();
    Forget(connection);
}

void Unpark(Connection* connection)
{
    parked.Remove(connection);
    parkedBySocket[static_cast<std::size_t>(connection->socket)] = nullptr;
    connection->parked = false;
}

void Park(Connection* connection)
{
    MessageQueue& queue = MessageQueue::Main();
    if (queue.SelectSocketEvents(connection->socket, poolWindow, kConnectionNotifyMessage) != 0) {
        CloseHeld(connection);
        return;
    }
    std::size_t index = static_cast<std::size_t>(connection->socket);
    if (index >= parkedBySocket.size()) parkedBySocket.resize(std::max(index + 1, parkedBySocket.size() * 2));
    parkedBySocket[index] = connection;
    connection->parked = true;
    connection->parkedAtMs = TickCountMs();
    parked.PushBack(connection);
    if (!idleTimerSet) {
        queue.SetTimer(poolWindow, kIdleTimerId, SocketWaitMs());
        idleTimerSet = true;
    }
}

// Hands ready connections to idle workers, oldest first, as long as both last.
void HandReadyConnections()
{
    readyWaiting.store(0);
    while (!ready.empty() && poolRunning && !handOffFailed) {
        if (idleEventList.empty()) {
            handOffFailed = true;
            CriticalError("Failure waiting for an avaible thread");
            return;
        }
        int index = FirstSetEvent(idleEventList.data(), idleEventList.size());
        if (index < 0) {
            // A worker going idle sets its event and then reads this flag;
            // here the flag is set and then the events are read again, so
            // one that went idle meanwhile is either seen or tells.
            readyWaiting.store(1);
            index = FirstSetEvent(idleEventList.data(), idleEventList.size());
        }
        if (index < 0) {
            // Every worker is busy: those only lingering give way.
            for (auto& job : jobs)
                if (job->lingering.load()) job->lingerBreaker.Raise();
            return;
        }
        readyWaiting.store(0);
        if (index >= static_cast<int>(jobs.size())) {
            handOffFailed = true;
            CriticalError("Tried to send job to invalid thread number");
            return;
        }
        Connection* connection = ready.PopFront();
        WorkerJob& job = *jobs[static_cast<std::size_t>(index)];
        job.clientAddress = connection->address;
        job.clientSocket = connection->socket;
        job.clientAddressLength = connection->addressLength;
        job.connection = connection;
        std::atomic_ref<std::int32_t>(job.stopRequested).store(0);
        job.idleEvent->Reset();
        job.jobEvent->Set();
    }
}

}  // namespace

void SetStopWaitsMs(int beforeMs, int afterMs)
{
    stopWaitBeforeMs = beforeMs;
    stopWaitAfterMs = afterMs;
}

void SetConnectionLimit(long fileLimit, int threadCount)
{
    if (fileLimit < 0) {
        connectionLimit = 1l << 30;
        return;
    }
    long limit = fileLimit - kReservedFiles - kReservedFilesPerWorker * (threadCount > 0 ? threadCount : 0);
    connectionLimit = limit < 1 ? 1 : limit;
}

int StartWorkers(int threadCount, WindowHandle window)
{
    poolWindow = window;
    handOffFailed = false;
    poolRunning = true;
    for (int index = 0; index < threadCount; ++index) {
        auto jobEvent = std::make_unique<Event>(EventReset::kAuto, false);
        auto idleEvent = std::make_unique<Event>(EventReset::kManual, true);
        auto job = std::make_unique<WorkerJob>();
        job->workerIndex = index;
        job->jobEvent = jobEvent.get();
        job->idleEvent = idleEvent.get();
        job->buffer.reset(new char[kReceiveBufferSize]);
        job->request = std::make_unique<RequestInfo>();
        job->pending = std::make_unique<PipelinedBytes>(static_cast<int>(kReceiveBufferSize));
        WorkerJob* raw = job.get();
        if (StartThread([raw] { WorkerThread(raw); }, kWorkerStackSize, &job->thread) != 0) {
            CriticalError("Failure to create thread");
            return -1;
        }
        idleEventList.push_back(idleEvent.get());
        jobEvents.push_back(std::move(jobEvent));
        idleEvents.push_back(std::move(idleEvent));
        jobs.push_back(std::move(job));
    }
    return 0;
}

bool StopWorkers()
{
    if (!poolRunning) return true;
    poolRunning = false;
    const std::uint64_t started = TickCountMs();
    // The grace alone: who is still busy is asked again after the stop below.
    static_cast<void>(WaitForAllEvents(idleEventList.data(), idleEventList.size(), stopWaitBeforeMs));
    for (auto& job : jobs) {
        // A worker still serving reads this when it next wakes: the write
        // cannot wait for it to be idle, so both sides use atomic access.
        std::atomic_ref<std::int32_t>(job->stopRequested).store(1);
        job->idleEvent->Reset();
        job->jobEvent->Set();
    }
    // Workers still serving after the grace are cut off (their sockets shut
    // down, their scripts stopped), so none outlives the configuration. One
    // that is still busy at the bound is left running: the process ends
    // without it.
    if (!WaitForAllEvents(idleEventList.data(), idleEventList.size(), stopWaitAfterMs)) {
        for (;;) {
            for (auto& job : jobs) {
                SocketHandle socket = job->servingSocket.load();
                if (socket != kInvalidSocket) ShutdownSocket(socket);
            }
            StopRunningScripts();
            std::uint64_t elapsed = TickCountMs() - started;
            if (elapsed >= static_cast<std::uint64_t>(kStopLimitMs)) return false;
            int wait = static_cast<int>(std::min<std::uint64_t>(kCutPollMs, kStopLimitMs - elapsed));
            if (WaitForAllEvents(idleEventList.data(), idleEventList.size(), wait)) break;
        }
    }
    for (auto& job : jobs) JoinThread(job->thread);
    jobs.clear();
    idleEventList.clear();
    idleEvents.clear();
    jobEvents.clear();
    return true;
}

void CloseParkedConnections()
{
    MessageQueue& queue = MessageQueue::Main();
    OnWorkerReturn();
    while (!ready.empty()) CloseHeld(ready.PopFront());
    while (!parked.empty()) {
        Connection* connection = parked.front();
        Unpark(connection);
        // Closed either way; a notification already posted finds it gone.
        static_cast<void>(queue.CancelSocketEvents(connection->socket));
        CloseHeld(connection);
    }
    queue.KillTimer(poolWindow, kIdleTimerId);
    queue.KillTimer(poolWindow, kAcceptRetryTimerId);
    idleTimerSet = false;
}

void OnNetworkEvent(SocketHandle listening, WindowHandle window, SocketHandle notified, std::uint32_t eventWord)
{
    if (notified != listening) {
        LogError("Incorrect socket sent in message");
        return;
    }
    if ((eventWord & 0xFFFFu) != kSocketEventAccept) {
        LogError("Unknown Message");
        return;
    }
    if ((eventWord >> 16) == static_cast<std::uint32_t>(kSocketNetworkDown)) {
        CriticalError("Network Down");
        return;
    }
    ServerAnswer(listening, window);
}

namespace {

void AcceptWaiting(SocketHandle listening)
{
    MessageQueue& queue = MessageQueue::Main();
    for (int taken = 0; taken < kAcceptsPerNotification; ++taken) {
        if (openConnections.load() >= connectionLimit) {
            // Further clients wait in the kernel's queue until one closes.
            queue.HoldAcceptNotification(listening);
            heldForLimit = true;
            heldListening = listening;
            if (!limitReported) {
                limitReported = true;
                LogError("Connection limit reached: new connections wait until one closes");
            }
            // A worker closing a connection lowers the count and then reads
            // the flag: one that closed before the flag was set shows here.
            acceptHeld.store(true);
            ResumeAccepting();
            return;
        }
        SocketHandle client = kInvalidSocket;
        Ipv4SocketAddress address{};
        int addressLength = 0;
        int error = 0;
        if (AcceptConnection(listening, &client, &address, &addressLength, &error) != 0) {
            if (error == kSocketWouldBlock) return;  // all taken; the accept re-armed the notification
            // The socket stays readable after such a failure: try again
            // later, or when a connection closes, never at once.
            LogError("Invalid client socket in ServerAnswer");
            queue.HoldAcceptNotification(listening);
            heldForError = true;
            heldListening = listening;
            // Only a close from now on ends this hold.
            closedByWorkers.store(0);
            acceptHeld.store(true);
            queue.SetTimer(poolWindow, kAcceptRetryTimerId, kAcceptRetryMs);
            return;
        }
        CountConnect();
        ConnectionOpened();
        openConnections.fetch_add(1);
        auto* connection = new Connection;
        connection->socket = client;
        connection->address = address;
        connection->addressLength = addressLength;
        if (!poolRunning) {
            Park(connection);
            continue;
        }
        // The first request is usually on its way already: the connection
        // waits for a worker with the ready ones, without a round through
        // the loop's wait. The worker that takes it waits for its first
        // byte only as long as it would linger (not at all while others
        // wait for a worker) and parks it when there is none.
        connection->fresh = true;
        ready.PushBack(connection);
        if (FirstSetEvent(idleEventList.data(), idleEventList.size()) >= 0) HandReadyConnections();
    }
}

}  // namespace

void ServerAnswer(SocketHandle listening, WindowHandle)
{
    AcceptWaiting(listening);
    // Those that found every worker busy: lingering workers give way.
    if (!ready.empty()) HandReadyConnections();
}

void OnConnectionEvent(SocketHandle notified, std::uint32_t eventWord)
{
    std::uint32_t event = eventWord & 0xFFFFu;
    if (event != kSocketEventRead && event != kSocketEventClose) {
        LogError("Unknown Message");
        return;
    }
    // A notification that crossed a time-out or a shutdown names nothing parked.
    if (notified == kInvalidSocket || static_cast<std::size_t>(notified) >= parkedBySocket.size()) return;
    Connection* connection = parkedBySocket[static_cast<std::size_t>(notified)];
    if (connection == nullptr || !connection->parked) return;
    // Bytes, a hang-up or an error alike go to a worker, whose read decides.
    Unpark(connection);
    ready.PushBack(connection);
    HandReadyConnections();
}

void OnWorkerReturn()
{
    {
        std::lock_guard<std::mutex> lock(returnedLock);
        taking.swap(returned);
    }
    for (Connection* connection : taking) Park(connection);
    taking.clear();
    TakeInWorkerCloses();
    HandReadyConnections();
}

void OnPoolTimer(SocketHandle, std::uintptr_t id)
{
    MessageQueue& queue = MessageQueue::Main();
    if (id == kAcceptRetryTimerId) {
        heldForError = false;
        ResumeAccepting();
        return;
    }
    if (id != kIdleTimerId) return;
    idleTimerSet = false;
    const std::uint64_t limit = static_cast<std::uint64_t>(SocketWaitMs());
    const std::uint64_t now = TickCountMs();
    while (!parked.empty() && parked.front()->parkedAtMs + limit <= now) {
        Connection* connection = parked.front();
        Unpark(connection);
        // One whose notification is already queued is served instead.
        if (queue.CancelSocketEvents(connection->socket))
            CloseHeld(connection);
        else
            ready.PushBack(connection);
    }
    if (!parked.empty()) {
        queue.SetTimer(poolWindow, kIdleTimerId, static_cast<int>(parked.front()->parkedAtMs + limit - now));
        idleTimerSet = true;
    }
    HandReadyConnections();
}

void WorkerThread(WorkerJob* job)
{
    // The request record is large; it lives on the heap, not the worker's
    // small stack, and serves every request the worker reads.
    char* buffer = job->buffer.get();
    RequestInfo& request = *job->request;
    PipelinedBytes& pending = *job->pending;
    Event* jobEvent = job->jobEvent;
    Event* idleEvent = job->idleEvent;
    for (;;) {
        static_cast<void>(jobEvent->Wait());  // without a limit it returns only once set
        SocketHandle socket = job->clientSocket;
        Ipv4SocketAddress address = job->clientAddress;
        int addressLength = job->clientAddressLength;
        Connection* connection = job->connection;
        bool fresh = connection != nullptr && connection->fresh;
        if (connection != nullptr) connection->fresh = false;
        if (std::atomic_ref<std::int32_t>(job->stopRequested).load() == 1) {
            idleEvent->Set();
            return;
        }
        if (socket == kInvalidSocket || connection == nullptr) {
            LogError("Request thread got invalid socket");
            idleEvent->Set();
            continue;
        }
        job->servingSocket = socket;
        pending.Clear();
        // A fresh connection whose first byte is not there within the linger
        // goes back to wait in the main loop.
        bool kept = fresh && !TakeFirstBytes(job, socket, buffer, pending);
        if (!kept)
            kept = ServeConnection(socket, address, addressLength, buffer, job->workerIndex, request, pending, job);
        job->servingSocket = kInvalidSocket;
        job->clientSocket = kInvalidSocket;
        job->connection = nullptr;
        if (kept) {
            {
                std::lock_guard<std::mutex> lock(returnedLock);
                returned.push_back(connection);
            }
            // Idle first, then the message: when the main thread reads it,
            // this worker can already be given the next connection.
            idleEvent->Set();
            MessageQueue::Main().Post({poolWindow, kWorkerReturnMessage, 0, 0});
            continue;
        }
        // Closed: only the count and the bound need the main thread, and
        // only while it holds accepting or has a connection waiting for a
        // worker. Each flag is set there before it reads what is set here
        // (the count, then the idle event), and read here after.
        delete connection;
        openConnections.fetch_sub(1);
        closedByWorkers.fetch_add(1);
        idleEvent->Set();
        if (acceptHeld.load() || readyWaiting.load() != 0)
            MessageQueue::Main().Post({poolWindow, kWorkerReturnMessage, 0, 0});
    }
}

bool ServeConnection(SocketHandle socket, const Ipv4SocketAddress& clientAddress, int clientAddressLength,
                     char* buffer, int workerIndex, RequestInfo& request, PipelinedBytes& pending, WorkerJob* job)
{
    ConnectionContext context;
    context.workerIndex = workerIndex;
    context.buffer = buffer;
    context.bufferSize = static_cast<std::int32_t>(kReceiveBufferSize);
    context.socket = socket;
    context.clientAddress = clientAddress;
    context.clientAddressLength = clientAddressLength;
    context.keepAlive = 0;
    bool kept = false;
    ServeRequests(context, request, pending, job, &kept);
    if (kept) return true;
    if (CloseSocket(socket) != 0) LogError("Failure to close client socket");
    ConnectionClosed();
    return false;
}

}  // namespace kelvo
