// The readiness set on Windows: one I/O completion port that every worker
// waits on. Windows reports work done rather than readiness, so each watch
// is an operation whose completion is the report: a zero-byte receive that
// completes once bytes or a hang-up arrive (it takes nothing off the
// socket), a send of the answer's next bytes that completes once they went
// out, and AcceptEx for the listening socket, several outstanding, each in
// a slot of its own. A completion goes to exactly one waiting thread, and a
// socket has nothing more to report until it is watched again. Put-backs
// and the stop are packets posted to the port.
//
// An operation's record (its OVERLAPPED, its bytes) belongs to the system
// until its completion is dequeued, whatever became of the socket: it is
// freed only then, never reused while pending. A socket closed with an
// operation outstanding makes it complete as cancelled; that completion is
// freed without a report.
#include "platform/readiness_set.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win32/windows_api.h"

#include <mswsock.h>

namespace kelvo {

namespace {

enum class OperationKind : std::uint8_t { kRead, kWrite, kAccept, kPutBack, kStop };

// What the port hands back: the OVERLAPPED comes first, so its address is
// the operation's. Everything the system is given a pointer to lives here,
// the buffer list and the receive's flags too: the system may write the
// flags back when the receive completes, long after the call returned.
struct Operation {
    OVERLAPPED overlapped;
    OperationKind kind;
    bool failed = false;  // a posted report of an operation the system refused at once
    std::uint64_t key = 0;
    WSABUF buffer{};
    DWORD flags = 0;
};

struct SendOperation : Operation {
    // The bytes in flight, a copy of the caller's: they stay valid until the
    // completion is dequeued, even when the connection has gone meanwhile.
    std::unique_ptr<char[]> bytes;
};

// AcceptEx writes both addresses after the data it was asked to receive
// (none), each with 16 bytes more than the address itself.
constexpr DWORD kAcceptAddressSpace = sizeof(sockaddr_in) + 16;

struct AcceptSlot : Operation {
    enum State : std::uint8_t {
        kIdle,     // nothing outstanding; its last connection was taken or skipped
        kPending,  // AcceptEx outstanding
        kReady,    // completed and reported: its connection waits for AcceptReady
    };
    std::size_t index = 0;
    State state = kIdle;
    SOCKET accepted = INVALID_SOCKET;
    DWORD error = 0;  // of the completed accept
    char addresses[2 * kAcceptAddressSpace]{};
};

// The completion key of every socket in the port, and the one of a slot's
// completion reported again: a slot's own result is only taken from the first.
constexpr ULONG_PTR kIoKey = 1;
constexpr ULONG_PTR kReportedAgainKey = 2;

// How long Close waits for the system to give back the operations of
// sockets closed just before; what it still holds then is left allocated.
constexpr ULONGLONG kDrainLimitMs = 2000;
constexpr DWORD kDrainStepMs = 50;

void Reset(OVERLAPPED& overlapped)
{
    std::memset(&overlapped, 0, sizeof overlapped);
}

Operation* OperationOf(OVERLAPPED* overlapped)
{
    return reinterpret_cast<Operation*>(overlapped);
}

// ERROR_HANDLES_CLOSED, which not every header names: what Wine reports for
// a receive whose socket was closed under it (a send gets ERROR_INVALID_HANDLE).
constexpr DWORD kHandlesClosed = 676;

// A completion that only says the socket was closed or its operations
// cancelled here: nobody waits for it. A failure of the connection itself
// (a reset: ERROR_NETNAME_DELETED) is reported.
bool IsCancelled(DWORD error)
{
    return error == ERROR_OPERATION_ABORTED || error == kHandlesClosed || error == ERROR_INVALID_HANDLE ||
           error == WSAENOTSOCK;
}

template <typename Function>
bool LoadExtension(SOCKET socket, GUID id, Function* function)
{
    DWORD returned = 0;
    return WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, function, sizeof *function,
                    &returned, nullptr, nullptr) == 0 &&
           *function != nullptr;
}

}  // namespace

struct ReadinessSet::State {
    HANDLE port = nullptr;
    std::atomic<bool> stopped{false};
    // Operations whose completion the port still owes: heap records the
    // system may write to until then.
    std::atomic<long> pending{0};
    // Posted packets name these; they never go to the system.
    Operation stopTag{};
    Operation putBackTag{};

    // The listening socket and its slots: under the lock, since a worker
    // may accept or re-arm while the main thread forgets the socket.
    // Forgotten, it is reported no more, but a connection already reported
    // may still be taken until the socket is closed.
    std::mutex listeningLock;
    SOCKET listening = INVALID_SOCKET;
    bool forgotten = false;
    LPFN_ACCEPTEX acceptEx = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS acceptAddresses = nullptr;
    std::vector<std::unique_ptr<AcceptSlot>> slots;

