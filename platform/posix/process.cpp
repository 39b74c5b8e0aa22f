#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kelvo {

namespace {

// Pointers to each text of an environment block, ended by a null.
std::vector<char*> SplitEnvironmentBlock(const char* block)
{
    std::vector<char*> entries;
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1)
        entries.push_back(const_cast<char*>(entry));
    entries.push_back(nullptr);
    return entries;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

int AddStandardHandle(posix_spawn_file_actions_t* actions, FileHandle handle, int target, int nullMode)
{
    if (handle == kInvalidFile) return posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullMode, 0);
    return posix_spawn_file_actions_adddup2(actions, handle, target);
}

}  // namespace

int SpawnProcess(const SpawnOptions& options, ProcessHandle* process)
{
    SpawnSetup setup;
    if (AddStandardHandle(&setup.actions, options.standardInput, STDIN_FILENO, O_RDONLY) != 0) return -1;
    if (AddStandardHandle(&setup.actions, options.standardOutput, STDOUT_FILENO, O_WRONLY) != 0) return -1;
    if (options.workingDirectory != nullptr && options.workingDirectory[0] != '\0' &&
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory) != 0)
        return -1;
    // Sockets, log files and pipes of other requests stay with the server.
    if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1) != 0) return -1;

    // The server ignores SIGPIPE and blocks the signals it reads itself; the
    // child starts as from a shell: it sees a broken pipe and can be stopped.
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    posix_spawnattr_setsigdefault(&setup.attributes, &allSignals);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> environment;
    char** environmentVector = environ;
    if (options.environment != nullptr) {
        environment = SplitEnvironmentBlock(options.environment);
        environmentVector = environment.data();
    }

    pid_t id = -1;
    // glibc reports a failed exec as the result, so a program that cannot
    // run never looks started.
    if (posix_spawn(&id, options.arguments[0], &setup.actions, &setup.attributes,
                    const_cast<char* const*>(options.arguments), environmentVector) != 0)
        return -1;
    process->id = id;
    // The C library's own pidfd_open declaration is unusable from C++ here.
    process->exitWatch = static_cast<int>(syscall(SYS_pidfd_open, id, 0));
    return 0;
}

int CreateOutputPipe(FileHandle* readEnd, FileHandle* writeEnd)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    // The smallest size the kernel allows is one page; a failure keeps its default.
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kOutputPipeCapacity));
    int flags = fcntl(ends[0], F_GETFL);
    if (flags < 0 || fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return 0;
}

long ReadFromPipe(FileHandle readEnd, void* buffer, std::size_t capacity)
{
    for (;;) {
        ssize_t n = read(readEnd, buffer, capacity);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return 0;
    }
}

int ClosePipeEnd(FileHandle end)
{
    return close(end) == 0 ? 0 : -1;
}

long PipeBytesWaiting(FileHandle readEnd)
{
    int waiting = 0;
    if (ioctl(readEnd, FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

int HasProcessEnded(const ProcessHandle& process)
{
    siginfo_t info{};
    // WNOWAIT leaves the process to be reaped, so its group id stays ours.
    if (waitid(P_PID, static_cast<id_t>(process.id), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 1;
    return info.si_pid != 0 ? 1 : 0;
}

ProcessWait WaitForProcessOutput(const ProcessHandle& process, FileHandle readEnd, int timeoutMs)
{
    if (timeoutMs < 0) timeoutMs = 0;
    pollfd entries[2];
    nfds_t count = 0;
    if (readEnd != kInvalidFile) entries[count++] = pollfd{readEnd, POLLIN, 0};
    int watchIndex = -1;
    if (process.exitWatch >= 0) {
        watchIndex = static_cast<int>(count);
        entries[count++] = pollfd{process.exitWatch, POLLIN, 0};
    }
    int ready = poll(entries, count, timeoutMs);
    if (ready < 0 && errno != EINTR) return kProcessWaitFailed;
    // Without an exit watch the end is looked at after each wait.
    bool ended = watchIndex >= 0 ? ready > 0 && entries[watchIndex].revents != 0 : HasProcessEnded(process) == 1;
    if (ended) return kProcessEnded;
    if (ready > 0 && readEnd != kInvalidFile && entries[0].revents != 0) return kProcessOutputReady;
    return kProcessWaitTimedOut;
}

int StopProcessTree(const ProcessHandle& process)
{
    if (process.id <= 0) return -1;
    return kill(-process.id, SIGKILL) == 0 ? 0 : -1;
}

int ReapProcess(ProcessHandle* process, int* exitCode)
{
    if (process->id <= 0) return -1;
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(process->id, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (process->exitWatch >= 0) close(process->exitWatch);
    process->id = -1;
    process->exitWatch = -1;
    if (reaped < 0) return -1;
    if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

int ResolveScriptProgram(const char* scriptPath, ScriptProgram* program)
{
    program->interpreter.Clear();
    program->interpreterArgument.Clear();
    struct stat info{};
    if (stat(scriptPath, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (access(scriptPath, X_OK) == 0) return 0;

    int fd = open(scriptPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // The kernel reads the interpreter line from the first 256 bytes.
    char head[256];
    std::size_t length = 0;
    while (length < sizeof head) {
        ssize_t n = read(fd, head + length, sizeof head - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);

    std::string_view line(head, length);
    if (line.substr(0, 2) != "#!") return -1;
    line.remove_prefix(2);
    std::size_t end = line.find_first_of("\n\0", 0, 2);
    if (end != std::string_view::npos) line = line.substr(0, end);
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    std::size_t nameEnd = start;
    while (nameEnd < line.size() && !isBlank(line[nameEnd])) ++nameEnd;
    if (nameEnd == start) return -1;
    if (!program->interpreter.Assign(line.substr(start, nameEnd - start))) return -1;
    std::size_t argumentStart = nameEnd;
    while (argumentStart < line.size() && isBlank(line[argumentStart])) ++argumentStart;
    std::size_t argumentEnd = line.size();
    while (argumentEnd > argumentStart && isBlank(line[argumentEnd - 1])) --argumentEnd;
    if (!program->interpreterArgument.Assign(line.substr(argumentStart, argumentEnd - argumentStart))) return -1;
    return 0;
}

// Scripts are started by the kernel, never through a command interpreter.
bool RunsThroughCommandInterpreter(const char*)
{
    return false;
}

BatchPercentProbe ProbeBatchPercentArguments(const char*)
{
    return kPercentKept;
}

}  // namespace kelvo
