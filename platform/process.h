#pragma once
// Child processes for the script gateways. A child is started from an
// argument vector (never through a shell) and held so that stopping it stops
// everything it started too (a process group on POSIX, a job on Windows).
// Functions return 0 on success and -1 on failure unless they say otherwise.
#include <cstddef>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"

namespace kelvo {

// What a child is started with.
struct SpawnOptions {
    // The argument vector, ended by a null; arguments[0] is the program run.
    const char* const* arguments = nullptr;
    // NUL-ended "name=value" texts followed by one more NUL: the complete
    // environment. Null: the server's own.
    const char* environment = nullptr;
    // Null or empty: the server's own.
    const char* workingDirectory = nullptr;
    // kInvalidFile: the null device.
    FileHandle standardInput = kInvalidFile;
    FileHandle standardOutput = kInvalidFile;
};

// Starts the child with standard error inherited, every other descriptor of
// the server closed, default signal dispositions and no blocked signals.
// Fails when the program cannot be executed.
[[nodiscard]] int SpawnProcess(const SpawnOptions& options, ProcessHandle* process);

inline constexpr std::size_t kOutputPipeCapacity = 4096;
// A pipe of kOutputPipeCapacity bytes; neither end is inherited by a child
// unless handed to it. The read end never blocks.
[[nodiscard]] int CreateOutputPipe(FileHandle* readEnd, FileHandle* writeEnd);
// Bytes read (> 0); 0 at the end of the output or when it cannot be read;
// -1 when nothing is waiting yet.
[[nodiscard]] long ReadFromPipe(FileHandle readEnd, void* buffer, std::size_t capacity);
[[nodiscard]] int ClosePipeEnd(FileHandle end);

// The number of bytes waiting in the pipe now, without reading them; -1 on failure.
[[nodiscard]] long PipeBytesWaiting(FileHandle readEnd);

enum ProcessWait {
    kProcessWaitFailed = -1,
    kProcessWaitTimedOut = 0,
    kProcessOutputReady = 1,  // output or its end can be read
    kProcessEnded = 2,
};
// Waits at most timeoutMs until readEnd can be read or the process has ended,
// whichever comes first. The end is reported before output: what the process
// wrote is still waiting in the pipe, and output that something it left
// running keeps writing cannot hide it. readEnd kInvalidFile waits for the
// end alone.
[[nodiscard]] ProcessWait WaitForProcessOutput(const ProcessHandle& process, FileHandle readEnd, int timeoutMs);
// 1 when the process has ended (it stays to be reaped), 0 while it runs.
[[nodiscard]] int HasProcessEnded(const ProcessHandle& process);

// Ends the child at once, and every process it started that is still
// running. Safe from any thread until the process is reaped.
[[nodiscard]] int StopProcessTree(const ProcessHandle& process);
// Waits for the process to end, collects its exit status and releases the
// handle; what it left running goes on. *exitCode (may be null) is the
// status the process exited with, or -1 when a signal ended it.
[[nodiscard]] int ReapProcess(ProcessHandle* process, int* exitCode);

// How a script is started.
struct ScriptProgram {
    FixedText<kMaxPath> interpreter;          // empty: the script is run itself
    FixedText<kMaxPath> interpreterArgument;  // the one optional argument of its "#!" line
};
// A regular file the server may execute is run directly; otherwise its first
// line may name an interpreter after "#!" (the path and at most one argument,
// read as the kernel reads them). -1 when neither holds.
[[nodiscard]] int ResolveScriptProgram(const char* scriptPath, ScriptProgram* program);

// True when the program at path is started through the command interpreter,
// which reads its command line itself (a batch file); never on POSIX.
[[nodiscard]] bool RunsThroughCommandInterpreter(const char* path);
// Whether the command interpreter hands a batch file an argument holding "%"
// as it was written. It expands "%NAME%" in a batch file's command line, and
// the writing that stops that holds for some builds of it only; the answer is
// what one batch file, written into folder (a folder of the server's own,
// with its separator) and removed again, receives through the same command
// line as every script. POSIX has no such interpreter: its arguments hold.
enum BatchPercentProbe {
    kPercentProbeFailed = -1,  // the probe could not run: nothing is known
    kPercentExpanded = 0,
    kPercentKept = 1,
};
[[nodiscard]] BatchPercentProbe ProbeBatchPercentArguments(const char* folder);

}  // namespace kelvo
