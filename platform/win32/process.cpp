// Scripts as Windows processes: CreateProcessW with a command line quoted so
// that each argument arrives as exactly one (batch files are run through
// cmd.exe with their arguments made inert for it), started suspended into a
// job object so stopping the script stops everything it started.
// ProcessHandle holds the process handle, the job's handle (null when the
// script runs without one) and the script file, held while it runs.
#include "platform/process.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/owners.h"
#include "platform/text.h"
#include "platform/win32/file_names.h"
#include "platform/win32/windows_api.h"

#include <shellapi.h>

namespace kelvo {
namespace {

// Anonymous pipes cannot be waited on: waits look again this often.
constexpr DWORD kPipePollMs = 2;
constexpr UINT kKilledExitCode = 0xC000013A;  // what Windows reports for a Ctrl+C end too
// Show flag for a script's window, should it make one: minimized, not activated.
constexpr WORD kScriptShowFlag = SW_SHOWMINNOACTIVE;

// Inheritable handles exist only while one process is being created, so a
// script never inherits another request's pipe.
std::mutex spawnLock;
std::mutex killedLock;
std::set<HANDLE> killed;

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

bool IsBatchFile(std::string_view program)
{
    return EndsWithIgnoringCase(program, ".bat") || EndsWithIgnoringCase(program, ".cmd");
}

// One argument as the C run-time's parser reads it back: in quotes, with the
// backslashes before a quote (and before the closing quote) doubled.
void AppendQuoted(std::string* line, std::string_view argument)
{
    line->push_back('"');
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') line->append(backslashes * 2 + 1, '\\');
        else line->append(backslashes, '\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, '\\');
    line->push_back('"');
}

// One argument of a batch file's command line, which cmd.exe parses itself:
// inside quotes it takes & | < > ^ literally, a doubled quote stays inside,
// and "%" cannot start a variable once followed by an expansion of nothing.
// Line breaks and NULs cannot be passed at all.
bool AppendBatchArgument(std::string* line, std::string_view argument)
{
    line->push_back('"');
    for (char c : argument) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
        if (c == '"') line->append("\"\"");
        else if (c == '%') line->append("%%cd:~,%");
        else line->push_back(c);
    }
    line->push_back('"');
    return true;
}

// Appends one argument as written for the command line: the program's path
// read as the file calls read names, every other argument in the ANSI code
// page, as the ANSI calls took it.
bool AppendArgumentText(std::wstring* line, std::string_view written, bool isProgram)
{
    if (!isProgram) return AppendAnsiText(written, line);
    std::wstring path;
    if (!WidePathOf(written, &path)) return false;
    line->append(path);
    return true;
}

int BuildCommandLine(const char* const* arguments, std::wstring* line, std::wstring* program)
{
    if (arguments == nullptr || arguments[0] == nullptr) return -1;
    const bool batch = IsBatchFile(arguments[0]);
    if (batch) {
        wchar_t system[MAX_PATH];
        UINT length = GetSystemDirectoryW(system, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return -1;
        *program = std::wstring(system) + L"\\cmd.exe";
        // /d: no AutoRun commands; /s: the outer quotes are taken off as they are.
        *line = L"cmd.exe /d /s /c \"";
    } else {
        if (!WidePathOf(arguments[0], program)) return -1;
        line->clear();
    }
    for (const char* const* argument = arguments; *argument != nullptr; ++argument) {
        if (argument != arguments) line->push_back(L' ');
        std::string written;
        if (batch && !AppendBatchArgument(&written, *argument)) return -1;
        if (!batch) AppendQuoted(&written, *argument);
        if (!AppendArgumentText(line, written, argument == arguments)) return -1;
    }
    if (batch) line->push_back(L'"');
    return 0;
}

// A Windows program image: "MZ", and at the offset its header gives, "PE"
// and two NULs.
bool IsProgramImage(const char* path)
{
    OwnedFile file;
    if (OpenFileForReading(path, file.Receive()) != 0) return false;
    unsigned char header[64];
    DWORD read = 0;
    if (!ReadFile(HandleOf(file.get()), header, sizeof header, &read, nullptr) || read != sizeof header ||
        header[0] != 'M' || header[1] != 'Z')
        return false;
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(header[60] | header[61] << 8 | header[62] << 16) |
                      static_cast<LONGLONG>(header[63]) << 24;
    char signature[4];
    return SetFilePointerEx(HandleOf(file.get()), offset, nullptr, FILE_BEGIN) &&
           ReadFile(HandleOf(file.get()), signature, sizeof signature, &read, nullptr) && read == sizeof signature &&
           std::memcmp(signature, "PE\0\0", sizeof signature) == 0;
}

// What the command-interpreter probe writes, passes and expects back: a
// variable it could expand, an encoded byte as queries carry them, and a
// lone "%"; the batch file shows its argument as it received it.
constexpr const char* kProbeFileName = "PERCENT.BAT";
constexpr std::string_view kProbeScript = "@echo off\r\necho [%1]\r\n";
constexpr const char* kProbeArgument = "%KELVOPROBE%a%20b%";
constexpr std::string_view kProbeExpected = "[\"%KELVOPROBE%a%20b%\"]\r\n";
constexpr char kProbeEnvironment[] = "KELVOPROBE=expanded\0";
// cmd.exe starts in well under a second.
constexpr int kProbeWaitMs = 10000;

// Reads what the probe writes until it ends; false when it did not end in time.
bool ReadUntilEnded(const ProcessHandle& probe, FileHandle readEnd, std::string* output)
{
    ULONGLONG deadline = GetTickCount64() + kProbeWaitMs;
    for (;;) {
        char buffer[256];
        long count = ReadFromPipe(readEnd, buffer, sizeof buffer);
        if (count > 0) {
            output->append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        ProcessWait wait = WaitForProcessOutput(probe, count == 0 ? kInvalidFile : readEnd,
                                                static_cast<int>(deadline - now));
        if (wait == kProcessWaitFailed) return false;
        // Ended: what it wrote is waiting in the pipe still.
        if (wait != kProcessEnded) continue;
        while ((count = ReadFromPipe(readEnd, buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(count));
        return true;
    }
}

HANDLE InheritableCopy(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

HANDLE OpenNullDevice(DWORD access)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

void CloseIfOpen(HANDLE handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// True while a process of the job runs. A job that cannot be asked counts
// as empty: it is let go (LetJobGo), rather than held for ever.
bool JobHasProcesses(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                     nullptr) &&
           accounting.ActiveProcesses > 0;
}

// Closes the job without ending what may still run in it, as it would run
// on its own: the job no longer ends it when its handle closes.
void LetJobGo(HANDLE job)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    CloseHandle(job);
}

bool IsSameFile(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// What name names now, opened for reading and sharing nothing but reading,
// when it is the checked script: while this handle is open nobody can
// rename, replace, delete or write that file, so the name the process is
// started by, and that an interpreter or cmd.exe opens after the start,
// keeps naming what was checked. Null when the name leads elsewhere by now,
// or the file cannot be held (someone has it open for writing).
HANDLE HoldScript(FileHandle checked, const char* name)
{
    std::wstring wide;
    if (name == nullptr || !IsPlainFilePath(name) || !WidePathOf(name, &wide)) return nullptr;
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return nullptr;
    if (!IsSameFile(held, HandleOf(checked))) {
        CloseHandle(held);
        return nullptr;
    }
    return held;
}

}  // namespace

// Bytes waiting in the pipe; -1 when its writer has gone and it is empty.
long PipeBytesWaiting(FileHandle readEnd)
{
    DWORD available = 0;
    if (!PeekNamedPipe(HandleOf(readEnd), nullptr, 0, nullptr, &available, nullptr)) return -1;
    return static_cast<long>(available);
}

int SpawnProcess(const SpawnOptions& options, ProcessHandle* process)
{
    std::wstring line;
    std::wstring program;
    if (BuildCommandLine(options.arguments, &line, &program) != 0) return -1;
    std::wstring directory;
    if (options.workingDirectory != nullptr && !WidePathOf(options.workingDirectory, &directory)) return -1;
    HANDLE script = nullptr;
    if (options.script != kInvalidFile) {
        int count = 0;
        while (options.arguments[count] != nullptr) ++count;
        if (options.scriptArgument < 0 || options.scriptArgument >= count) return -1;
        script = HoldScript(options.script, options.arguments[options.scriptArgument]);
        if (script == nullptr) return -1;
    }
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) {
        CloseIfOpen(script);
        return -1;
    }
    // Whatever the script leaves running ends with the job's last handle.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    std::lock_guard<std::mutex> lock(spawnLock);
    HANDLE input = options.standardInput == kInvalidFile ? OpenNullDevice(GENERIC_READ)
                                                         : InheritableCopy(HandleOf(options.standardInput));
    HANDLE output = options.standardOutput == kInvalidFile ? OpenNullDevice(GENERIC_WRITE)
                                                           : InheritableCopy(HandleOf(options.standardOutput));
    HANDLE error = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
    STARTUPINFOW startup{};
    GetStartupInfoW(&startup);
    startup.cb = sizeof startup;
    startup.lpReserved = nullptr;
    startup.lpTitle = nullptr;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = kScriptShowFlag;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION started{};
    // The environment block stays ANSI text, as it was given.
    bool created = input != nullptr && input != INVALID_HANDLE_VALUE && output != nullptr &&
                   output != INVALID_HANDLE_VALUE &&
                   CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                                  const_cast<char*>(options.environment), directory.empty() ? nullptr : directory.c_str(),
                                  &startup, &started);
    CloseIfOpen(input);
    CloseIfOpen(output);
    CloseIfOpen(error);
    if (!created) {
        CloseHandle(job);
        CloseIfOpen(script);
        return -1;
    }
    // A server that runs in a job of its own on an old system cannot nest
    // another: the script then runs without one.
    if (!AssignProcessToJobObject(job, started.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    process->process = started.hProcess;
    process->job = job;
    process->script = script;
    return 0;
}

int CreateOutputPipe(FileHandle* readEnd, FileHandle* writeEnd)
{
    HANDLE readHandle = nullptr;
    HANDLE writeHandle = nullptr;
    if (!CreatePipe(&readHandle, &writeHandle, nullptr, static_cast<DWORD>(kOutputPipeCapacity))) return -1;
    *readEnd = FileOf(readHandle);
    *writeEnd = FileOf(writeHandle);
    return 0;
}

long ReadFromPipe(FileHandle readEnd, void* buffer, std::size_t capacity)
{
    long waiting = PipeBytesWaiting(readEnd);
    if (waiting < 0) return 0;
    if (waiting == 0) return -1;
    DWORD want = static_cast<DWORD>(static_cast<std::size_t>(waiting) < capacity ? waiting : capacity);
    DWORD read = 0;
    if (!ReadFile(HandleOf(readEnd), buffer, want, &read, nullptr)) return 0;
    return static_cast<long>(read);
}

int ClosePipeEnd(FileHandle end)
{
    return CloseHandle(HandleOf(end)) ? 0 : -1;
}

int WaitForPipe(FileHandle readEnd, int timeoutMs)
{
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (PipeBytesWaiting(readEnd) != 0) return 1;
        if (GetTickCount64() >= deadline) return 0;
        Sleep(kPipePollMs);
    }
}

int HasProcessEnded(const ProcessHandle& process)
{
    if (process.process == nullptr) return 1;
    return WaitForSingleObject(static_cast<HANDLE>(process.process), 0) == WAIT_OBJECT_0 ? 1 : 0;
}

ProcessWait WaitForProcessOutput(const ProcessHandle& process, FileHandle readEnd, int timeoutMs)
{
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
    DWORD step = 0;
    for (;;) {
        // The end comes before output: what the script wrote is still in the
        // pipe, and what it left running cannot hide its end by writing.
        DWORD result = WaitForSingleObject(static_cast<HANDLE>(process.process), step);
        if (result == WAIT_FAILED) return kProcessWaitFailed;
        if (result == WAIT_OBJECT_0) return kProcessEnded;
        if (readEnd != kInvalidFile && PipeBytesWaiting(readEnd) != 0) return kProcessOutputReady;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return kProcessWaitTimedOut;
        // Without a pipe the end alone is waited for, at once and whole.
        ULONGLONG left = deadline - now;
        step = static_cast<DWORD>(readEnd == kInvalidFile || left < kPipePollMs ? left : kPipePollMs);
    }
}

int StopProcessTree(const ProcessHandle& process)
{
    // Only a script not yet reaped: its job is still its own.
    if (process.process == nullptr) return -1;
    {
        std::lock_guard<std::mutex> lock(killedLock);
        killed.insert(static_cast<HANDLE>(process.process));
    }
    if (process.job != nullptr) return TerminateJobObject(static_cast<HANDLE>(process.job), kKilledExitCode) ? 0 : -1;
    return TerminateProcess(static_cast<HANDLE>(process.process), kKilledExitCode) ? 0 : -1;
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
    // A script's job holds whatever it starts.
    return 0;
}

int ReapProcessKeepingGroup(ProcessHandle* process, int* exitCode, ProcessGroupHandle* group)
{
    *group = ProcessGroupHandle{};
    if (process->process == nullptr) return -1;
    HANDLE handle = static_cast<HANDLE>(process->process);
    WaitForSingleObject(handle, INFINITE);
    DWORD status = 0;
    bool known = GetExitCodeProcess(handle, &status) != 0;
    bool wasKilled = false;
    {
        std::lock_guard<std::mutex> lock(killedLock);
        wasKilled = killed.erase(handle) > 0;
    }
    if (process->job != nullptr) {
        // Held while what the script left running runs; it still ends with
        // the job's last handle. An empty job is let go.
        if (JobHasProcesses(static_cast<HANDLE>(process->job)))
            group->job = process->job;
        else
            LetJobGo(static_cast<HANDLE>(process->job));
    }
    CloseHandle(handle);
    CloseIfOpen(static_cast<HANDLE>(process->script));
    process->process = nullptr;
    process->job = nullptr;
    process->script = nullptr;
    if (!known) return -1;
    if (exitCode != nullptr) *exitCode = wasKilled ? -1 : static_cast<int>(status);
    return 0;
}

int HasProcessGroupEnded(ProcessGroupHandle* group)
{
    if (group->job == nullptr) return 1;
    if (JobHasProcesses(static_cast<HANDLE>(group->job))) return 0;
    LetJobGo(static_cast<HANDLE>(group->job));
    group->job = nullptr;
    return 1;
}

int AskProcessGroupToEnd(const ProcessGroupHandle& group)
{
    return StopProcessGroup(group);
}

int StopProcessGroup(const ProcessGroupHandle& group)
{
    if (group.job == nullptr) return -1;
    return TerminateJobObject(static_cast<HANDLE>(group.job), kKilledExitCode) ? 0 : -1;
}

void ReleaseProcessGroup(ProcessGroupHandle* group)
{
    if (group->job == nullptr) return;
    LetJobGo(static_cast<HANDLE>(group->job));
    group->job = nullptr;
}

// Windows tells a program by its name; the file opened is not looked at.
int ResolveScriptProgram(const char* scriptPath, FileHandle, ScriptProgram* program)
{
    program->interpreter.Clear();
    program->interpreterArgument.Clear();
    FileAttributes attributes{};
    if (scriptPath == nullptr || GetPathAttributes(scriptPath, &attributes) != 0 || attributes.isDirectory) return -1;
    std::string_view path(scriptPath);
    // A batch file is known by its name: by that the system hands it to cmd.exe.
    if (IsBatchFile(path)) return 0;
    // A program is known by its image, whatever its name: the system starts
    // one by its header when given its path.
    if (IsProgramImage(scriptPath)) return 0;
    // Named as a program, but none: nothing would start it.
    if (EndsWithIgnoringCase(path, ".exe") || EndsWithIgnoringCase(path, ".com")) return -1;
    // Anything else runs with the program its file type is associated with.
    std::wstring wide;
    if (!WidePathOf(path, &wide)) return -1;
    wchar_t associated[MAX_PATH] = L"";
    if (reinterpret_cast<INT_PTR>(FindExecutableW(wide.c_str(), nullptr, associated)) <= 32 || associated[0] == L'\0')
        return -1;
    std::string interpreter;
    if (!Utf8Of(associated, &interpreter) || !program->interpreter.Assign(interpreter)) return -1;
    return 0;
}

bool RunsThroughCommandInterpreter(const char* path)
{
    return path != nullptr && IsBatchFile(path);
}

BatchPercentProbe ProbeBatchPercentArguments(const char* folder)
{
    FixedText<kMaxPath> path{folder};
    if (!path.Append(kProbeFileName)) return kPercentProbeFailed;
    WorkFile script;
    if (!script.Name(path)) return kPercentProbeFailed;
    {
        OwnedFile writer;
        if (script.Create(writer.Receive()) != 0 ||
            WriteToFile(writer.get(), kProbeScript.data(), kProbeScript.size()) != 0)
            return kPercentProbeFailed;
    }
    OwnedPipeEnd readEnd;
    OwnedPipeEnd writeEnd;
    if (CreateOutputPipe(readEnd.Receive(), writeEnd.Receive()) != 0) return kPercentProbeFailed;
    const char* arguments[] = {path.c_str(), kProbeArgument, nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    options.environment = kProbeEnvironment;
    options.workingDirectory = folder;
    options.standardOutput = writeEnd.get();
    ProcessHandle probe;
    if (SpawnProcess(options, &probe) != 0) return kPercentProbeFailed;
    writeEnd.Close();
    std::string output;
    bool ended = ReadUntilEnded(probe, readEnd.get(), &output);
    if (!ended) static_cast<void>(StopProcessTree(probe));
    static_cast<void>(ReapProcess(&probe, nullptr));
    if (!ended) return kPercentProbeFailed;
    return output == kProbeExpected ? kPercentKept : kPercentExpanded;
}

}  // namespace kelvo
