#pragma once
// Starts the real kelvo binary on a temporary hive, root, working directory
// and free port, and talks to it over loopback. Portable: what every system
// shares is tests/e2e/server_harness.cpp, the POSIX backend
// tests/e2e/posix/server_harness.cpp.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvo::test {

// The lines of a log or a listing: its line feeds.
inline std::size_t CountLines(const std::string& text)
{
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// The whole answer to a GET of the fixtures' hello.txt ("hello, world\n").
inline bool IsHelloResponse(const std::string& response)
{
    return response.rfind("HTTP/1.0 200 OK\n", 0) == 0 && response.size() >= 13 &&
           response.compare(response.size() - 13, 13, "hello, world\n") == 0;
}

std::string BinaryPath(const std::string& name);
int FreePort();

// A REGEDIT4 hive of a complete configuration, built value by value.
class HiveBuilder {
public:
    explicit HiveBuilder(int port);
    HiveBuilder& Set(const std::string& key, const std::string& name, const std::string& value);
    HiveBuilder& Remove(const std::string& key, const std::string& name);
    HiveBuilder& Mapping(const std::string& remote, const std::string& local, bool listings,
                         const std::string& scripting = "None", const std::string& user = "Anyone",
                         const std::string& location = "Anywhere");
    HiveBuilder& User(const std::string& name, const std::string& password);
    HiveBuilder& Group(const std::string& name, const std::vector<std::string>& members);
    std::string Text() const;

private:
    // key path below the root -> ordered values
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys_;
    int mappings_ = 0;
    int users_ = 0;
    int groups_ = 0;
};

// Limits set on the server before it starts.
enum class ResourceLimit { kOpenFiles, kAddressSpace };

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    // Writes the hive and starts kelvo in workDir; waits until the port
    // accepts connections (false when the process ended first).
    bool Start(const std::string& hiveText, const std::string& workDir, int port);
    // Writes the hive and starts kelvo without waiting for anything.
    void Launch(const std::string& hiveText, const std::string& workDir);
    // SIGTERM, then the exit status (-1 when it did not end in time).
    int Stop(int signal = 15);
    // For the next Launch: an environment variable, and a resource limit
    // (soft and hard alike) set before the program starts.
    void SetEnvironment(const std::string& name, const std::string& value);
    void SetResourceLimit(ResourceLimit resource, long value);
    // The exit status once the process ended by itself.
    int WaitForExit(int timeoutMs = 10000);
    int pid() const { return pid_; }
    // The exit status of a process that ended during Start.
    int exitStatus() const { return exitStatus_; }
    // The process title as /proc/PID/cmdline shows it.
    std::string Title() const;
    std::string Stderr() const;

private:
    int pid_ = -1;
    int exitStatus_ = -1;
    std::string workDir_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::vector<std::pair<ResourceLimit, long>> limits_;
};

// What /proc says of a running process: open descriptors, threads, child
// processes (zombies included) and resident memory in KiB; -1 when unknown.
int OpenFileCount(int pid);
int ThreadCount(int pid);
std::vector<int> ChildProcesses(int pid);
long ResidentKiB(int pid);

// How long a client waits for data by default. A connection that arrives
// while the listen backlog of 5 is full waits for TCP to retry, which on a
// loaded machine can take well over ten seconds.
inline constexpr int kClientWaitMs = 60000;

// One connection: sends the bytes, reads until the server closes.
std::string Exchange(int port, const std::string& request, int timeoutMs = kClientWaitMs);
int ConnectTo(int port);
// Reads one response (header and Content-Length body) off a kept-alive connection.
std::string ReadResponse(int fd, int timeoutMs = kClientWaitMs);

}  // namespace kelvo::test
