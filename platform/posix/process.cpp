#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

extern char** environ;

namespace kelvo {

namespace {

// Pointers to each text of an environment block, ended by a null.
std::vector<char*> SplitEnvironmentBlock(const char* block)
{
    std::vector<char*> entries;
    // The block holds NUL-terminated texts and ends at an empty one: "A=1\0B=2\0\0" gives two
    // pointers, an empty block none. The pointers lead into the block itself, which must outlive
    // their use.
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1)
        entries.push_back(const_cast<char*>(entry));
    entries.push_back(nullptr);
    return entries;
}

// Owns the two spawn objects, so that every early return in SpawnProcess releases them.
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
    // A handle the caller left out becomes /dev/null: input is at its end at once, output is
    // dropped.
    if (handle == kInvalidFile) return posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullMode, 0);
    return posix_spawn_file_actions_adddup2(actions, handle, target);
}

// The children this process spawned and has not reaped, and the lock under
// which a child is spawned, reaped or signalled through its group. Every
// other child was adopted: what a spawned one left behind.
struct SpawnedChildren {
    std::mutex lock;
    std::vector<pid_t> ids;
    bool adopting = false;  // children of other origins exist only once this is set
};

SpawnedChildren& Spawned()
{
    static SpawnedChildren children;
    return children;
}

// With the lock held.
void ForgetSpawned(pid_t id)
{
    std::vector<pid_t>& ids = Spawned().ids;
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found != ids.end()) ids.erase(found);
}

// With the lock held: reaps every adopted child that has ended, so none
// stays a zombie. One of the spawned ones, ended and not yet reaped by its
// owner, stops the round: the next one goes on.
void ReapEndedAdopted()
{
    if (!Spawned().adopting) return;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        const std::vector<pid_t>& ids = Spawned().ids;
        if (std::find(ids.begin(), ids.end(), info.si_pid) != ids.end()) return;
        if (waitpid(info.si_pid, nullptr, WNOHANG) <= 0) return;
    }
}

// With the lock held: true while a child of this process, running or ended
// and not reaped, belongs to the group. Such a child keeps the group's id
// from being handed to another group, and only this process, under the
// lock, can reap it. Ended ones are reaped first when reap is set.
bool GroupHasChild(pid_t group, bool reap)
{
    for (;;) {
        siginfo_t info{};
        int options = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
        if (waitid(P_PGID, static_cast<id_t>(group), &info, options) != 0) {
            if (errno == EINTR) continue;
            return false;  // ECHILD: no child left in it
        }
        if (info.si_pid == 0 || !reap) return true;
    }
}

int SignalGroup(const ProcessGroupHandle& group, int signal)
{
    if (group.id <= 0) return -1;
    std::lock_guard<std::mutex> guard(Spawned().lock);
    // A group without a child here may have ended, and its id gone to
    // another: it is never signalled.
    if (!GroupHasChild(group.id, false)) return -1;
    return kill(-group.id, signal) == 0 ? 0 : -1;
}

// Where a child gets the checked script: the descriptor after the standard
// ones, and the name through which the kernel opens exactly that file. It
// stays open across the exec (dup2 clears close-on-exec): the interpreter of
// a "#!" line, started by the kernel or by the server, reads the script by
// that name after the exec.
constexpr int kScriptDescriptor = 3;
constexpr const char* kScriptDescriptorName = "/proc/self/fd/3";
static_assert(kScriptDescriptor == STDERR_FILENO + 1);

// The name of a descriptor of this process, through which the kernel reaches
// the very file it has open.
void FormatDescriptorName(int fd, char (&name)[32])
{
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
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
    const bool handsScript = options.script != kInvalidFile;
    if (handsScript && posix_spawn_file_actions_adddup2(&setup.actions, options.script, kScriptDescriptor) != 0)
        return -1;
    // Sockets, log files and pipes of other requests stay with the server.
    const int firstClosed = handsScript ? kScriptDescriptor + 1 : STDERR_FILENO + 1;
    if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstClosed) != 0) return -1;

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

    // The script itself runs from its descriptor, or its interpreter reads it there.
    std::vector<char*> arguments;
    for (const char* const* argument = options.arguments; *argument != nullptr; ++argument)
        arguments.push_back(const_cast<char*>(*argument));
    arguments.push_back(nullptr);
    const char* program = options.arguments[0];
    if (handsScript) {
        if (options.scriptArgument <= 0) program = kScriptDescriptorName;
        else if (static_cast<std::size_t>(options.scriptArgument) + 1 < arguments.size())
            arguments[options.scriptArgument] = const_cast<char*>(kScriptDescriptorName);
        else return -1;
    }

    pid_t id = -1;
    // A new child cannot take the id of a group being looked at meanwhile.
    std::lock_guard<std::mutex> guard(Spawned().lock);
    // glibc reports a failed exec as the result, so a program that cannot
    // run never looks started.
    if (posix_spawn(&id, program, &setup.actions, &setup.attributes, arguments.data(), environmentVector) != 0)
        return -1;
    Spawned().ids.push_back(id);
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
    // Only the read end becomes non-blocking. The two ends have separate status flags, so a child
    // writing to a full pipe still waits instead of getting EAGAIN.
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

