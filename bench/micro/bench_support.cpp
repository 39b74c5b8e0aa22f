/*
 * Gives the benchmarks a disposable folder, a connection over a socketpair and a thread that
 * empties its far end. ConfigureServer resets the process-wide settings and points logs and
 * diagnostics into a ScratchDir, so the folder must outlive the logging done there. A Drain
 * borrows its socket and must be destroyed before the BenchConnection that closes it.
 */
#include "bench/micro/bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "server/config/server_config.h"
#include "server/logs/activity_logs.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo::bench {

ScratchDir::ScratchDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-bench-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer; path_
    // is set only once the folder exists.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

BenchConnection::BenchConnection()
{
    SocketHandle serverEnd = kInvalidSocket;
    if (CreateSocketPair(&serverEnd, &clientEnd) != 0) throw std::runtime_error("socketpair failed");
    context.socket = serverEnd;
    context.buffer = buffer_;
    context.bufferSize = static_cast<std::int32_t>(sizeof buffer_);
    context.clientAddress.family = AF_INET;
    context.clientAddress.address = htonl(INADDR_LOOPBACK);
}

BenchConnection::~BenchConnection()
{
    static_cast<void>(CloseSocket(context.socket));
    static_cast<void>(CloseSocket(clientEnd));
}

Drain::Drain(SocketHandle socket) : socket_(socket)
{
    thread_ = std::thread([this] {
        char sink[65536];
        while (!stop_.load(std::memory_order_relaxed)) {
            pollfd entry{socket_, POLLIN, 0};
            // The 50 ms timeout lets the loop see stop_ even when nothing arrives; end of stream
            // or a read error ends the thread early.
            if (poll(&entry, 1, 50) > 0 && read(socket_, sink, sizeof sink) <= 0) return;
        }
    });
}

Drain::~Drain()
{
    stop_ = true;
    thread_.join();
}

void ConfigureServer(const ScratchDir& folder)
{
    ServerSettings& settings = Settings();
    // Starting from default settings keeps switches set by an earlier benchmark from carrying
    // over.
    settings = ServerSettings{};
    settings.errorMessagePath.Assign(folder.File("errors/"));
    settings.logPath.Assign(folder.path() + "/");
    settings.portNumber = 80;
    SetDiagnosticFilePath(folder.File("ERROR.TXT").c_str());
    InitActivityLogs();
}

}  // namespace kelvo::bench
