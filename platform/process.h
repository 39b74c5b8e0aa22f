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
    // The script the caller opened and checked, named by
    // arguments[scriptArgument]: 0 when it is the program itself, else the
    // argument its interpreter arguments[0] reads it from. That very file
    // runs, whatever its name leads to by then; the caller keeps it open
    // until SpawnProcess returns. kInvalidFile: arguments[0] runs by name.
    FileHandle script = kInvalidFile;
    int scriptArgument = 0;
};

// Starts the child with standard error inherited, every other descriptor of
// the server closed, default signal dispositions and no blocked signals.
// Fails when the program cannot be executed. A script handed over runs from
// the file itself where the system can start one from an open file (POSIX:
// the child gets it as descriptor 3 and sees "/proc/self/fd/3" as its name),
// and by its name elsewhere (Windows), held from before that name is
// checked until the process is reaped, so that nothing can rename, replace,
// delete or write it meanwhile.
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

// What a child left running once it ended: its process group (POSIX) or its
// job (Windows), held so that it can still be stopped. The functions below
// are safe from any thread.
//
// On POSIX a group is known by the processes of it this process adopted:
// while one of them lives or waits to be reaped here, the group's id can be
// no other group's, so a signal to it reaches only what the child left.
// Something that left the group (setsid) is out of reach, as is a group
// whose remaining processes were not adopted.

// Makes this process the parent of whatever its children leave running when
// they end (a child subreaper on POSIX), so it stays known, and is reaped
// here, until it ends. On Windows the jobs hold it already.
[[nodiscard]] int AdoptOrphanedProcesses();
// ReapProcess, and *group holds the process's group while a process of it
// still lives (an empty handle when none does).
[[nodiscard]] int ReapProcessKeepingGroup(ProcessHandle* process, int* exitCode, ProcessGroupHandle* group);
// 1 when no process of the group lives any more (the handle is then
// released and empty), 0 while one does.
[[nodiscard]] int HasProcessGroupEnded(ProcessGroupHandle* group);
// Asks every process of the group to end (SIGTERM). On Windows, where a
// process without a console or window of its own cannot be asked, it ends
// them as StopProcessGroup does.
[[nodiscard]] int AskProcessGroupToEnd(const ProcessGroupHandle& group);
// Ends every process of the group at once.
[[nodiscard]] int StopProcessGroup(const ProcessGroupHandle& group);
// Lets go of the group; what still runs in it goes on.
void ReleaseProcessGroup(ProcessGroupHandle* group);

// How a script is started.
struct ScriptProgram {
    FixedText<kMaxPath> interpreter;          // empty: the script is run itself
    FixedText<kMaxPath> interpreterArgument;  // the one optional argument of its "#!" line
};
// A regular file the server may execute is run directly; otherwise its first
// line may name an interpreter after "#!" (the path and at most one argument,
// read as the kernel reads them). -1 when neither holds. Judged on script,
// the file opened at scriptPath, where the system tells a program by what
// it holds (POSIX); by its name where the system goes by names (Windows).
[[nodiscard]] int ResolveScriptProgram(const char* scriptPath, FileHandle script, ScriptProgram* program);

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
