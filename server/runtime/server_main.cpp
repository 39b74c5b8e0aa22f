#include "server/runtime/server_main.h"

#include <cstdio>
#include <string>

#include "platform/environment.h"
#include "platform/notify_icon.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/gateways/cgi.h"
#include "server/http/socket_io.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"
#include "server/runtime/tray_icon.h"
#include "server/runtime/serving_state.h"
#include "server/runtime/waiting_connections.h"
#include "server/runtime/worker_threads.h"

namespace kelvo {
namespace {

SocketHandle listeningSocket = kInvalidSocket;
bool workersStarted = false;
bool shutdownDone = false;
// A worker was still busy when the stop's bound passed: nothing it may use
// is released, and the process ends at once after the shutdown mark.
bool workersAbandoned = false;

// Settings that failed to load have already asked for the shutdown; their
// zero port is not the operator's, so it earns no message of its own.
bool RefusedPort(bool settingsLoaded, int port)
{
    return settingsLoaded && !IsListeningPort(port);
}

// The cause line of a listening socket's failure.
std::string PortCause(int port, const std::string& reason)
{
    return "port " + std::to_string(port) + ": " + reason;
}

// Runs once, however many critical errors asked for it.
void RunShutdownSequence()
{
    if (shutdownDone) return;
    shutdownDone = true;
    NotifyServiceStopping();
    EndServer();
    WriteShutdownMark();
    RemoveTrayIcon();
    if (workersAbandoned) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    MessageQueue::Main().PostQuit(0);
}

}  // namespace

void StartServer(WindowHandle window)
{
    // A loader that fails has already raised the critical error, whose
    // posted destroy message ends the server once the loop runs. Only the
    // settings' result is needed here: it tells a refused port from one
    // never read.
    const bool settingsLoaded = LoadConfiguration().settings;
    const int threadCount = GetThreadCount();
    const int port = GetPortNumber();
    InitActivityLogs();

    SocketHandle socket = kInvalidSocket;
    std::string reason;
    if (CreateTcpSocket(&socket, &reason) != 0) {
        CriticalError("Failure to create socket", "cannot create a socket: " + reason);
        return;
    }
    listeningSocket = socket;
    if (RefusedPort(settingsLoaded, port)) {
        ReportRefusedPort(port);
        return;
    }
    if (BindSocket(socket, port, &reason) != 0) {
        CriticalError("Couldn't bind socket", PortCause(port, reason));
        return;
    }
    // A configuration already refused is ending the server: no client is
    // let in meanwhile, to be cut off a moment later.
    if (CriticalErrorRaised()) return;
    SetConnectionLimit(RaiseFileLimit(), threadCount);
    if (ListenOnSocket(socket, SystemMaxBacklog(), &reason) != 0) {
        CriticalError("Failure to listen for connections", PortCause(port, reason));
        return;
    }
    ServingState& serving = Serving();
    serving.window = window;
    serving.threadCount = threadCount;
    if (SetSocketNonBlocking(socket) != 0 || serving.set.Open() != 0 ||
        serving.set.WatchListening(socket, threadCount) != 0) {
        CriticalError("Failure to setup event", PortCause(port, "its connections cannot be watched"));
        return;
    }
    workersStarted = true;
    if (StartWorkers(threadCount) != 0) return;
    StartWatchingConnections(window);
    if (!CriticalErrorRaised()) NotifyServiceReady();
}

void ReportRefusedPort(int port)
{
    CriticalError("Couldn't bind socket", PortCause(port, "not a port from 1 to 65535"));
}

void EndServer()
{
    ServingState& serving = Serving();
    // No new connection is reported; one a worker is taking is served or closed with the rest.
    if (listeningSocket != kInvalidSocket) serving.set.ForgetListening();
    if (workersStarted) {
        workersStarted = false;
        const std::uint64_t stopStarted = TickCountMs();
        const bool stopped = StopWorkers();
        // What ended scripts left running ends within the same bound.
        StopWhatScriptsLeftRunning(stopStarted + kStopLimitMs);
        if (!stopped) {
            workersAbandoned = true;
            // What was counted so far reaches the files; the logs stay open for the worker still busy.
            FlushActivityLogs();
            return;
        }
        // Waiting connections go once no worker can take one.
        CloseWaitingConnections();
    }
    // Closed once no worker can accept from it.
    if (listeningSocket != kInvalidSocket) {
        if (CloseSocket(listeningSocket) != 0) LogError("Failure to close server socket in EndServer");
        listeningSocket = kInvalidSocket;
    }
    serving.set.Close();
    CloseActivityLogs();
    FreeMimeTypes();
    FreeDirectoryMappings();
    FreeUsersAndGroups();
}

std::intptr_t StatusWindowProc(WindowHandle window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    switch (message) {
    case kServingMessage:
        if (shutdownDone) return 0;
        OnServingRequest(wParam);
        return 0;
    case kMessageTimer:
        if (shutdownDone) return 0;
        OnServingTimer(wParam);
        return 0;
    case kTrayCallbackMessage:
        return OnTrayMessage(window, wParam, lParam);
    case kMessageDestroy:
        RunShutdownSequence();
        return 0;
    default:
        return 0;
    }
}

int WinMain()
{
    WindowHandle window = CreateHiddenWindow(kWindowClassName, kWindowTitle, StatusWindowProc);
    if (window == nullptr) return 0;
    MessageQueue& queue = MessageQueue::Main();
    PrepareProcess();
    // Without it what scripts leave running is out of reach once they end.
    static_cast<void>(AdoptOrphanedProcesses());
    // The signals stand for the icon menu's "Shutdown": destroy the window.
    // Without them the icon menu's "Shutdown" still ends the server.
    static_cast<void>(queue.WatchShutdownSignals([window] { DestroyWindow(window); }));
    // Log rotation's request; where the system has none, a moved log is
    // still followed within a second.
    static_cast<void>(queue.WatchReopenSignal([] { ReopenActivityLogs(); }));
    AddTrayIcon(window);
    InitDiagnostics(window);
    // Lets the end-to-end tests shorten the waits and the idle limit of a
    // running server; they can only be shortened, never lengthened.
    if (long long waitMs = 0; ReadEnvironmentNumber(kSocketWaitVariable, &waitMs) == 0 && waitMs > 0 &&
                              waitMs < kDefaultSocketWaitMs)
        SetSocketWaitMs(static_cast<int>(waitMs));
    if (!CriticalErrorRaised()) StartServer(window);

    Message message;
    int exitCode = 0;
    // A procedure's answer is for a sender waiting on it; posted messages have none.
    while (queue.Get(&message, &exitCode)) static_cast<void>(DispatchWindowMessage(message));
    queue.StopWatchingSignals();
    ReleaseWindow(window);
    return CriticalErrorRaised() ? 1 : exitCode;
}

}  // namespace kelvo
