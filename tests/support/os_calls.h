#pragma once
// The few operating-system calls the tests make beyond what the platform
// layer offers: file modes, links, fifos, raw descriptors, addresses, child
// processes and signals. Declared here in portable terms so the tests of the
// portable code include no system header; each backend implements them
// (tests/support/posix/os_calls.cpp; tests/support/win32/os_calls.cpp has
// the socket calls the portable platform tests make).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sockets.h"

namespace kelvo::test {

// Files and folders. Modes are the usual octal permission bits (0755).
bool SetFileMode(const std::string& path, unsigned mode);
// The permission bits of path (following links).
bool ReadFileMode(const std::string& path, unsigned* mode);
// Sets the mask that new files' modes pass through; returns the one before.
unsigned SetCreationMask(unsigned mask);
// Tells files apart: the same number while the same file stays at path, a new
// one once another file replaces it (0 when there is none).
std::uint64_t FileIdentity(const std::string& path);
// Writes bytes at offset inside the file, then gives the file back the
// access and modification times it had, to the last fraction of a second:
// identity, size and times are what they were, only the content differs.
bool OverwriteKeepingTimes(const std::string& path, std::uint64_t offset, const std::string& bytes);
bool MakeSymbolicLink(const std::string& target, const std::string& path);
bool MakeFifo(const std::string& path, unsigned mode = 0600);
bool RemoveEmptyDirectory(const std::string& path);
// What a folder entry itself is, a link not followed.
struct EntryInfo {
    bool isRegularFile = false;
    unsigned mode = 0;  // permission bits
    std::int64_t size = 0;
};
bool ReadEntryInfo(const std::string& path, EntryInfo* info);
// Cuts or extends the file to size bytes.
bool ResizeFile(const std::string& path, std::uint64_t size);
// A new empty file from a pattern ending in XXXXXX: its path, or "" when it
// cannot be made.
std::string MakeUniqueFile(const std::string& pattern);
// The modification time in seconds since 1970 UTC as the file system holds it.
bool ReadModificationTime(const std::string& path, std::int64_t* seconds);
// The names in a folder in the order the folder gives them, "." and ".."
// left out.
std::vector<std::string> ListDirectory(const std::string& path);

// Raw descriptors and sockets, as the platform layer hands them out.
void CloseDescriptor(int fd);
bool IsDescriptorOpen(int fd);
// One read or write: the count, 0 at the end, -1 on failure.
long ReadSome(int fd, void* buffer, std::size_t capacity);
long WriteSome(int fd, const void* data, std::size_t length);
// Waits until fd is readable (or its peer hung up); false after timeoutMs.
bool WaitReadable(int fd, int timeoutMs);
// Bytes ready to read on a socket or pipe without waiting.
long BytesWaiting(int fd);
bool MakePipe(int* readEnd, int* writeEnd);
bool MakeSocketPair(int* first, int* second);
// A connected pair that keeps message boundaries: each read takes one send.
bool MakePacketSocketPair(int* first, int* second);
// Ends the sending direction: the peer reads the end of the stream.
void ShutdownWriting(int fd);
// Ends both directions.
void ShutdownBoth(int fd);
// Closes with a zero linger time: the peer gets a reset instead of a FIN.
void CloseWithReset(int fd);
// True when bytes wait on fd or the peer closed it; takes nothing, never waits.
bool AnsweredOrClosed(int fd);
bool SetSendBufferSize(int fd, int bytes);
bool SetReceiveBufferSize(int fd, int bytes);
// A blocking TCP connection to 127.0.0.1:port; -1 when it fails. With a
// receive buffer size, it is set before connecting, where it limits the
// window the peer may fill.
int ConnectToLoopback(int port, int receiveBufferBytes = 0);
// Takes one connection off a listening socket, waiting for it; -1 on failure.
int AcceptWaiting(int listening);
// A TCP connection over loopback from a client bound to clientAddress (any
// of 127.0.0.0/8) to a listener on 127.0.0.1: the three sockets and the
// client's address as the accepting side sees it. Returns "" or the step
// that failed; the sockets made so far are handed back either way.
struct LoopbackConnectionEnds {
    int listener = -1;
    int client = -1;
    int server = -1;
    Ipv4SocketAddress peer{};
};
std::string ConnectOverLoopback(const std::string& clientAddress, LoopbackConnectionEnds* ends);

// An IPv4 socket address with the port and address in network order.
Ipv4SocketAddress MakeIpv4Address(const std::string& dotted, int port = 0);

// The name the system's resolver gives an IPv4 address; "" when it has none.
std::string ResolverNameOf(const std::string& dotted);

// This process's environment.
void SetEnvironmentVariable(const std::string& name, const std::string& value);
void RemoveEnvironmentVariable(const std::string& name);
// Sets TZ (removes it for nullptr) and has the C library read it again.
void SetTimeZone(const char* zone);

// Limits of this process.
// The largest file this process may write (the soft limit) and setting it.
// A write past it is cut short and the next one fails, as on a full disk.
std::uint64_t FileSizeLimit();
bool SetFileSizeLimit(std::uint64_t bytes);
// How many descriptors this process may hold: the soft limit in force and the
// hard limit it may be raised to.
struct OpenFileLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
OpenFileLimits GetOpenFileLimits();
bool SetOpenFileLimits(const OpenFileLimits& limits);

// Processes and signals. The signal numbers are POSIX's; a backend without
// signals maps them to its own way of asking a process to end or ending it.
inline constexpr int kSignalTerminate = 15;
inline constexpr int kSignalKill = 9;
// Runs body in a child copy of this process and waits for it: the child's
// exit code (body's result), or -1 when it did not end normally.
int RunInChild(const std::function<int()>& body);
// Starts body in a child copy of this process without waiting: its id, or -1.
int StartChild(const std::function<int()>& body);
// 1 once the child ended (*exitCode is its code, or -1 when it did not end
// normally), 0 while it runs (only when wait is false), -1 on failure.
int CollectChild(int pid, bool wait, int* exitCode);
// Runs program with args (argv[0] is the program), its standard input read
// from inPath and its output and errors written to outPath and errPath, with
// the variables of environment added to this process's; waits for it: its
// exit code, or -1 when it did not end normally.
struct ProgramFiles {
    std::string inPath;
    std::string outPath;
    std::string errPath;
};
int RunProgram(const std::string& program, const std::vector<std::string>& args, const ProgramFiles& files,
               const std::vector<std::pair<std::string, std::string>>& environment);
// Runs a command line through the system's shell: what it wrote to its
// standard output.
std::string RunCommand(const std::string& command);
// Sends the signal (kSignalTerminate, kSignalKill).
bool SendSignal(int pid, int signal);
// The process goes on when it writes to a connection its peer closed.
void IgnoreBrokenPipeSignal();
// A write past the file-size limit fails rather than ending the process.
void IgnoreFileSizeSignal();
// True when no child process of this one is left to reap.
bool NoChildProcessLeft();

}  // namespace kelvo::test