    int Associate(SOCKET socket) const
    {
        return CreateIoCompletionPort(HandleOfSocket(socket), port, kIoKey, 0) == port ? 0 : -1;
    }

    // Reports an operation the system refused at once, as if it had completed.
    int ReportNow(Operation* operation)
    {
        operation->failed = true;
        Reset(operation->overlapped);
        if (PostQueuedCompletionStatus(port, 0, kReportedAgainKey, &operation->overlapped)) return 0;
        pending.fetch_sub(1);
        return -1;
    }

    // Called with the listening lock held.
    int PostAccept(AcceptSlot& slot);
    void DropSlotConnection(AcceptSlot& slot);
    // Frees the operation a dequeued completion names; true when it is to be
    // reported, with the event filled in.
    bool TakeCompletion(Operation* operation, ULONG_PTR completionKey, DWORD bytes, DWORD error,
                        ReadyEvent* event);
};

int ReadinessSet::State::PostAccept(AcceptSlot& slot)
{
    SocketHandle accepted = kInvalidSocket;
    if (CreateTcpSocket(&accepted) != 0) return -1;
    Reset(slot.overlapped);
    slot.accepted = SocketOf(accepted);
    slot.error = 0;
    slot.state = AcceptSlot::kPending;
    pending.fetch_add(1);
    DWORD received = 0;
    if (acceptEx(listening, slot.accepted, slot.addresses, 0, kAcceptAddressSpace, kAcceptAddressSpace, &received,
                 &slot.overlapped) ||
        WSAGetLastError() == ERROR_IO_PENDING)
        return 0;
    pending.fetch_sub(1);
    DropSlotConnection(slot);
    return -1;
}

void ReadinessSet::State::DropSlotConnection(AcceptSlot& slot)
{
    if (slot.accepted != INVALID_SOCKET) closesocket(slot.accepted);
    slot.accepted = INVALID_SOCKET;
    slot.state = AcceptSlot::kIdle;
}

bool ReadinessSet::State::TakeCompletion(Operation* operation, ULONG_PTR completionKey, DWORD bytes, DWORD error,
                                         ReadyEvent* event)
{
    *event = ReadyEvent{};
    switch (operation->kind) {
    case OperationKind::kStop:
        // Passed on, so that every waiter gets it.
        PostQueuedCompletionStatus(port, 0, 0, &stopTag.overlapped);
        event->kind = kReadyStop;
        return true;
    case OperationKind::kPutBack:
        // The key travels in the packet itself: its low half as the
        // completion key, its high half as the byte count.
        event->kind = kReadyConnection;
        event->key = (static_cast<std::uint64_t>(bytes) << 32) | static_cast<std::uint32_t>(completionKey);
        return true;
    case OperationKind::kAccept: {
        auto& slot = static_cast<AcceptSlot&>(*operation);
        std::lock_guard<std::mutex> guard(listeningLock);
        if (completionKey == kIoKey) {
            pending.fetch_sub(1);
            slot.error = error;
            slot.state = AcceptSlot::kReady;
        }
        // Forgotten meanwhile: its connection is not wanted.
        if (forgotten || listening == INVALID_SOCKET) {
            DropSlotConnection(slot);
            return false;
        }
        event->kind = kReadyListening;
        event->key = slot.index;
        return true;
    }
    case OperationKind::kRead:
    case OperationKind::kWrite:
        break;
    }
    pending.fetch_sub(1);
    const bool reported = !IsCancelled(error);
    const bool failed = operation->failed || error != 0;
    event->kind = kReadyConnection;
    event->key = operation->key;
    if (operation->kind == OperationKind::kWrite) {
        event->sent = failed ? 0 : bytes;
        event->failed = failed;
        delete static_cast<SendOperation*>(operation);
    } else {
        // A reset is reported as readiness: the receive that follows finds it.
        delete operation;
    }
    return reported;
}

ReadinessSet::ReadinessSet() : state_(std::make_unique<State>())
{
    state_->stopTag.kind = OperationKind::kStop;
    state_->putBackTag.kind = OperationKind::kPutBack;
}

ReadinessSet::~ReadinessSet()
{
    Close();
}

int ReadinessSet::Open()
{
    Close();
    state_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    return state_->port != nullptr ? 0 : -1;
}

