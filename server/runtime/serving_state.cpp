#include "server/runtime/serving_state.h"

#include "server/diagnostics/diagnostics.h"
#include "server/runtime/tray_icon.h"

namespace kelvo {

ServingState& Serving()
{
    static ServingState* state = new ServingState;
    return *state;
}

void AskMainThread(ServingRequest request)
{
    ServingState& serving = Serving();
    MessageQueue::Main().Post({serving.window, kServingMessage, request, 0});
}

void CloseConnection(Connection& connection)
{
    ServingState& serving = Serving();
    // Where the system holds a watch as an operation of its own, closing the
    // socket under it is only safe once the set has let it go.
    if (connection.watchOutstanding && connection.inSet) serving.set.Forget(connection.socket);
    if (CloseSocket(connection.socket) != 0) LogError("Failure to close client socket");
    ConnectionClosed();
    serving.table.Free(&connection);
    serving.openConnections.fetch_sub(1);
    // The count is lowered before the flag is read; the main thread sets the
    // flag before it reads the count: one of the two sees the other.
    if (serving.acceptHeld.load()) AskMainThread(kAskConnectionClosed);
}

}  // namespace kelvo
