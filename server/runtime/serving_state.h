#pragma once
// What the workers and the main thread share while the server serves: the
// readiness set the workers wait on, the table of connections, the bound on
// open connections, the bytes waiting connections hold, and how a worker
// asks the main thread for what only it decides.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/message_loop.h"
#include "platform/readiness_set.h"
#include "server/runtime/connection.h"

namespace kelvo {

// Message 1049: a worker asks the main thread; wParam says what.
inline constexpr unsigned kServingMessage = kMessageUser + 25;
enum ServingRequest : std::uintptr_t {
    kAskAtBound,          // the listening socket is handed over: open connections are at their bound
    kAskAcceptFailed,     // the listening socket is handed over: accept failed for lack of resources
    kAskConnectionClosed, // a connection closed while the main thread holds the listening socket
    kAskOverBudget,       // waiting connections hold more than their budget
    kAskNetworkDown,      // the listening socket is handed over: the network is down
};

// What waiting connections may hold in all before the one that has waited
// longest is answered 400 and closed.
inline constexpr std::int64_t kWaitingBytesBudget = 64ll * 1024 * 1024;

struct ServingState {
    ReadinessSet set;
    ConnectionTable table;
    WindowHandle window = nullptr;
    int threadCount = 0;
    long connectionLimit = 1l << 30;
    // Raised at each accept, lowered by whoever closes.
    std::atomic<long> openConnections{0};
    // Set while the main thread holds the listening socket: a close then tells it.
    std::atomic<bool> acceptHeld{false};
    // The report of the listening socket handed to the main thread, to re-arm it with.
    std::mutex heldListeningLock;
    std::vector<ReadyEvent> heldListening;
    // What waiting connections hold, and whether the main thread was told it is too much.
    std::atomic<std::int64_t> heldBytes{0};
    std::atomic<bool> overBudgetAsked{false};
};

ServingState& Serving();

// Posts a request to the main thread.
void AskMainThread(ServingRequest request);

// Closes a held connection: the socket, the counts, its record.
void CloseConnection(Connection& connection);

}  // namespace kelvo