void ReadinessSet::Close()
{
    State& state = *state_;
    if (state.port == nullptr) return;
    // The sockets are closed: what they had outstanding completes as
    // cancelled, soon. Their records are freed as that comes in.
    const ULONGLONG started = GetTickCount64();
    while (state.pending.load() > 0 && GetTickCount64() - started < kDrainLimitMs) {
        DWORD bytes = 0;
        ULONG_PTR completionKey = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL ok = GetQueuedCompletionStatus(state.port, &bytes, &completionKey, &overlapped, kDrainStepMs);
        // Posted packets own nothing; the stop is not passed on any more.
        if (overlapped == nullptr || overlapped == &state.stopTag.overlapped ||
            overlapped == &state.putBackTag.overlapped)
            continue;
        ReadyEvent ignored;
        static_cast<void>(state.TakeCompletion(OperationOf(overlapped), completionKey, bytes,
                                               ok ? 0 : GetLastError(), &ignored));
    }
    {
        std::lock_guard<std::mutex> guard(state.listeningLock);
        state.listening = INVALID_SOCKET;
        state.forgotten = false;
        for (auto& slot : state.slots) {
            // One the system still holds may yet be written to: left allocated.
            if (slot->state == AcceptSlot::kPending) {
                static_cast<void>(slot.release());
                continue;
            }
            state.DropSlotConnection(*slot);
        }
        state.slots.clear();
    }
    CloseHandle(state.port);
    state.port = nullptr;
    state.pending.store(0);
    state.stopped.store(false);
}

int ReadinessSet::WatchListening(SocketHandle listening, int outstanding)
{
    State& state = *state_;
    SOCKET socket = SocketOf(listening);
    // Asked of the socket's own provider, so no import library is needed
    // and a layered provider's own functions are the ones called.
    if (!LoadExtension(socket, WSAID_ACCEPTEX, &state.acceptEx) ||
        !LoadExtension(socket, WSAID_GETACCEPTEXSOCKADDRS, &state.acceptAddresses) || state.Associate(socket) != 0)
        return -1;
    std::lock_guard<std::mutex> guard(state.listeningLock);
    state.listening = socket;
    state.forgotten = false;
    for (int i = 0; i < (outstanding > 0 ? outstanding : 1); ++i) {
        auto slot = std::make_unique<AcceptSlot>();
        slot->kind = OperationKind::kAccept;
        slot->index = state.slots.size();
        if (state.PostAccept(*slot) != 0) return -1;
        state.slots.push_back(std::move(slot));
    }
    return 0;
}

int ReadinessSet::AcceptReady(const ReadyEvent& event, SocketHandle* client, Ipv4SocketAddress* address,
                              int* addressLength, int* error)
{
    State& state = *state_;
    *error = kSocketWouldBlock;
    SOCKET accepted = INVALID_SOCKET;
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int localLength = 0;
    int remoteLength = 0;
    {
        std::lock_guard<std::mutex> guard(state.listeningLock);
        if (event.key >= state.slots.size()) return -1;
        AcceptSlot& slot = *state.slots[event.key];
        if (slot.state != AcceptSlot::kReady) return -1;
        accepted = slot.accepted;
        slot.accepted = INVALID_SOCKET;
        slot.state = AcceptSlot::kIdle;
        // A connection reset while it waited failed its accept: skipped, as
        // if another thread had taken it. The socket takes the listening
        // socket's properties (getsockname, shutdown need them).
        if (slot.error != 0 || state.listening == INVALID_SOCKET ||
            setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&state.listening),
                       sizeof state.listening) != 0) {
            closesocket(accepted);
            return -1;
        }
        state.acceptAddresses(slot.addresses, 0, kAcceptAddressSpace, kAcceptAddressSpace, &local, &localLength,
                              &remote, &remoteLength);
        std::memset(address, 0, sizeof *address);
        if (remote != nullptr && remoteLength > 0)
            std::memcpy(address, remote,
                        static_cast<std::size_t>(remoteLength) < sizeof *address ? remoteLength : sizeof *address);
    }
    // As an accepted socket is everywhere: non-blocking, without delay.
    u_long yes = 1;
    BOOL noDelay = TRUE;
    if (ioctlsocket(accepted, FIONBIO, &yes) != 0) {
        closesocket(accepted);
        *error = kSocketOtherError;
        return -1;
    }
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    *addressLength = remoteLength;
    *client = SocketHandleOf(accepted);
    *error = 0;
    return 0;
}

int ReadinessSet::RearmListening(const ReadyEvent& event)
{
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.listeningLock);
    if (state.forgotten || state.listening == INVALID_SOCKET || event.key >= state.slots.size()) return -1;
    AcceptSlot& slot = *state.slots[event.key];
    switch (slot.state) {
    case AcceptSlot::kPending:
        return 0;
    case AcceptSlot::kReady:
        // Its connection was not taken: it is reported again.
        Reset(slot.overlapped);
        return PostQueuedCompletionStatus(state.port, 0, kReportedAgainKey, &slot.overlapped) ? 0 : -1;
    case AcceptSlot::kIdle:
        break;
    }
    return state.PostAccept(slot);
}

