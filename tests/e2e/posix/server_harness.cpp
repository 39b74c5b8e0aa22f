// The end-to-end harness on POSIX: fork and exec, resource limits, /proc.
#include "tests/e2e/server_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvo::test {
namespace {

// A sanitizer's report in the server's standard error fails the test that
// ran it: the folder holding that file goes away with the test.
void ExpectNoSanitizerReport(const std::string& stderrText)
{
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:"}) {
        if (stderrText.find(mark) != std::string::npos) {
            ADD_FAILURE() << "the server reported:\n" << stderrText;
            return;
        }
    }
}

}  // namespace

// pid_ is positive only while the child has not been reaped, so a server already waited for is not
// signalled again.
ServerProcess::~ServerProcess()
{
    if (pid_ > 0) Stop(SIGKILL);
}

// Watches for two outcomes at once: the child exits, or the port accepts a connection. After ten
// seconds with neither it returns false and leaves the child running for Stop or the destructor.
bool ServerProcess::Start(const std::string& hiveText, const std::string& workDir, int port)
{
    Launch(hiveText, workDir);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may be reused; clearing it keeps Stop
            // from signalling another process.
            pid_ = -1;
            // A death by signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ExpectNoSanitizerReport(Stderr());
            return false;
        }
        int fd = ConnectTo(port);
        if (fd >= 0) {
            // The probe sends no request, but the server may still count it as a connection for a
            // moment.
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ServerProcess::Launch(const std::string& hiveText, const std::string& workDir)
{
    workDir_ = workDir;
    const std::string hive = workDir + "/hklm.reg";
    WriteWholeFile(hive, hiveText);
    const std::string binary = BinaryPath("kelvo");
    pid_ = fork();
    if (pid_ == 0) {
        // _exit skips the exit handlers and buffered output the child copied from the test
        // process.
        if (chdir(workDir.c_str()) != 0) _exit(127);
        setenv("KELVO_REGISTRY", hive.c_str(), 1);
        // Set after KELVO_REGISTRY, so a test's own value for that name would win.
        for (const auto& [name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
        for (const auto& [resource, value] : limits_) {
            // Sets the soft and the hard limit alike, in the child only, so the server cannot
            // raise its limit again.
            rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            int which = resource == ResourceLimit::kOpenFiles ? RLIMIT_NOFILE : RLIMIT_AS;
            if (setrlimit(which, &limit) != 0) _exit(126);
        }
        int err = open((workDir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // A short argv[0]: the title then always outgrows the original
        // arguments, whatever folder the build lives in.
        execl(binary.c_str(), "kelvo", static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 is also what a shell reports for a command it cannot
        // find.
        _exit(127);
    }
}

// Takes effect at the next Launch; a running server is not changed.
void ServerProcess::SetEnvironment(const std::string& name, const std::string& value)
{
    environment_.emplace_back(name, value);
}

void ServerProcess::SetResourceLimit(ResourceLimit resource, long value)
{
    limits_.emplace_back(resource, value);
}

// Polls without blocking so that the timeout holds. The result is -1 when time runs out and also
// when there is no child to wait for.
int ServerProcess::WaitForExit(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ExpectNoSanitizerReport(Stderr());
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

int ServerProcess::Stop(int signal)
{
    // kill with -1 would signal every process the user may signal, and with 0 the test's own
    // group.
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = WaitForExit(10000);
    // The server ignored the signal, so it is killed and reaped. The result stays -1, and a test
    // that expects 0 still fails.
    if (status == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitForExit(5000);
    }
    return status;
}

// The server's title replaces its arguments, which the kernel shows in cmdline. The zero bytes
// that end or pad that area are removed, so the text can be compared whole.
std::string ServerProcess::Title() const
{
    std::string cmdline = ReadWholeFile("/proc/" + std::to_string(pid_) + "/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    return cmdline;
}

std::string ServerProcess::Stderr() const
{
    return ReadWholeFile(workDir_ + "/stderr.txt");
}

namespace {

// Gives -1 when the folder cannot be opened, for example because the process has ended. The dot
// check leaves out "." and "..".
int CountEntries(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

}  // namespace

int OpenFileCount(int pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/fd");
}

int ThreadCount(int pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

// Finds direct children only. A process may end between the directory read and the stat read; its
// text then has no parenthesis and the entry is skipped.
std::vector<int> ChildProcesses(int pid)
{
    std::vector<int> children;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return children;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat = ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // From "42 (a) b) S 7" this leaves " S 7": state S, parent 7.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == pid) children.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return children;
}

// In "VmRSS:  1234 kB" the number starts after six characters; atol skips the blanks and stops
// before the unit. The result is -1 when the line is absent.
long ResidentKiB(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int ConnectTo(int port)
{
    // Close-on-exec keeps a server launched later from inheriting this end, which would hold the
    // connection open after the test closes it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Suits requests after which the server closes; on a kept-alive connection it would wait for the
// timeout.
std::string Exchange(int port, const std::string& request, int timeoutMs)
{
    int fd = ConnectTo(port);
    if (fd < 0) return "<no connection>";
    SendAll(fd, request);
    std::string response = ReadUntilClosed(fd, timeoutMs);
    close(fd);
    return response;
}

// Reads one response from a connection that stays open, using Content-Length to find its end. On a
// timeout or close it returns what has arrived, so the caller has to check the content.
std::string ReadResponse(int fd, int timeoutMs)
{
    std::string data;
    char chunk[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t total = std::string::npos;
    for (;;) {
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\n\n");
            if (headerEnd != std::string::npos) {
                headerEnd += 2;
                std::size_t at = data.find("Content-Length: ");
                // The value starts after the 16 characters of "Content-Length: ". A match beyond
                // the header belongs to the body and counts as no length, so the response then
                // ends with its header.
                std::size_t length = at == std::string::npos || at > headerEnd ? 0 : std::stoul(data.substr(at + 16));
                total = headerEnd + length;
            }
        }
        // Bytes past the first response are dropped, so only one request may be outstanding on the
        // connection.
        if (total != std::string::npos && data.size() >= total) return data.substr(0, total);
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0) return data;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace kelvo::test
