// The POSIX backend's processes: descriptors, signal dispositions, process
// groups and reaping, with POSIX programs as the children.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WaitUntil;
using test::WriteWholeFile;

// Runs the child to its end and returns everything it wrote.
struct RunResult {
    std::string output;
    // A value that the programs here do not exit with, so a child that never started cannot pass
    // for one that ended with 0, 7 or the -1 that stands for death by a signal.
    int exitCode = -99;
};

// Reads the output until it ends, or until the process has ended and nothing
// it wrote is left waiting.
std::string ReadUntilEnded(const ProcessHandle& process, FileHandle readEnd)
{
    std::string output;
    char chunk[1024];
    for (;;) {
        ProcessWait wait = WaitForProcessOutput(process, readEnd, 10000);
        if (wait == kProcessWaitFailed || wait == kProcessWaitTimedOut) break;
        long n = ReadFromPipe(readEnd, chunk, sizeof chunk);
        if (n > 0) {
            output.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // A read of 0 is the end of the pipe. A negative count means nothing was waiting, which
        // ends the loop once the process has ended too; while it still runs, the loop waits again.
        if (n == 0 || wait == kProcessEnded) break;
    }
    return output;
}

RunResult RunToEnd(SpawnOptions options)
{
    RunResult result;
    FileHandle readEnd = kInvalidFile;
    FileHandle writeEnd = kInvalidFile;
    EXPECT_EQ(CreateOutputPipe(&readEnd, &writeEnd), 0);
    options.standardOutput = writeEnd;
    ProcessHandle process;
    int spawned = SpawnProcess(options, &process);
    // The parent's copy of the write end has to go before the reading starts: while it is open,
    // the pipe cannot reach its end even after the child has exited. It is closed ahead of the
    // check so that a failed spawn releases it too.
    static_cast<void>(ClosePipeEnd(writeEnd));
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) {
        static_cast<void>(ClosePipeEnd(readEnd));
        return result;
    }
    result.output = ReadUntilEnded(process, readEnd);
    static_cast<void>(ClosePipeEnd(readEnd));
    // Reaping comes after the output is drained, since a child that has filled the pipe cannot
    // exit until somebody reads.
    EXPECT_EQ(ReapProcess(&process, &result.exitCode), 0);
    return result;
}

// Starts the program with its standard output into a pipe whose read end
// comes back.
void SpawnWithOutputPipe(const char* const* arguments, ProcessHandle* process, FileHandle* readEnd)
{
    // An ASSERT here returns from this helper alone, so callers must check for a fatal failure
    // before they use the handles. On success the caller owns the process and the read end, and
    // has to reap the one and close the other.
    FileHandle writeEnd = kInvalidFile;
    ASSERT_EQ(CreateOutputPipe(readEnd, &writeEnd), 0);
    SpawnOptions options;
    options.arguments = arguments;
    options.standardOutput = writeEnd;
    ASSERT_EQ(SpawnProcess(options, process), 0);
    static_cast<void>(ClosePipeEnd(writeEnd));
}

