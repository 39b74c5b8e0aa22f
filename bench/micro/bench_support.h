#pragma once
// What the micro benchmarks share: a scratch folder, a connection over a
// socketpair, and a reader that drains the far end on its own thread.
#include <atomic>
#include <string>
#include <thread>

#include "server/http/request.h"

namespace kelvo::bench {

// A fresh folder under $TMPDIR, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The server's end of a socketpair as a connection, with a receive buffer.
class BenchConnection {
public:
    BenchConnection();
    ~BenchConnection();
    BenchConnection(const BenchConnection&) = delete;
    BenchConnection& operator=(const BenchConnection&) = delete;
    ConnectionContext context;
    SocketHandle clientEnd = kInvalidSocket;

private:
    char buffer_[kReceiveBufferSize];
};

// Reads and discards everything the client end receives until stopped.
class Drain {
public:
    explicit Drain(SocketHandle socket);
    ~Drain();

private:
    SocketHandle socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Points the diagnostic file and every activity log into folder, with the
// logs switched off; benchmarks switch on what they measure.
void ConfigureServer(const ScratchDir& folder);

}  // namespace kelvo::bench
