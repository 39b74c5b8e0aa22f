#include "server/runtime/server_main.h"

#include <cstdio>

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

// A configured port outside these would bind one the kernel picks (0) or
// one cut to 16 bits.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

// Settings that failed to load have already asked for the shutdown; their
// zero port is not the operator's, so it earns no message of its own.
bool RefusedPort(bool settingsLoaded, int port)
{
    return settingsLoaded && (port < kLowestPort || port > kHighestPort);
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
    // posted destroy message ends the server once the loop runs; the later loaders
    // still run, so every table the hive spoils is reported in the same start.
    // Only the settings' result is needed here: it tells a refused port from
    // one never read.
    const bool settingsLoaded = LoadServerSettings() == 0;
    const int threadCount = GetThreadCount();
    const int port = GetPortNumber();
    LoadMimeTypes();
    LoadDirectoryMappings();
    LoadUsersAndGroups();
    InitActivityLogs();

    SocketHandle socket = kInvalidSocket;
    if (CreateTcpSocket(&socket) != 0) {
        CriticalError("Failure to create socket");
        return;
    }
    listeningSocket = socket;
    if (RefusedPort(settingsLoaded, port) || BindSocket(socket, port) != 0) {
        CriticalError("Couldn't bind socket");
        return;
    }
    SetConnectionLimit(RaiseFileLimit(), threadCount);
    if (ListenOnSocket(socket, SystemMaxBacklog()) != 0) {
        CriticalError("Failure to listen for connections");
        return;
    }
    ServingState& serving = Serving();
    serving.window = window;
    serving.threadCount = threadCount;
    if (SetSocketNonBlocking(socket) != 0 || serving.set.Open() != 0 ||
        serving.set.WatchListening(socket, threadCount) != 0) {
        CriticalError("Failure to setup event");
        return;
    }
    workersStarted = true;
    if (StartWorkers(threadCount) != 0) return;
    StartWatchingConnections(window);
    if (!CriticalErrorRaised()) NotifyServiceReady();
}

void EndServer()
{
    ServingState& serving = Serving();
    if (listeningSocket != kInvalidSocket) {
        serving.set.ForgetListening();
        if (CloseSocket(listeningSocket) != 0) LogError("Failure to close server socket in EndServer");
        listeningSocket = kInvalidSocket;
    }
    if (workersStarted) {
        workersStarted = false;
        const std::uint64_t stopStarted = TickCountMs();
        const bool stopped = StopWorkers();
        // What ended scripts left running ends within the same bound.
        StopWhatScriptsLeftRunning(stopStarted + kStopLimitMs);
        if (!stopped) {
            workersAbandoned = true;
            return;
        }
        // Waiting connections go once no worker can take one.
        CloseWaitingConnections();
        serving.set.Close();
    }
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
