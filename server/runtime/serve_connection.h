#pragma once
// The life of a connection on a worker, one step at a time: read a request's
// head, read its body, answer, send what the client has not taken, wait
// again. Whatever would wait on the client leaves the connection in the
// readiness set with what it has so far, and whichever worker is free when
// the client is ready again carries on.
#include <atomic>
#include <memory>

#include "platform/readiness_set.h"
#include "platform/sockets.h"
#include "server/runtime/connection.h"

namespace kelvo {

// A worker's own: its buffers, and the request work it lends the
// connection it serves (a connection keeps it only while it waits in the
// middle of a request).
struct WorkerSeat {
    int index = 0;
    std::unique_ptr<char[]> scratch;  // an answer's own buffer (ConnectionContext::buffer)
    std::unique_ptr<char[]> input;    // what is received from the client
    std::unique_ptr<RequestWork> spare;
    // The connection being served, so that shutdown can cut it.
    std::atomic<SocketHandle> servingSocket{kInvalidSocket};
};

// The receive buffer and the answer buffer of a seat.
inline constexpr std::size_t kSeatBufferSize = kReceiveBufferSize;

// Serves a connection the worker holds (reported by the set, as event says,
// or just accepted) until it waits again or is closed.
void ServeConnection(WorkerSeat& seat, Connection& connection, const ReadyEvent* event);

}  // namespace kelvo