void ReadinessSet::ForgetListening()
{
    State& state = *state_;
    std::lock_guard<std::mutex> guard(state.listeningLock);
    if (state.listening == INVALID_SOCKET || state.forgotten) return;
    // The accepts outstanding complete as cancelled, and are dropped then;
    // one already reported may still be taken, the socket is kept for it.
    state.forgotten = true;
    CancelIoEx(HandleOfSocket(state.listening), nullptr);
}

int ReadinessSet::Watch(SocketHandle socket, std::uint64_t key, WatchFor what, bool first, const void* data,
                        std::size_t length)
{
    State& state = *state_;
    if (key >= kFirstReservedKey) return -1;
    SOCKET handle = SocketOf(socket);
    if (first && state.Associate(handle) != 0) return -1;
    if (what == kWatchRead) {
        auto* operation = new (std::nothrow) Operation{};
        if (operation == nullptr) return -1;
        operation->kind = OperationKind::kRead;
        operation->key = key;
        // Zero bytes: it completes once bytes or the peer's end arrive, and
        // leaves them for the receive that follows.
        state.pending.fetch_add(1);
        if (WSARecv(handle, &operation->buffer, 1, nullptr, &operation->flags, &operation->overlapped, nullptr) == 0 ||
            WSAGetLastError() == WSA_IO_PENDING)
            return 0;
        // A connection already reset: the receive that follows finds it.
        if (state.ReportNow(operation) == 0) return 0;
        delete operation;
        return -1;
    }
    const std::size_t most = length > 0x40000000u ? 0x40000000u : length;
    auto* operation = new (std::nothrow) SendOperation{};
    if (operation == nullptr) return -1;
    operation->kind = OperationKind::kWrite;
    operation->key = key;
    if (most > 0) {
        operation->bytes.reset(new (std::nothrow) char[most]);
        if (!operation->bytes) {
            delete operation;
            return -1;
        }
        std::memcpy(operation->bytes.get(), data, most);
    }
    operation->buffer = {static_cast<ULONG>(most), operation->bytes.get()};
    state.pending.fetch_add(1);
    if (WSASend(handle, &operation->buffer, 1, nullptr, 0, &operation->overlapped, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING)
        return 0;
    if (state.ReportNow(operation) == 0) return 0;
    delete operation;
    return -1;
}

int ReadinessSet::PutBack(SocketHandle socket, std::uint64_t key, bool first)
{
    State& state = *state_;
    if (key >= kFirstReservedKey) return -1;
    // Known to the port from here on, for the watches that follow.
    if (first && state.Associate(SocketOf(socket)) != 0) return -1;
    return PostQueuedCompletionStatus(state.port, static_cast<DWORD>(key >> 32),
                                      static_cast<ULONG_PTR>(key & 0xFFFFFFFFu), &state.putBackTag.overlapped)
               ? 0
               : -1;
}

void ReadinessSet::Forget(SocketHandle socket)
{
    // What is outstanding completes as cancelled and is dropped then.
    CancelIoEx(HandleOfSocket(SocketOf(socket)), nullptr);
}

int ReadinessSet::Wait(ReadyEvent* event, int timeoutMs)
{
    State& state = *state_;
    const ULONGLONG started = GetTickCount64();
    for (;;) {
        if (state.stopped.load()) {
            *event = ReadyEvent{};
            event->kind = kReadyStop;
            return 1;
        }
        DWORD limit = INFINITE;
        if (timeoutMs >= 0) {
            ULONGLONG elapsed = GetTickCount64() - started;
            limit = elapsed >= static_cast<ULONGLONG>(timeoutMs) ? 0 : static_cast<DWORD>(timeoutMs - elapsed);
        }
        DWORD bytes = 0;
        ULONG_PTR completionKey = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL ok = GetQueuedCompletionStatus(state.port, &bytes, &completionKey, &overlapped, limit);
        DWORD error = ok ? 0 : GetLastError();
        if (overlapped == nullptr) return error == WAIT_TIMEOUT ? 0 : -1;
        // One that says nothing of a live connection is freed and the wait goes on.
        if (state.TakeCompletion(OperationOf(overlapped), completionKey, bytes, error, event)) return 1;
    }
}

void ReadinessSet::Stop()
{
    State& state = *state_;
    state.stopped.store(true);
    // Wakes one waiter, which passes it on.
    PostQueuedCompletionStatus(state.port, 0, 0, &state.stopTag.overlapped);
}

bool ReadinessSet::SendsWhileWatching()
{
    return true;
}

std::size_t ReadinessSet::PendingOperations() const
{
    long pending = state_->pending.load();
    return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

}  // namespace kelvo