// A positive result is a byte count, 0 means the end of the output and -1 that nothing is there
// yet. Read errors other than EINTR and EAGAIN also give 0, so a reading loop stops on them.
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
    // With WNOHANG, waitid succeeds even when the child still runs; si_pid then stays 0, which is
    // why info starts zeroed. A failing waitid, as for a child already reaped, counts as ended.
    siginfo_t info{};
    // WNOWAIT leaves the process to be reaped, so its group id stays ours.
    if (waitid(P_PID, static_cast<id_t>(process.id), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 1;
    return info.si_pid != 0 ? 1 : 0;
}

ProcessWait WaitForProcessOutput(const ProcessHandle& process, FileHandle readEnd, int timeoutMs)
{
    // poll takes a negative timeout as waiting without limit.
    if (timeoutMs < 0) timeoutMs = 0;
    pollfd entries[2];
    nfds_t count = 0;
    if (readEnd != kInvalidFile) entries[count++] = pollfd{readEnd, POLLIN, 0};
    int watchIndex = -1;
    if (process.exitWatch >= 0) {
        // The watch has index 1 behind a read end, or 0 when there is none, so its place has to be
        // remembered.
        watchIndex = static_cast<int>(count);
        entries[count++] = pollfd{process.exitWatch, POLLIN, 0};
    }
    int ready = poll(entries, count, timeoutMs);
    if (ready < 0 && errno != EINTR) return kProcessWaitFailed;
    // Without an exit watch the end is looked at after each wait.
    bool ended = watchIndex >= 0 ? ready > 0 && entries[watchIndex].revents != 0 : HasProcessEnded(process) == 1;
    // The end wins over output that is ready in the same wait, so after kProcessEnded the pipe may
    // still hold bytes to read.
    if (ended) return kProcessEnded;
    // Any event counts, including the hang-up when the last writer closes; ReadFromPipe then
    // returns 0. An interrupted poll falls through to a timeout.
    if (ready > 0 && readEnd != kInvalidFile && entries[0].revents != 0) return kProcessOutputReady;
    return kProcessWaitTimedOut;
}

int StopProcessTree(const ProcessHandle& process)
{
    // Refuses ids that kill would read differently: 0 would signal the server's own group, and -1,
    // left by ReapProcess, would turn into process 1.
    if (process.id <= 0) return -1;
    return kill(-process.id, SIGKILL) == 0 ? 0 : -1;
}

int ReapProcess(ProcessHandle* process, int* exitCode)
{
    ProcessGroupHandle group;
    int result = ReapProcessKeepingGroup(process, exitCode, &group);
    ReleaseProcessGroup(&group);
    return result;
}

int AdoptOrphanedProcesses()
{
    std::lock_guard<std::mutex> guard(Spawned().lock);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -1;
    Spawned().adopting = true;
    return 0;
}

int ReapProcessKeepingGroup(ProcessHandle* process, int* exitCode, ProcessGroupHandle* group)
{
    *group = ProcessGroupHandle{};
    if (process->id <= 0) return -1;
    const pid_t id = process->id;
    // Waits without reaping: the reap and the look at the group follow
    // under the lock, so no child spawned meanwhile can take the id.
    siginfo_t ended{};
    int waited;
    do {
        waited = waitid(P_PID, static_cast<id_t>(id), &ended, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    if (process->exitWatch >= 0) close(process->exitWatch);
    process->id = -1;
    process->exitWatch = -1;
    std::lock_guard<std::mutex> guard(Spawned().lock);
    int status = 0;
    pid_t reaped = waited == 0 ? waitpid(id, &status, WNOHANG) : -1;
    ForgetSpawned(id);
    ReapEndedAdopted();
    // What it started and left running was adopted here when it ended.
    if (reaped == id && GroupHasChild(id, true)) group->id = id;
    if (reaped != id) return -1;
    if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

int HasProcessGroupEnded(ProcessGroupHandle* group)
{
    if (group->id <= 0) return 1;
    std::lock_guard<std::mutex> guard(Spawned().lock);
    if (GroupHasChild(group->id, true)) return 0;
    group->id = -1;
    return 1;
}

int AskProcessGroupToEnd(const ProcessGroupHandle& group)
{
    return SignalGroup(group, SIGTERM);
}

int StopProcessGroup(const ProcessGroupHandle& group)
{
    return SignalGroup(group, SIGKILL);
}

void ReleaseProcessGroup(ProcessGroupHandle* group)
{
    group->id = -1;
}

// The path is not looked at: what the file opened holds decides.
int ResolveScriptProgram(const char*, FileHandle script, ScriptProgram* program)
{
    program->interpreter.Clear();
    program->interpreterArgument.Clear();
    struct stat info{};
    if (script == kInvalidFile || fstat(script, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    // As access() of its path would tell, for the file opened.
    char name[32];
    FormatDescriptorName(script, name);
    if (access(name, X_OK) == 0) return 0;

    // The kernel reads the interpreter line from the first 256 bytes. Read
    // at its offset, so a file about to be sent is left where it was.
    char head[256];
    std::size_t length = 0;
    while (length < sizeof head) {
        ssize_t n = pread(script, head + length, sizeof head - length, static_cast<off_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }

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