bool ProcessIsGone(pid_t id)
{
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain blanks or ')', so the state
    // letter is sought after the last one: in "12 (sh) Z 1" that is index 6, and the state is at
    // index 8.
    std::size_t close = text.rfind(')');
    // A zombie no longer runs; its parent (not us) reaps it.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Process, ChildSeesExactlyTheGivenEnvironment)
{
    // The block is a run of NUL-terminated entries closed by an empty one, for which the literal's
    // implicit final NUL serves. The kernel shows the entries without it, hence the sizeof minus
    // one below.
    const char environment[] = "A=1\0B=two words\0User Agent=x\0";
    const char* arguments[] = {"/bin/cat", "/proc/self/environ", nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    options.environment = environment;
    RunResult result = RunToEnd(options);
    EXPECT_EQ(result.output, std::string(environment, sizeof environment - 1));
    EXPECT_EQ(result.exitCode, 0);
}

TEST(Process, ArgumentsReachTheProgramUnchanged)
{
    // A shell would expand, split or redirect on these characters, so getting them back intact
    // shows that none stands in between. printf repeats its format for the arguments left over,
    // which makes the empty last argument visible as "[]".
    const char* tricky = "a b;rm -rf /tmp/x|`id`$(id)'\"\n&>out<in*";
    const char* arguments[] = {"/usr/bin/printf", "[%s]", tricky, "", nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    RunResult result = RunToEnd(options);
    EXPECT_EQ(result.output, std::string("[") + tricky + "][]");
}

TEST(Process, WorkingDirectoryStandardInputAndExitStatus)
{
    TempDir dir;
    WriteWholeFile(dir.File("in.txt"), std::string("line one\nline\0two\n", 18));
    FileHandle input = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(dir.File("in.txt").c_str(), &input), 0);
    const char* arguments[] = {"/bin/sh", "-c", "pwd; cat; exit 7", nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    options.workingDirectory = dir.path().c_str();
    options.standardInput = input;
    RunResult result = RunToEnd(options);
    static_cast<void>(CloseFile(input));
    char real[4096];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(result.output, std::string(real) + "\n" + std::string("line one\nline\0two\n", 18));
    EXPECT_EQ(result.exitCode, 7);
}

TEST(Process, ChildInheritsNoOtherDescriptor)
{
    // A descriptor the server left inheritable must still not reach the child.
    int leaked = dup2(STDERR_FILENO, 50);
    // dup2 leaves close-on-exec off on the copy, whatever the original had, so a plain fork and
    // exec would hand 50 to the child.
    ASSERT_EQ(leaked, 50);
    const char* arguments[] = {"/bin/ls", "/proc/self/fd", nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    RunResult result = RunToEnd(options);
    close(leaked);
    // ls itself holds the listed directory open as 3.
    EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(Process, AHandedScriptRunsFromTheFileOpenedWhateverItsNameLeadsToNow)
{
    TempDir dir;
    const std::string path = dir.File("script.sh");
    struct Row {
        const char* name;
        mode_t mode;
        std::vector<const char*> arguments;
        int scriptArgument;
    } rows[] = {
        {"run itself, its interpreter started by the kernel", 0755, {path.c_str(), "arg"}, 0},
        {"read by the interpreter named", 0644, {"/bin/sh", path.c_str(), "arg"}, 1},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteWholeFile(path, "#!/bin/sh\nprintf 'checked %s %s' \"$0\" \"$1\"\n");
        chmod(path.c_str(), row.mode);
        FileHandle script = kInvalidFile;
        ASSERT_EQ(OpenFileForReading(path.c_str(), &script), 0);
        // Another file takes the name after the check.
        WriteWholeFile(dir.File("swapped.sh"), "#!/bin/sh\nprintf swapped\n");
        chmod(dir.File("swapped.sh").c_str(), row.mode);
        ASSERT_EQ(std::rename(dir.File("swapped.sh").c_str(), path.c_str()), 0);
        row.arguments.push_back(nullptr);
        SpawnOptions options;
        options.arguments = row.arguments.data();
        options.script = script;
        options.scriptArgument = row.scriptArgument;
        RunResult result = RunToEnd(options);
        static_cast<void>(CloseFile(script));
        EXPECT_EQ(result.output, "checked /proc/self/fd/3 arg");
        EXPECT_EQ(result.exitCode, 0);
    }
}

TEST(Process, ChildGetsDefaultSignalsAndItsOwnGroup)
{
    // The server ignores SIGPIPE and blocks the signals it reads itself.
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t previous;
    // A signal mask and ignored dispositions survive both fork and exec, so the child would start
    // with SIGTERM blocked and SIGPIPE ignored unless the spawn resets them.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const char* arguments[] = {"/bin/sh", "-c",
                               "grep -E '^(SigBlk|SigIgn):' /proc/self/status | tr '\\t\\n' '  '; "
                               "ps -o pgid= -p $$ | tr -d ' '",
                               nullptr};
    FileHandle readEnd = kInvalidFile;
    ProcessHandle process;
    SpawnWithOutputPipe(arguments, &process, &readEnd);
    // The mask is put back before the first ASSERT, so that a failed spawn cannot leave SIGTERM
    // blocked for the tests that follow in this process.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    std::string output = ReadUntilEnded(process, readEnd);
    static_cast<void>(ClosePipeEnd(readEnd));
    int pid = process.id;
    ASSERT_EQ(ReapProcess(&process, nullptr), 0);
    EXPECT_NE(output.find("SigBlk: 0000000000000000"), std::string::npos) << output;
    // The C library keeps two signals of its own (32 and 33).
    std::size_t ignored = output.find("SigIgn: ");
    ASSERT_NE(ignored, std::string::npos) << output;
    // Bit n-1 of the hexadecimal mask stands for signal n. The constant keeps bits 0 to 30,
    // signals 1 to 31; a SIGPIPE still ignored, signal 13, would show as 0x1000.
    EXPECT_EQ(std::stoull(output.substr(ignored + 8, 16), nullptr, 16) & 0x7fffffffull, 0u) << output;
    EXPECT_NE(output.find(" " + std::to_string(pid) + "\n"), std::string::npos) << output;
}

TEST(Process, KillStopsTheWholeGroupAndLeavesNoZombie)
{
    const char* arguments[] = {"/bin/sh", "-c", "sleep 60 & echo $!; wait", nullptr};
    FileHandle readEnd = kInvalidFile;
    ProcessHandle process;
    ASSERT_NO_FATAL_FAILURE(SpawnWithOutputPipe(arguments, &process, &readEnd));
    std::string output;
    char chunk[64];
    while (output.find('\n') == std::string::npos &&
           WaitForProcessOutput(process, readEnd, 10000) == kProcessOutputReady) {
        long n = ReadFromPipe(readEnd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
    }
    pid_t sleeper = static_cast<pid_t>(std::stol(output));
    EXPECT_EQ(HasProcessEnded(process), 0);
    EXPECT_EQ(WaitForProcessOutput(process, kInvalidFile, 50), kProcessWaitTimedOut);
    ASSERT_EQ(StopProcessTree(process), 0);
    EXPECT_EQ(WaitForProcessOutput(process, kInvalidFile, 10000), kProcessEnded);
    EXPECT_EQ(HasProcessEnded(process), 1);
    int pid = process.id;
    int exitCode = 0;
    ASSERT_EQ(ReapProcess(&process, &exitCode), 0);
    static_cast<void>(ClosePipeEnd(readEnd));
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(process.id, -1);
    // With WNOHANG, 0 would mean a child still running and a positive number one not yet reaped;
    // -1 with ECHILD means there is no child at all. errno is copied at once, before the test
    // macros can change it.
    int reaped = waitpid(-1, nullptr, WNOHANG);
    int reapError = errno;
    EXPECT_EQ(reaped, -1);
    EXPECT_EQ(reapError, ECHILD);
    EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(sleeper); }));
    // Signal 0 probes without sending anything and fails once the group has no member. A zombie
    // still counts as a member, which the second condition allows for.
    EXPECT_TRUE(WaitUntil([&] { return kill(-pid, 0) != 0 || ProcessIsGone(sleeper); }));
}

TEST(Process, EndIsSeenWhileWhatItLeftRunningHoldsThePipeAndSurvivesTheReaping)
{
    // The script ends at once; its child keeps the pipe open, one quietly and
    // one writing without a pause. The script's own end still shows, and
    // reaping it leaves the child running.
    for (const char* child : {"sleep 60", "yes"}) {
        SCOPED_TRACE(child);
        std::string script = std::string(child) + " & echo $!";
        const char* arguments[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        FileHandle readEnd = kInvalidFile;
        ProcessHandle process;
        ASSERT_NO_FATAL_FAILURE(SpawnWithOutputPipe(arguments, &process, &readEnd));
        ProcessWait wait = kProcessOutputReady;
        // The count bounds the loop for "yes", which keeps the pipe ready without end. The wait
        // must report the shell's end even though there is more to read.
        for (int reads = 0; reads < 100000 && wait == kProcessOutputReady; ++reads) {
            wait = WaitForProcessOutput(process, readEnd, 10000);
            char chunk[4096];
            if (wait == kProcessOutputReady) static_cast<void>(ReadFromPipe(readEnd, chunk, sizeof chunk));
        }
        EXPECT_EQ(wait, kProcessEnded);
        int group = process.id;
        ASSERT_EQ(ReapProcess(&process, nullptr), 0);
        EXPECT_EQ(kill(-group, 0), 0);  // the child is still there
        char byte;
        EXPECT_NE(ReadFromPipe(readEnd, &byte, 1), 0);  // and the output has not ended
        // Stopped, the child lets go of the pipe.
        ASSERT_EQ(kill(-group, SIGKILL), 0);
        EXPECT_TRUE(WaitUntil([&] {
            char chunk[4096];
            return ReadFromPipe(readEnd, chunk, sizeof chunk) == 0;
        }));
        static_cast<void>(ClosePipeEnd(readEnd));
    }
}

TEST(Process, PipeBytesWaitingCountsWithoutReading)
{
    const char* arguments[] = {"/bin/sh", "-c", "printf 12345", nullptr};
    FileHandle readEnd = kInvalidFile;
    ProcessHandle process;
    ASSERT_NO_FATAL_FAILURE(SpawnWithOutputPipe(arguments, &process, &readEnd));
    EXPECT_EQ(WaitForProcessOutput(process, kInvalidFile, 10000), kProcessEnded);
    EXPECT_EQ(PipeBytesWaiting(readEnd), 5);
    EXPECT_EQ(PipeBytesWaiting(readEnd), 5);
    char bytes[8];
    EXPECT_EQ(ReadFromPipe(readEnd, bytes, sizeof bytes), 5);
    EXPECT_EQ(PipeBytesWaiting(readEnd), 0);
    ASSERT_EQ(ReapProcess(&process, nullptr), 0);
    static_cast<void>(ClosePipeEnd(readEnd));
}

TEST(Process, ProgramThatCannotRunFailsToSpawn)
{
    TempDir dir;
    WriteWholeFile(dir.File("plain"), "just text\n");
    // The file is executable but is neither a binary nor a script with "#!", so the exec itself
    // fails; the other path fails because nothing is there.
    chmod(dir.File("plain").c_str(), 0755);
    std::string plain = dir.File("plain");
    std::string missing = dir.File("missing");
    for (const std::string& path : {plain, missing}) {
        SCOPED_TRACE(path);
        const char* arguments[] = {path.c_str(), nullptr};
        SpawnOptions options;
        options.arguments = arguments;
        ProcessHandle process;
        // The exec fails after a child may already exist, and the error still has to come back
        // from the spawn. The waitpid below checks that such a child was reaped.
        EXPECT_EQ(SpawnProcess(options, &process), -1);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, ResolveScriptProgramRules)
{
    TempDir dir;
    struct Row {
        const char* name;
        std::string content;
        mode_t mode;
        int result;
        const char* interpreter;
        const char* argument;
    } rows[] = {
        {"executable", "anything", 0700, 0, "", ""},
        {"shebang", "#!/bin/sh\necho\n", 0644, 0, "/bin/sh", ""},
        {"blanks", "#!  /usr/bin/perl   -w  \nprint\n", 0644, 0, "/usr/bin/perl", "-w"},
        {"one argument", "#!/usr/bin/env python3 -u\n", 0644, 0, "/usr/bin/env", "python3 -u"},
        {"tab", "#!\t/bin/sh\t-e\n", 0644, 0, "/bin/sh", "-e"},
        {"no newline", "#!/bin/sh", 0644, 0, "/bin/sh", ""},
        {"plain text", "echo hi\n", 0644, -1, "", ""},
        {"empty shebang", "#!\n/bin/sh\n", 0644, -1, "", ""},
        {"empty file", "", 0644, -1, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir.File(row.name);
        WriteWholeFile(path, row.content);
        chmod(path.c_str(), row.mode);
        FileHandle script = kInvalidFile;
        ASSERT_EQ(OpenFileForReading(path.c_str(), &script), 0);
        ScriptProgram program;
        EXPECT_EQ(ResolveScriptProgram(path.c_str(), script, &program), row.result);
        if (row.result == 0) {
            EXPECT_EQ(program.interpreter.view(), row.interpreter);
            EXPECT_EQ(program.interpreterArgument.view(), row.argument);
        }
        static_cast<void>(CloseFile(script));
    }
    ScriptProgram program;
    EXPECT_EQ(ResolveScriptProgram(dir.File("missing").c_str(), kInvalidFile, &program), -1);
    FileHandle directory = open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(ResolveScriptProgram(dir.path().c_str(), directory, &program), -1);
    static_cast<void>(CloseFile(directory));
}

}  // namespace
}  // namespace kelvo
