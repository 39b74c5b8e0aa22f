// Scripts started with CreateProcessA: each argument arrives whole, the
// environment is exactly the block given, and stopping a script stops what
// it started.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/win32/windows_api.h"
#include "tests/support/test_support.h"
#include "tests/win32/planted_links.h"

namespace kelvo {
namespace {

// The path is built from KELVO_BIN, the directory of the built programs: with KELVO_BIN=C:/out/bin
// it is C:/out/bin/../tests/print_arguments.exe. Without the variable it is ./print_arguments.exe,
// so the tests must then run in the directory that holds the helper.
std::string HelperPath()
{
    const char* bin = std::getenv("KELVO_BIN");
    std::string tests = bin != nullptr ? std::string(bin) + "/../tests" : ".";
    return tests + "/print_arguments.exe";
}

// Runs the program with arguments (after it) and returns what it wrote.
std::string RunForOutput(const std::vector<std::string>& command, const char* environment, int* exitCode,
                         const char* directory = nullptr)
{
    // These are pointers into the strings of command, which must stay unchanged until the process
    // is started. The null pointer at the end marks the end of the list.
    std::vector<const char*> arguments;
    for (const std::string& argument : command) arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);
    FileHandle readEnd = kInvalidFile;
    FileHandle writeEnd = kInvalidFile;
    if (CreateOutputPipe(&readEnd, &writeEnd) != 0) return "<no pipe>";
    SpawnOptions options;
    options.arguments = arguments.data();
    options.environment = environment;
    options.workingDirectory = directory;
    options.standardOutput = writeEnd;
    ProcessHandle process;
    int spawned = SpawnProcess(options, &process);
    // This side's copy of the write end has to go before reading starts. A pipe reports its end
    // only when no write handle is left, so the loop below would otherwise not see a read of 0.
    static_cast<void>(ClosePipeEnd(writeEnd));
    // With nothing started only the read end is left to close, and *exitCode keeps the value the
    // caller gave it.
    if (spawned != 0) {
        static_cast<void>(ClosePipeEnd(readEnd));
        return "<not started>";
    }
    std::string output;
    char buffer[512];
    // The bound keeps a child that holds its output open from hanging the test. Rounds that read
    // data count too, so at most 2000 * 512 bytes are collected.
    for (int rounds = 0; rounds < 2000; ++rounds) {
        // 0 is the end of the output and a positive count is data; a negative result is taken as
        // "nothing yet" and leads to a short wait before the next try.
        long n = ReadFromPipe(readEnd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        static_cast<void>(WaitForProcessOutput(process, readEnd, 10));
    }
    static_cast<void>(ClosePipeEnd(readEnd));
    static_cast<void>(ReapProcess(&process, exitCode));
    return output;
}

TEST(ProcessWin32, EachArgumentArrivesWholeWithExactlyTheEnvironmentGiven)
{
    // Each entry needs its own care on a Windows command line: a space, inner quotes, a backslash
    // at the end, two backslashes before a quote, characters special to cmd.exe, a variable name
    // and an empty argument, which vanishes unless it is quoted.
    const std::vector<std::string> command = {
        HelperPath(), "plain", "two words", "say \"hi\"", "trailing\\", "back\\\\\"slash", "a&b|c>d", "%PATH%", "",
    };
    // The block is a run of NUL-ended entries closed by an empty one: the last written \0 ends
    // SystemRoot and the literal's own NUL ends the block. The helper prints KELVO_ entries only,
    // so SystemRoot does not show in the output.
    const char environment[] = "KELVO_A=1\0KELVO_B=two words\0SystemRoot=C:\\windows\0";
    int exitCode = 0;
    std::string output = RunForOutput(command, environment, &exitCode);
    // The helper writes text: its lines end CR LF.
    EXPECT_EQ(output,
              "arg[plain]\r\narg[two words]\r\narg[say \"hi\"]\r\narg[trailing\\]\r\narg[back\\\\\"slash]\r\n"
              "arg[a&b|c>d]\r\narg[%PATH%]\r\narg[]\r\nenv[KELVO_A=1]\r\nenv[KELVO_B=two words]\r\n");
    // The helper returns argc, which counts the program itself: 9 here. If the empty last argument
    // were lost it would be 8.
    EXPECT_EQ(exitCode, static_cast<int>(command.size()));
}

TEST(ProcessWin32, BatchFileGetsTheQueryAsOneInertArgument)
{
    test::TempDir dir;
    // %1 as cmd.exe hands it over: still in its quotes, so the batch file's
    // own line treats & | > in it as text too.
    test::WriteWholeFile(dir.File("echo.bat"), "@echo off\r\necho one[%1]\r\necho two[%2]\r\n");
    ScriptProgram program;
    ASSERT_EQ(ResolveScriptProgram(dir.File("echo.bat").c_str(), kInvalidFile, &program), 0);
    EXPECT_TRUE(program.interpreter.empty());
    struct Row {
        const char* query;
        const char* first;  // %1 as the batch file sees it
    };
    const Row rows[] = {
        {"name=kelvo", "\"name=kelvo\""},
        {"a&echo INJECTED", "\"a&echo INJECTED\""},
        {"x|more", "\"x|more\""},
        {"b c>out.txt", "\"b c>out.txt\""},
        {"say \"hi\" & echo INJECTED", "\"say \"\"hi\"\" & echo INJECTED\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        int exitCode = -2;
        std::string output = RunForOutput({dir.File("echo.bat"), row.query}, nullptr, &exitCode, dir.path().c_str());
        EXPECT_EQ(output, std::string("one[") + row.first + "]\r\ntwo[]\r\n");
        EXPECT_EQ(exitCode, 0);
        EXPECT_FALSE(test::FileExists(dir.File("out.txt")));
    }
    // A line break cannot be made inert for cmd.exe: it is refused.
    int exitCode = 0;
    EXPECT_EQ(RunForOutput({dir.File("echo.bat"), "a\nb"}, nullptr, &exitCode), "<not started>");
}

TEST(ProcessWin32, BatchFileQueryNamesNoVariable)
{
    // Wine's cmd.exe expands the text a variable left behind once more, so
    // "%" cannot be made inert there; Windows' cmd.exe expands once.
    if (test::UnderWine()) GTEST_SKIP() << "needs Windows' own cmd.exe";
    test::TempDir dir;
    test::WriteWholeFile(dir.File("echo.bat"), "@echo off\r\necho one[%1]\r\n");
    int exitCode = -2;
    std::string output =
        RunForOutput({dir.File("echo.bat"), "%PATH%%OS%a%20b"}, nullptr, &exitCode, dir.path().c_str());
    EXPECT_EQ(output, "one[\"%PATH%%OS%a%20b\"]\r\n");
}

TEST(ProcessWin32, KillingAScriptEndsWhatItStarted)
{
    std::vector<const char*> arguments = {nullptr, "--start-waiting-child", nullptr};
    std::string helper = HelperPath();
    // Only the pointer is stored, so helper has to outlive the call that starts the process.
    arguments[0] = helper.c_str();
    FileHandle readEnd = kInvalidFile;
    FileHandle writeEnd = kInvalidFile;
    ASSERT_EQ(CreateOutputPipe(&readEnd, &writeEnd), 0);
    SpawnOptions options;
    options.arguments = arguments.data();
    options.standardOutput = writeEnd;
    ProcessHandle process;
    ASSERT_EQ(SpawnProcess(options, &process), 0);
    static_cast<void>(ClosePipeEnd(writeEnd));
    std::string output;
    char buffer[64];
    // The helper writes a line such as child[1234]. A read may return only part of it, so the wait
    // goes on until the line break shows that the whole number is there.
    ASSERT_TRUE(test::WaitUntil([&] {
        long n = ReadFromPipe(readEnd, buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        return output.find('\n') != std::string::npos;
    }));
    DWORD childId = std::strtoul(output.c_str() + output.find('[') + 1, nullptr, 10);
    // The handle is opened while the child still runs. It keeps the process object alive, so the
    // wait below is for this very process even after its id is free for reuse.
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, childId);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(HasProcessEnded(process), 0);
    ASSERT_EQ(StopProcessTree(process), 0);
    int exitCode = 0;
    ASSERT_EQ(ReapProcess(&process, &exitCode), 0);
    EXPECT_EQ(exitCode, -1);
    // The child sleeps for 60 seconds by itself, so an end within 10 seconds comes from stopping
    // the tree.
    EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
    CloseHandle(child);
    static_cast<void>(ClosePipeEnd(readEnd));
}

// The helper started with --leave-waiting-child, ended once it has written
// the number of the child it leaves waiting; child is opened to wait on and
// end that child.
struct LeftChild {
    ProcessHandle process;
    FileHandle readEnd = kInvalidFile;
    HANDLE child = nullptr;
};

void StartScriptThatLeavesAChild(LeftChild* left)
{
    std::string helper = HelperPath();
    std::vector<const char*> arguments = {helper.c_str(), "--leave-waiting-child", nullptr};
    FileHandle writeEnd = kInvalidFile;
    ASSERT_EQ(CreateOutputPipe(&left->readEnd, &writeEnd), 0);
    SpawnOptions options;
    options.arguments = arguments.data();
    options.standardOutput = writeEnd;
    ASSERT_EQ(SpawnProcess(options, &left->process), 0);
    static_cast<void>(ClosePipeEnd(writeEnd));
    // The end is reported, however the pipe stands.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return WaitForProcessOutput(left->process, left->readEnd, 10) == kProcessEnded; }));
    std::string output;
    char buffer[64];
    long n = ReadFromPipe(left->readEnd, buffer, sizeof buffer);
    if (n > 0) output.assign(buffer, static_cast<std::size_t>(n));
    ASSERT_NE(output.find('['), std::string::npos) << output;
    DWORD childId = std::strtoul(output.c_str() + output.find('[') + 1, nullptr, 10);
    left->child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, childId);
    ASSERT_NE(left->child, nullptr);
}

TEST(ProcessWin32, WhatAScriptLeftRunningGoesOnOnceItIsReaped)
{
    LeftChild left;
    ASSERT_NO_FATAL_FAILURE(StartScriptThatLeavesAChild(&left));
    ProcessHandle& process = left.process;
    FileHandle readEnd = left.readEnd;
    HANDLE child = left.child;
    int exitCode = -1;
    ASSERT_EQ(ReapProcess(&process, &exitCode), 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(StopProcessTree(process), 0);
    EXPECT_EQ(WaitForSingleObject(child, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(child, 1);
    CloseHandle(child);
    static_cast<void>(ClosePipeEnd(readEnd));
}

// Reaped keeping its job, the script leaves its waiting child reachable:
// the job says it still runs, and stopping the job ends it.
TEST(ProcessWin32, WhatAScriptLeftRunningStaysInItsJobUntilStopped)
{
    LeftChild left;
    ASSERT_NO_FATAL_FAILURE(StartScriptThatLeavesAChild(&left));
    ProcessHandle& process = left.process;
    FileHandle readEnd = left.readEnd;
    HANDLE child = left.child;
    ProcessGroupHandle group;
    ASSERT_EQ(ReapProcessKeepingGroup(&process, nullptr, &group), 0);
    EXPECT_EQ(HasProcessGroupEnded(&group), 0);
    EXPECT_EQ(WaitForSingleObject(child, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(AskProcessGroupToEnd(group), 0);
    EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(test::WaitUntil([&] { return HasProcessGroupEnded(&group) == 1; }));
    EXPECT_EQ(group.job, nullptr);
    TerminateProcess(child, 1);
    CloseHandle(child);
    static_cast<void>(ClosePipeEnd(readEnd));
}

// Starts the batch file at path from checked, the file the caller opened
// there; its output goes nowhere.
int SpawnCheckedScript(const std::string& path, FileHandle checked, ProcessHandle* process)
{
    const char* arguments[] = {path.c_str(), nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    options.script = checked;
    options.scriptArgument = 0;
    return SpawnProcess(options, process);
}

TEST(ProcessWin32, AHandedScriptCannotBeRenamedReplacedOrDeletedUntilItIsReaped)
{
    test::TempDir dir;
    const std::string script = dir.File("wait.bat");
    test::WriteWholeFile(script, "@\"" + HelperPath() + "\" --wait\r\n");
    test::WriteWholeFile(dir.File("other.bat"), "@echo other\r\n");
    FileHandle checked = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(script.c_str(), &checked), 0);
    ProcessHandle process;
    ASSERT_EQ(SpawnCheckedScript(script, checked, &process), 0);
    static_cast<void>(CloseFile(checked));
    // cmd.exe reads a batch file by its name while it runs: that name keeps
    // naming the file checked.
    EXPECT_FALSE(MoveFileExA(script.c_str(), dir.File("moved.bat").c_str(), 0));
    EXPECT_FALSE(MoveFileExA(dir.File("other.bat").c_str(), script.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileA(script.c_str()));
    HANDLE writer = CreateFileA(script.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_EQ(HasProcessEnded(process), 0);
    ASSERT_EQ(StopProcessTree(process), 0);
    ASSERT_EQ(ReapProcess(&process, nullptr), 0);
    EXPECT_TRUE(MoveFileExA(script.c_str(), dir.File("moved.bat").c_str(), 0));
}

TEST(ProcessWin32, AScriptWhoseNameLeadsElsewhereSinceItsCheckIsNotStarted)
{
    test::TempDir dir;
    const std::string script = dir.File("run.bat");
    const std::string mark = dir.File("ran.txt");
    test::WriteWholeFile(script, "@echo checked\r\n");
    test::WriteWholeFile(dir.File("swapped.bat"), "@echo swapped> \"" + mark + "\"\r\n");
    FileHandle checked = kInvalidFile;
    ASSERT_EQ(OpenFileForReading(script.c_str(), &checked), 0);
    ASSERT_TRUE(MoveFileExA(script.c_str(), dir.File("checked.bat").c_str(), 0));
    ASSERT_TRUE(MoveFileExA(dir.File("swapped.bat").c_str(), script.c_str(), 0));
    ProcessHandle process;
    int started = SpawnCheckedScript(script, checked, &process);
    static_cast<void>(CloseFile(checked));
    if (started == 0) static_cast<void>(ReapProcess(&process, nullptr));
    EXPECT_NE(started, 0);
    EXPECT_FALSE(test::FileExists(mark));
}

// The headers the system starts a program by: "MZ", the offset of the next
// header at 60, and "PE" with two NULs there.
std::string ProgramImage()
{
    std::string image("MZ");
    image.resize(60, '\0');
    image += std::string("\x40\0\0\0PE\0\0", 8);
    return image;
}

// A program is known by its image, a batch file by its name; a file named
// as a program without the image of one is none.
TEST(ProcessWin32, ScriptProgramNeedsAPlainExistingFile)
{
    test::TempDir dir;
    test::WriteWholeFile(dir.File("run.exe"), ProgramImage());
    test::WriteWholeFile(dir.File("w.py"), ProgramImage());
    test::WriteWholeFile(dir.File("fake.exe"), "MZ");
    test::WriteWholeFile(dir.File("job.bat"), "@echo off\r\n");
    test::WriteWholeFile(dir.File("job.cmd"), "@echo off\r\n");
    test::MakeDirectory(dir.File("folder.bat"));
    struct Row {
        const char* name;
        bool runs;  // itself
    };
    const Row rows[] = {
        {"run.exe", true},      {"w.py", true},         {"job.bat", true},     {"job.cmd", true},
        {"fake.exe", false},    {"run.exe.", false},    {"missing.bat", false}, {"folder.bat", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptProgram program;
        program.interpreter.Assign("poisoned");
        EXPECT_EQ(ResolveScriptProgram(dir.File(row.name).c_str(), kInvalidFile, &program) == 0, row.runs);
        if (row.runs) {
            EXPECT_TRUE(program.interpreter.empty());
        }
    }
}

// The probe's answer is what a batch file really receives of an argument
// holding "%": the escape holds wherever the probe says it does.
TEST(ProcessWin32, PercentProbeAgreesWithWhatABatchFileReceives)
{
    test::TempDir dir;
    const std::string folder = dir.path() + "\\";
    BatchPercentProbe probe = ProbeBatchPercentArguments(folder.c_str());
    ASSERT_NE(probe, kPercentProbeFailed);
    test::WriteWholeFile(dir.File("echo.bat"), "@echo off\r\necho one[%1]\r\n");
    int exitCode = -2;
    const char environment[] = "OS=expanded\0";
    std::string output = RunForOutput({dir.File("echo.bat"), "%OS%a%20b%"}, environment, &exitCode,
                                      dir.path().c_str());
    EXPECT_EQ(probe == kPercentKept, output == "one[\"%OS%a%20b%\"]\r\n") << output;
    // Wine's cmd.exe expands twice.
    if (test::UnderWine()) {
        EXPECT_EQ(probe, kPercentExpanded);
    }
    // The probe's batch file is gone again.
    EXPECT_FALSE(test::FileExists(folder + "PERCENT.BAT"));
    EXPECT_TRUE(RunsThroughCommandInterpreter(dir.File("echo.bat").c_str()));
    EXPECT_TRUE(RunsThroughCommandInterpreter(dir.File("ECHO.CMD").c_str()));
    EXPECT_FALSE(RunsThroughCommandInterpreter(HelperPath().c_str()));
}

}  // namespace
}  // namespace kelvo
