#pragma once
// One set of sockets that several threads wait on together: the listening
// socket and the connections that wait for their client. Each watched socket
// is reported once, to exactly one waiting thread, when it is ready, and is
// quiet from then on until it is watched again: a ready connection goes from
// the system to one thread with no other thread in between. On POSIX this is
// one epoll set with one-shot interests; on Windows an I/O completion port.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sockets.h"

namespace kelvo {

enum ReadyKind : std::uint32_t {
    kReadyListening,   // a connection waits to be accepted (AcceptReady takes it)
    kReadyConnection,  // a watched connection is ready, or was put back
    kReadyStop,        // Stop was called: the waiter is to end
};

struct ReadyEvent {
    ReadyKind kind = kReadyStop;
    std::uint64_t key = 0;   // the connection's key, as it was watched
    std::size_t sent = 0;    // where the system sends while it watches: bytes of the watch's data that went out
    bool failed = false;     // that send failed: the connection is lost
};

enum WatchFor { kWatchRead, kWatchWrite };

class ReadinessSet {
public:
    ReadinessSet();
    ~ReadinessSet();
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    [[nodiscard]] int Open();
    // Closes the set; every socket in it must be forgotten or closed first.
    void Close();

    // The listening socket (non-blocking): reported once when a connection
    // waits, then quiet until RearmListening. Several may be outstanding
    // where the system accepts ahead (one per waiting thread at most).
    [[nodiscard]] int WatchListening(SocketHandle listening, int outstanding);
    // Takes the connection a kReadyListening event stands for: 0, or -1 with
    // *error (kSocketWouldBlock when another thread took it first). The
    // accepted socket is non-blocking.
    [[nodiscard]] int AcceptReady(const ReadyEvent& event, SocketHandle* client, Ipv4SocketAddress* address,
                                  int* addressLength, int* error);
    // Reports the listening socket again when a connection waits.
    [[nodiscard]] int RearmListening(const ReadyEvent& event);
    // Leaves the listening socket out until it is watched again.
    void ForgetListening();

    // A connection: reported once it has bytes to read or was hung up
    // (kWatchRead), or once it can take more bytes (kWatchWrite). first:
    // the socket was never watched before. Where the system sends while it
    // watches (SendsWhileWatching), kWatchWrite sends data meanwhile, which
    // must stay as it is until the report says how much of it went out.
    // Keys must be below kFirstReservedKey.
    [[nodiscard]] int Watch(SocketHandle socket, std::uint64_t key, WatchFor what, bool first,
                            const void* data = nullptr, std::size_t length = 0);
    // Reported at once, behind what is ready already: the connection has
    // what it needs (bytes read ahead) and takes its turn.
    [[nodiscard]] int PutBack(SocketHandle socket, std::uint64_t key, bool first);
    // Before a watched socket is closed by a thread that is not the one it
    // was reported to, or while a watch may be outstanding.
    void Forget(SocketHandle socket);

    // Waits for the next event: 1 with *event, 0 when timeoutMs passed
    // (< 0: no limit), -1 on failure.
    [[nodiscard]] int Wait(ReadyEvent* event, int timeoutMs);
    // Every waiter, now and from now on, gets kReadyStop.
    void Stop();

    // True where a write watch sends the data it is given.
    static bool SendsWhileWatching();
    // Watches whose record the system still holds: their completion has
    // not been taken yet, even where their socket was closed or forgotten
    // (always 0 where the system keeps no record of a watch).
    std::size_t PendingOperations() const;

    static constexpr std::uint64_t kFirstReservedKey = ~std::uint64_t{0} - 15;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvo
