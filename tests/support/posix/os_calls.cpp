// The tests' operating-system calls on POSIX.
#include "tests/support/os_calls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kelvo::test {
namespace {

// The cast keeps the low 16 bits, so a port must lie in 0 to 65535 to come through unchanged.
std::uint16_t NetworkPort(int port)
{
    return htons(static_cast<std::uint16_t>(port));
}

}  // namespace

bool SetFileMode(const std::string& path, unsigned mode)
{
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool ReadFileMode(const std::string& path, unsigned* mode)
{
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return false;
    *mode = static_cast<unsigned>(info.st_mode & 07777);
    // The mask 07777 drops the file type bits but keeps set-user-ID, set-group-ID and sticky
    // beside the nine permission bits, so a plain 0755 file gives exactly 0755.
    return true;
}

unsigned SetCreationMask(unsigned mask)
{
    // The mask belongs to the whole process, so a caller that changes it for one step should pass
    // the returned value back afterwards.
    return static_cast<unsigned>(umask(static_cast<mode_t>(mask)));
}

std::uint64_t FileIdentity(const std::string& path)
{
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_ino);
}

bool OverwriteKeepingTimes(const std::string& path, std::uint64_t offset, const std::string& bytes)
{
    // The times have to be read before the write, because writing moves the modification time.
    struct stat before{};
    if (stat(path.c_str(), &before) != 0) return false;
    // Without O_TRUNC the bytes outside the overwritten range stay as they are.
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(bytes.size());
    close(fd);
    // Restoring comes after the write and takes the timespec fields, so nanoseconds survive. The
    // times are put back even when the write was short, as long as some of it is reported as
    // failure through written.
    timespec times[2] = {before.st_atim, before.st_mtim};
    return written && utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool MakeSymbolicLink(const std::string& target, const std::string& path)
{
    return symlink(target.c_str(), path.c_str()) == 0;
}

bool MakeFifo(const std::string& path, unsigned mode)
{
    return mkfifo(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool ReadEntryInfo(const std::string& path, EntryInfo* info)
{
    struct stat entry{};
    // Unlike ReadFileMode, lstat describes a link itself, so a link to a regular file gives
    // isRegularFile false.
    if (lstat(path.c_str(), &entry) != 0) return false;
    info->isRegularFile = S_ISREG(entry.st_mode);
    info->mode = static_cast<unsigned>(entry.st_mode & 07777);
    info->size = static_cast<std::int64_t>(entry.st_size);
    return true;
}

bool RemoveEmptyDirectory(const std::string& path)
{
    return rmdir(path.c_str()) == 0;
}

bool ResizeFile(const std::string& path, std::uint64_t size)
{
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

std::string MakeUniqueFile(const std::string& pattern)
{
    // mkstemp replaces the X characters in place, so it works on a copy, which then holds the real
    // name.
    std::string path = pattern;
    int fd = mkstemp(path.data());
    if (fd < 0) return "";
    close(fd);
    return path;
}

bool ReadModificationTime(const std::string& path, std::int64_t* seconds)
{
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return false;
    *seconds = static_cast<std::int64_t>(info.st_mtime);
    return true;
}

std::vector<std::string> ListDirectory(const std::string& path)
{
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    // A folder that cannot be opened gives the same empty list as a folder without entries.
    if (directory == nullptr) return names;
    while (dirent* found = readdir(directory)) {
        std::string name = found->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    return names;
}

bool MakeSocketPair(int* first, int* second)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    *first = pair[0];
    *second = pair[1];
    return true;
}

bool MakePacketSocketPair(int* first, int* second)
{
    int pair[2];
    // SOCK_SEQPACKET is connected like a stream but keeps each send apart: sends of 3 and 5 bytes
    // are read as 3 and then 5, never as 8 at once.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return false;
    *first = pair[0];
    *second = pair[1];
    return true;
}

bool MakePipe(int* readEnd, int* writeEnd)
{
    int ends[2];
    if (pipe(ends) != 0) return false;
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return true;
}

int ConnectToLoopback(int port, int receiveBufferBytes)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Close-on-exec keeps this socket out of programs started by RunProgram or RunCommand; a child
    // made by plain fork still holds a copy, which keeps the connection open until that is closed
    // too.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBufferBytes > 0) SetReceiveBufferSize(fd, receiveBufferBytes);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int AcceptWaiting(int listening)
{
    return accept(listening, nullptr, nullptr);
}

// Both ends are made in one thread, which works because the kernel completes a connection to a
// listening socket before accept is called. Sockets are stored in ends as they are made, so after
// an error the caller still has to close those that are not -1.
std::string ConnectOverLoopback(const std::string& clientAddress, LoopbackConnectionEnds* ends)
{
    ends->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at 0, so the system picks a free one; getsockname then writes it into
    // address, which the client's connect uses below.
    if (bind(ends->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "bind listener";
    if (listen(ends->listener, 1) != 0) return "listen";
    if (getsockname(ends->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "getsockname";

    ends->client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, clientAddress.c_str(), &local.sin_addr);
    if (bind(ends->client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind client";
    if (connect(ends->client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect";

    sockaddr_in peer{};
    length = sizeof peer;
    ends->server = accept(ends->listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (ends->server < 0) return "accept";
    // The copy below is bytewise, so the platform layer's address type must be as large as the
    // system's.
    static_assert(sizeof peer == sizeof ends->peer);
    std::memcpy(&ends->peer, &peer, sizeof ends->peer);
    return "";
}

bool SetReceiveBufferSize(int fd, int bytes)
{
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void CloseWithReset(int fd)
{
    // The fields are on/off and seconds: lingering on with 0 seconds makes close drop unsent data
    // and reset the connection.
    linger zero{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    close(fd);
}

bool AnsweredOrClosed(int fd)
{
    char peek;
    // MSG_PEEK leaves the byte for the next reader. A result of 1 means data and 0 means the peer
    // ended its stream; with nothing to read, MSG_DONTWAIT makes it -1, hence false.
    return recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

bool SetSendBufferSize(int fd, int bytes)
{
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool WaitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    // poll reports a hangup even though only POLLIN is asked for, so a closed peer counts as
    // readable; a timeout returns 0 and gives false.
    return poll(&entry, 1, timeoutMs) == 1;
}

void CloseDescriptor(int fd)
{
    close(fd);
}

bool IsDescriptorOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

void ShutdownWriting(int fd)
{
    shutdown(fd, SHUT_WR);
}

void ShutdownBoth(int fd)
{
    shutdown(fd, SHUT_RDWR);
}

long BytesWaiting(int fd)
{
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0) return -1;
    return count;
}

long ReadSome(int fd, void* buffer, std::size_t capacity)
{
    return static_cast<long>(read(fd, buffer, capacity));
}

long WriteSome(int fd, const void* data, std::size_t length)
{
    return static_cast<long>(write(fd, data, length));
}

Ipv4SocketAddress MakeIpv4Address(const std::string& dotted, int port)
{
    Ipv4SocketAddress address{};
    address.family = AF_INET;
    address.port = NetworkPort(port);
    inet_pton(AF_INET, dotted.c_str(), &address.address);
    return address;
}

std::string ResolverNameOf(const std::string& dotted)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, dotted.c_str(), &in.sin_addr);
    char host[NI_MAXHOST];
    // NI_NAMEREQD turns a missing name into an error; without it the call would hand back the
    // address in digits as if it were a name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return "";
    return host;
}

void SetEnvironmentVariable(const std::string& name, const std::string& value)
{
    setenv(name.c_str(), value.c_str(), 1);
}

void RemoveEnvironmentVariable(const std::string& name)
{
    unsetenv(name.c_str());
}

void SetTimeZone(const char* zone)
{
    if (zone != nullptr)
        setenv("TZ", zone, 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it last read, so local time conversions follow the new TZ
    // reliably only after tzset.
    tzset();
}

OpenFileLimits GetOpenFileLimits()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

bool SetOpenFileLimits(const OpenFileLimits& limits)
{
    rlimit limit{static_cast<rlim_t>(limits.soft), static_cast<rlim_t>(limits.hard)};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::uint64_t FileSizeLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool SetFileSizeLimit(std::uint64_t bytes)
{
    rlimit limit{};
    // The hard limit is read first and passed back unchanged, so a test can lower the soft limit
    // and later raise it again.
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

int RunInChild(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child < 0) return -1;
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise run or be written twice. Only the low 8 bits of the result reach the parent:
    // 256 arrives as 0.
    if (child == 0) _exit(body());
    int status = 0;
    // A signal handled during the wait interrupts waitpid without the child having ended, so the
    // wait is simply repeated.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int StartChild(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child == 0) _exit(body());
    return child;
}

int CollectChild(int pid, bool wait, int* exitCode)
{
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(static_cast<pid_t>(pid), &status, wait ? 0 : WNOHANG);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0) return -1;
    // Zero comes only from WNOHANG while the child still runs; exitCode is then left untouched.
    if (ended == 0) return 0;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 1;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, const ProgramFiles& files,
               const std::vector<std::pair<std::string, std::string>>& environment)
{
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int in = open(files.inPath.c_str(), O_RDONLY);
        int out = open(files.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(files.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Set after the fork, the variables reach only the child and the program it becomes; the
        // final 1 replaces values already inherited.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        // execv wants writable char pointers and a null pointer at the end. The copies are
        // complete before their pointers are taken, so none of them moves afterwards.
        std::vector<std::string> copies = args;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed; 127 is also what a shell returns for a command it cannot
        // find, so the caller sees an exit code rather than -1.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
    return output;
}

bool SendSignal(int pid, int signal)
{
    return kill(static_cast<pid_t>(pid), signal) == 0;
}

void IgnoreBrokenPipeSignal()
{
    signal(SIGPIPE, SIG_IGN);
}

void IgnoreFileSizeSignal()
{
    // By default this signal ends the process; ignored, the write returns an error that the code
    // under test can handle.
    signal(SIGXFSZ, SIG_IGN);
}

bool NoChildProcessLeft()
{
    errno = 0;
    // ECHILD means there are no children at all. A running child gives 0, and an ended one gives
    // its id, so both answer false, but the latter is reaped here and CollectChild can no longer
    // fetch its exit code.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace kelvo::test
