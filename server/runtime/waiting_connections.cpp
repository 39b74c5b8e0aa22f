#include "server/runtime/waiting_connections.h"

#include <algorithm>
#include <limits>

#include "platform/time.h"
#include "server/diagnostics/diagnostics.h"
#include "server/http/socket_io.h"
#include "server/runtime/serving_state.h"

namespace kelvo {

namespace {

// The look at waiting connections comes this often: a twentieth of the
// shorter limit, so a limit is kept to within a twentieth of itself.
constexpr int kShortestLookMs = 5;
constexpr int kLongestLookMs = 1000;

enum class Hold { kNone, kAtBound, kAfterFailure };

// The main thread's state.
class WaitingConnections {
public:
    void Start(WindowHandle window);
    void OnRequest(std::uintptr_t request);
    void OnTimer(std::uintptr_t id);
    void CloseAll();

private:
    void Look();
    void SetLookTimer();
    bool EvictIdlest();
    void KeepBudget();
    void TryResume();
    void Resume();
    // Hands a claimed connection back to the set with an order for the next worker.
    void PutBack(Connection& connection, ConnectionOrder order);

    WindowHandle window_ = nullptr;
    Hold hold_ = Hold::kNone;
    bool limitReported_ = false;
    bool networkDown_ = false;
};

WaitingConnections& State()
{
    static WaitingConnections* state = new WaitingConnections;
    return *state;
}

// Takes a waiting connection whose watch has not been reported.
bool ClaimWaiting(Connection& connection, std::uint64_t ticket)
{
    if (!Serving().table.ClaimRecord(connection, ticket)) return false;
    connection.watchOutstanding = true;
    return true;
}

int LookIntervalMs()
{
    int shorter = std::min(SocketWaitMs(), RequestHeadLimitMs());
    return std::clamp(shorter / 20, kShortestLookMs, kLongestLookMs);
}

void WaitingConnections::Start(WindowHandle window)
{
    window_ = window;
    hold_ = Hold::kNone;
    SetLookTimer();
}

void WaitingConnections::SetLookTimer()
{
    MessageQueue::Main().SetTimer(window_, kWaitTimerId, LookIntervalMs());
}

void WaitingConnections::PutBack(Connection& connection, ConnectionOrder order)
{
    ServingState& serving = Serving();
    connection.order.store(order, std::memory_order_relaxed);
    // Taken at once by the next free worker; until then it is not looked at again.
    connection.deadlineMs.store(TickCountMs() + static_cast<std::uint64_t>(SocketWaitMs()), std::memory_order_relaxed);
    connection.heldBytes.store(0, std::memory_order_relaxed);
    const std::uint64_t key = ConnectionTable::NextWaitKey(connection);
    if (serving.set.PutBack(connection.socket, key, !connection.inSet) != 0) {
        CloseConnection(connection);
        return;
    }
    connection.inSet = true;
    ConnectionTable::BeginWait(connection);
}

// Connections silent past the idle limit, and heads past their time.
void WaitingConnections::Look()
{
    ServingState& serving = Serving();
    const std::uint64_t now = TickCountMs();
    const std::size_t used = serving.table.Used();
    for (std::size_t index = 0; index < used; ++index) {
        Connection* connection = serving.table.Record(index);
        std::uint64_t ticket = connection->ticket.load(std::memory_order_acquire);
        if ((ticket & 1) == 0) continue;
        if (connection->deadlineMs.load(std::memory_order_relaxed) > now) continue;
        if (!ClaimWaiting(*connection, ticket)) continue;
        serving.heldBytes.fetch_sub(connection->heldBytes.load(std::memory_order_relaxed));
        // One with nothing of a request read is closed here, with no log line.
        if (connection->closable.load(std::memory_order_relaxed))
            CloseConnection(*connection);
        else
            PutBack(*connection, kOrderTimedOut);
    }
}

// The waiting connection that has waited longest of those chosen, with
// the ticket of its wait; null when none waits.
template <typename Chosen>
Connection* LongestWaiting(const Chosen& chosen, std::uint64_t* ticketOfWait)
{
    ServingState& serving = Serving();
    Connection* longest = nullptr;
    std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
    const std::size_t used = serving.table.Used();
    for (std::size_t index = 0; index < used; ++index) {
        Connection* connection = serving.table.Record(index);
        std::uint64_t ticket = connection->ticket.load(std::memory_order_acquire);
        if ((ticket & 1) == 0 || !chosen(*connection)) continue;
        std::uint64_t waiting = connection->waitingSinceMs.load(std::memory_order_relaxed);
        if (waiting >= since) continue;
        longest = connection;
        *ticketOfWait = ticket;
        since = waiting;
    }
    return longest;
}

// Closes the waiting connection idle longest, with nothing of a request
// read: an idle connection may always be closed. False when none waits.
bool WaitingConnections::EvictIdlest()
{
    auto idle = [](const Connection& connection) { return connection.closable.load(std::memory_order_relaxed); };
    for (;;) {
        std::uint64_t ticket = 0;
        Connection* idlest = LongestWaiting(idle, &ticket);
        if (idlest == nullptr) return false;
        // Taken by a worker meanwhile: the next idlest.
        if (!ClaimWaiting(*idlest, ticket)) continue;
        CloseConnection(*idlest);
        return true;
    }
}

// Past the budget, the connection that has waited longest holding bytes is
// answered 400 and closed, as a head past its limits is.
void WaitingConnections::KeepBudget()
{
    ServingState& serving = Serving();
    serving.overBudgetAsked.store(false);
    auto holding = [](const Connection& connection) {
        return connection.heldBytes.load(std::memory_order_relaxed) != 0;
    };
    while (serving.heldBytes.load() > kWaitingBytesBudget) {
        std::uint64_t ticket = 0;
        Connection* longest = LongestWaiting(holding, &ticket);
        if (longest == nullptr) return;
        if (!ClaimWaiting(*longest, ticket)) continue;
        serving.heldBytes.fetch_sub(longest->heldBytes.load(std::memory_order_relaxed));
        PutBack(*longest, kOrderEvicted);
    }
}

void WaitingConnections::Resume()
{
    ServingState& serving = Serving();
    std::vector<ReadyEvent> held;
    {
        std::lock_guard<std::mutex> guard(serving.heldListeningLock);
        held.swap(serving.heldListening);
    }
    hold_ = Hold::kNone;
    serving.acceptHeld.store(false);
    for (const ReadyEvent& event : held) {
        if (serving.set.RearmListening(event) != 0) {
            CriticalError("Failure to setup event");
            return;
        }
    }
}

void WaitingConnections::TryResume()
{
    ServingState& serving = Serving();
    if (hold_ != Hold::kAtBound) return;
    // Room is made by the idle connection that waited longest; with none, the
    // next close makes it.
    if (serving.openConnections.load() >= serving.connectionLimit) static_cast<void>(EvictIdlest());
    if (serving.openConnections.load() < serving.connectionLimit) Resume();
}

void WaitingConnections::OnRequest(std::uintptr_t request)
{
    switch (request) {
    case kAskAtBound:
        if (!limitReported_) {
            limitReported_ = true;
            LogError("Connection limit reached: new connections wait until one closes");
        }
        if (hold_ == Hold::kNone) hold_ = Hold::kAtBound;
        TryResume();
        return;
    case kAskAcceptFailed:
        hold_ = Hold::kAfterFailure;
        MessageQueue::Main().SetTimer(window_, kAcceptRetryTimerId, kAcceptRetryMs);
        return;
    case kAskNetworkDown:
        if (!networkDown_) {
            networkDown_ = true;
            CriticalError("Network Down");
        }
        return;
    case kAskConnectionClosed:
        // A close also ends a hold for lack of descriptors.
        if (hold_ == Hold::kAfterFailure) {
            MessageQueue::Main().KillTimer(window_, kAcceptRetryTimerId);
            Resume();
            return;
        }
        TryResume();
        return;
    case kAskOverBudget:
        KeepBudget();
        return;
    }
}

void WaitingConnections::OnTimer(std::uintptr_t id)
{
    if (id == kAcceptRetryTimerId) {
        if (hold_ == Hold::kAfterFailure) Resume();
        return;
    }
    if (id != kWaitTimerId) return;
    Look();
    KeepBudget();
    TryResume();
    SetLookTimer();
}

void WaitingConnections::CloseAll()
{
    ServingState& serving = Serving();
    MessageQueue& queue = MessageQueue::Main();
    queue.KillTimer(window_, kWaitTimerId);
    queue.KillTimer(window_, kAcceptRetryTimerId);
    const std::size_t used = serving.table.Used();
    for (std::size_t index = 0; index < used; ++index) {
        Connection* connection = serving.table.Record(index);
        std::uint64_t ticket = connection->ticket.load(std::memory_order_acquire);
        if (connection->socket == kInvalidSocket || (ticket & 1) == 0) continue;
        if (!ClaimWaiting(*connection, ticket)) continue;
        CloseConnection(*connection);
    }
    serving.heldBytes.store(0);
    {
        std::lock_guard<std::mutex> guard(serving.heldListeningLock);
        serving.heldListening.clear();
    }
    serving.acceptHeld.store(false);
}

}  // namespace

void SetConnectionLimit(long fileLimit, int threadCount)
{
    ServingState& serving = Serving();
    if (fileLimit < 0) {
        serving.connectionLimit = 1l << 30;
        return;
    }
    long limit = fileLimit - kReservedFiles - kReservedFilesPerWorker * (threadCount > 0 ? threadCount : 0);
    serving.connectionLimit = limit < 1 ? 1 : limit;
}

void StartWatchingConnections(WindowHandle window)
{
    State().Start(window);
}

void OnServingRequest(std::uintptr_t request)
{
    State().OnRequest(request);
}

void OnServingTimer(std::uintptr_t id)
{
    State().OnTimer(id);
}

void CloseWaitingConnections()
{
    State().CloseAll();
}

}  // namespace kelvo
