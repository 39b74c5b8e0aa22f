#include "server/gateways/cgi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/owners.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/http/http_dates.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/http/url_host.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

std::atomic<int> idleLimitMs{kDefaultCgiIdleLimitMs};
std::atomic<int> pollPauseMs{kDefaultScriptPollPauseMs};

// Scripts running now, so that shutdown can stop them. A process stays
// listed only until it is reaped, so its group id is never someone else's.
std::mutex runningLock;
std::vector<ProcessHandle> runningScripts;
// The groups (jobs) of ended scripts that left something running, until
// it has ended too, so that shutdown can stop them.
std::mutex leftLock;
std::vector<ProcessGroupHandle> leftGroups;

// How often the shutdown looks again at groups it asked to end.
constexpr int kLeftGroupPollMs = 10;

// With leftLock held: forgets every group that has ended.
void ForgetEndedGroups(std::vector<ProcessGroupHandle>& groups)
{
    std::erase_if(groups, [](ProcessGroupHandle& group) { return HasProcessGroupEnded(&group) == 1; });
}

// What the command interpreter does with "%" in a batch file's arguments:
// proven once, by the first argument that needs it, for every worker.
std::mutex percentLock;
BatchPercentVerdict percentVerdict = kBatchPercentUnproven;

// True when a batch file may be given an argument holding "%": the probe
// showed the command interpreter keeps it as written. Otherwise says why in
// the diagnostic file.
bool MayPassPercentToBatchFile()
{
    std::lock_guard<std::mutex> guard(percentLock);
    if (percentVerdict == kBatchPercentUnproven) {
        // A probe that could not run decides nothing: the next one tries again.
        BatchPercentProbe probe = ProbeBatchPercentArguments(GetTempDirectory());
        if (probe == kPercentKept) percentVerdict = kBatchPercentKept;
        if (probe == kPercentExpanded) percentVerdict = kBatchPercentExpanded;
    }
    if (percentVerdict == kBatchPercentKept) return true;
    LogError(percentVerdict == kBatchPercentExpanded
                 ? "Query with % refused for a batch file: the command interpreter expands it"
                 : "Query with % refused for a batch file: the command interpreter could not be probed");
    return false;
}

// A script's head ends with the server's field and the blank line: what the
// script said comes first.
constexpr std::size_t kHeadEndLength = kServerFieldLine.size() + 4;

std::string_view ValueAfter(std::string_view line, std::size_t nameLength)
{
    std::size_t start = nameLength;
    while (start < line.size() && IsBlank(line[start])) ++start;
    return line.substr(start);
}

// Adds "name" + value and its NUL when it fits whole beside the final NUL.
void AddVariable(CgiEnvironment& block, std::string_view name, std::string_view value)
{
    std::size_t needed = name.size() + value.size() + 1;
    if (block.length + needed + 1 > block.bytes.size()) return;
    char* out = block.bytes.data() + block.length;
    std::memcpy(out, name.data(), name.size());
    std::memcpy(out + name.size(), value.data(), value.size());
    out[name.size() + value.size()] = '\0';
    block.length += needed;
}

// False when the line was dropped: a Location too long once made absolute.
bool KeepHeaderLine(CgiHeaderState& state, std::string_view line)
{
    if (StartsWithIgnoringCase(line, "Status:")) {
        state.statusText.Assign(ValueAfter(line, 7));
    } else if (StartsWithIgnoringCase(line, "Location:")) {
        std::string_view value = ValueAfter(line, 9);
        if (!value.empty() && value[0] == '/') {
            FixedText<kCgiLocationCapacity> location{"Location: http://"};
            location.Append(BuildUrlHost(state.requestHost));
            if (!location.Append(value)) return false;
            state.locationLine = location;
        } else {
            state.locationLine.Assign(line);
        }
    } else if (StartsWithIgnoringCase(line, "Content-type:")) {
        state.contentTypeLine.Assign(line);
    } else if (state.otherLineCount < kCgiMaxOtherLines) {
        state.otherLines[state.otherLineCount++].Assign(line);
    }
    return true;
}

// Appends line and CR LF when they fit with room left for the head's end.
template <std::size_t N>
void AppendHeadLine(FixedText<N>& head, std::string_view line)
{
    if (head.size() + line.size() + 2 + kHeadEndLength > FixedText<N>::kMaxLength) return;
    head.Append(line);
    head.Append("\r\n");
}

// The header state and the head, for each thread that runs scripts: too
// large for a worker's stack, and needed again by every script it runs.
struct CgiWorkArea {
    CgiHeaderState headers;
    FixedText<kCgiHeadCapacity> head;
};

CgiWorkArea& ThreadWorkArea()
{
    return ThreadOwned<CgiWorkArea>();
}

// The script's output on its way to the client.
struct CgiOutput {
    CgiOutput(ConnectionContext& connection, bool nph)
        : context(connection), passThrough(nph), headers(ThreadWorkArea().headers)
    {
        headers.Clear();
    }
    ConnectionContext& context;
    bool passThrough;
    bool headSent = false;
    bool clientGone = false;
    // Once the script has ended, what it left goes out as far as the client
    // takes it, the rest waiting with the connection: no worker waits on the
    // client for output no script is waiting to write.
    bool scriptEnded = false;
    std::size_t pending = 0;  // header output waiting at the start of the buffer
    std::size_t headerBytes = 0;  // all output read while the header block was open
    std::int64_t byteTotal = 0;
    CgiHeaderState& headers;
    FixedText<4> statusCode{"200"};
};

void SendToClient(CgiOutput& output, const char* data, std::size_t length)
{
    if (output.clientGone || length == 0) return;
    int sent = output.scriptEnded ? SendAnswerBytes(output.context, data, length)
                                  : SendData(output.context.socket, data, length);
    if (sent != 0) {
        output.clientGone = true;
        return;
    }
    output.byteTotal += static_cast<std::int64_t>(length);
}

// Where the next read goes, and how much fits there.
char* ReadTarget(CgiOutput& output, std::size_t* capacity)
{
    std::size_t size = static_cast<std::size_t>(output.context.bufferSize);
    if (output.passThrough || output.headSent) {
        *capacity = size;
        return output.context.buffer;
    }
    *capacity = size - output.pending;
    return output.context.buffer + output.pending;
}

void HandleOutput(CgiOutput& output, std::size_t count)
{
    char* buffer = output.context.buffer;
    if (output.passThrough || output.headSent) {
        SendToClient(output, buffer, count);
        return;
    }
    output.pending += count;
    output.headerBytes += count;
    CgiParseResult parsed = ParseCgiHeaders(output.headers, buffer, output.pending);
    for (int i = 0; i < parsed.droppedLines; ++i) LogError("CGI header line too long");
    if (parsed.passThrough) {
        output.passThrough = true;
        SendToClient(output, buffer, output.pending);
        output.pending = 0;
        return;
    }
    output.pending -= parsed.consumed;
    std::memmove(buffer, buffer + parsed.consumed, output.pending);
    // A header block longer than the buffer ends there: the head goes out
    // with what was said so far and the rest counts as body. So neither an
    // endless header block nor one endless line holds the worker.
    bool full = output.headerBytes >= static_cast<std::size_t>(output.context.bufferSize);
    if (!parsed.complete && !full) return;
    std::string_view head = BuildCgiResponseHead(output.headers, output.statusCode);
    // Nothing went to the client before the head. One that did not go out
    // still counts; a failed send shows at the body's.
    SendToClient(output, head.data(), head.size());
    if (output.clientGone) output.byteTotal += static_cast<std::int64_t>(head.size());
    output.headSent = true;
    SendToClient(output, buffer, output.pending);
    output.pending = 0;
}

// Reads at most limit bytes and handles them: the number read, 0 at the end
// of the output, -1 when nothing is waiting yet.
long ReadOutput(const OwnedPipeEnd& readEnd, CgiOutput& output,
               std::size_t limit = std::numeric_limits<std::size_t>::max())
{
    std::size_t capacity = 0;
    char* target = ReadTarget(output, &capacity);
    long count = ReadFromPipe(readEnd.get(), target, std::min(capacity, limit));
    if (count > 0) HandleOutput(output, static_cast<std::size_t>(count));
    return count;
}

int WaitSlice(std::uint64_t idleSince)
{
    std::uint64_t silent = TickCountMs() - idleSince;
    std::uint64_t limit = static_cast<std::uint64_t>(CgiIdleLimitMs());
    std::uint64_t left = silent >= limit ? 0 : limit - silent;
    return static_cast<int>(std::min<std::uint64_t>(left + 1, static_cast<std::uint64_t>(ScriptPollPauseMs())));
}

bool IdleTooLong(std::uint64_t idleSince)
{
    return TickCountMs() - idleSince > static_cast<std::uint64_t>(CgiIdleLimitMs());
}

// Reads the output as it arrives until the script ends or has been silent
// for the idle limit.
void PollScript(const ProcessHandle& process, OwnedPipeEnd& readEnd, CgiOutput& output)
{
    std::uint64_t idleSince = TickCountMs();
    for (;;) {
        if (output.clientGone) readEnd.Close();  // the script sees a broken pipe
        if (IdleTooLong(idleSince)) {
            static_cast<void>(StopProcessTree(process));  // one that has just ended needs no stopping
            LogError("CGI script timed out");
            return;
        }
        ProcessWait wait = WaitForProcessOutput(process, readEnd.get(), WaitSlice(idleSince));
        if (wait == kProcessEnded) return;
        if (wait == kProcessWaitFailed) SleepMs(static_cast<unsigned>(ScriptPollPauseMs()));
        if (wait != kProcessOutputReady) continue;
        long read = ReadOutput(readEnd, output);
        if (read > 0) idleSince = TickCountMs();
        // The script closed its output; only its end is waited for now.
        if (read == 0) readEnd.Close();
    }
}

// What the script wrote before it ended or was stopped is waiting in the
// pipe: that is read, and nothing more. Whatever the script left running may
// keep the pipe open and go on writing; it never holds the worker.
void DrainOutput(OwnedPipeEnd& readEnd, CgiOutput& output)
{
    output.scriptEnded = true;
    long waiting = readEnd.empty() || output.clientGone ? 0 : PipeBytesWaiting(readEnd.get());
    while (waiting > 0 && !output.clientGone) {
        long read = ReadOutput(readEnd, output, static_cast<std::size_t>(waiting));
        if (read <= 0) break;
        waiting -= read;
    }
    readEnd.Close();
}

// The stdin work file of one request: its number is no other request's
// while the file is there.
bool NameStdinFile(FixedText<kMaxPath>& path, int number)
{
    path.Assign(GetTempDirectory());
    path.Append("CGIIN");
    path.AppendNumber(number);
    return path.Append(".TXT");
}

// A CGI request from its body's first bytes to its answer.
class CgiScript : public ScriptBody {
public:
    CgiScript(const ConnectionContext& context, std::string_view path, std::string_view query, const char* localPath,
              OwnedFile& script)
        : number_(context.workerIndex)
    {
        path_.Assign(path);
        query_.Assign(query);
        localPath_.Assign(localPath);
        // What runs is the file checked, however long its body takes.
        *script_.Receive() = script.Release();
    }

    // Creates the stdin work file with the request body, the part not held
    // in memory written as it arrives.
    BodyWriteResult Begin(ConnectionContext& context, RequestInfo& request)
    {
        FixedText<kMaxPath> path;
        if (!NameStdinFile(path, number_.value())) return kBodyFileFailed;
        static_cast<void>(stdinFile_.Name(path));  // of the same capacity: it fits
        if (stdinFile_.Create(file_.Receive()) != 0) {
            // What refused to be created is not ours to remove.
            stdinFile_.Forget();
            return kBodyFileFailed;
        }
        return WriteRequestBody(context, request, file_.get());
    }

    AnswerEnd Finish(ConnectionContext& context, RequestInfo& request, BodyWriteResult body) override;

private:
    // The number goes back once the file is gone: members end in reverse order.
    WorkNumber number_;
    // The body can hold a password: the work file goes on every way out.
    WorkFile stdinFile_;
    decltype(RequestInfo::uri) path_;
    decltype(RequestInfo::uri) query_;
    FixedText<kMaxPath> localPath_;
    OwnedFile script_;
};

// The script's path as the child sees it after changing to its directory.
int AbsoluteScriptPath(const char* scriptPath, FixedText<kMaxPath>& absolute)
{
    if (IsAbsolutePath(scriptPath)) return absolute.Assign(scriptPath) ? 0 : -1;
    if (GetCurrentDirectoryPath(absolute.buffer(), FixedText<kMaxPath>::kCapacity) != 0) return -1;
    absolute.Sync();
    if (absolute.back() != kPathSeparator) absolute.Append(kPathSeparator);
    return absolute.Append(scriptPath) ? 0 : -1;
}

}  // namespace

namespace {

// Work numbers held now, by number.
std::mutex workNumbersLock;
std::vector<bool> workNumbersHeld;

bool TakeWorkNumber(std::size_t number)
{
    if (number >= workNumbersHeld.size()) workNumbersHeld.resize(number + 1, false);
    if (workNumbersHeld[number]) return false;
    workNumbersHeld[number] = true;
    return true;
}

}  // namespace

WorkNumber::WorkNumber(int preferred)
{
    std::lock_guard<std::mutex> guard(workNumbersLock);
    // A worker's own number is free but while a body it began still arrives.
    if (preferred >= 0 && TakeWorkNumber(static_cast<std::size_t>(preferred))) {
        value_ = preferred;
        return;
    }
    std::size_t number = static_cast<std::size_t>(std::max(GetThreadCount(), 0));
    while (!TakeWorkNumber(number)) ++number;
    value_ = static_cast<int>(number);
}

WorkNumber::~WorkNumber()
{
    std::lock_guard<std::mutex> guard(workNumbersLock);
    workNumbersHeld[static_cast<std::size_t>(value_)] = false;
}

int CgiIdleLimitMs() { return idleLimitMs.load(); }
void SetCgiIdleLimitMs(int milliseconds) { idleLimitMs.store(milliseconds); }
int ScriptPollPauseMs() { return pollPauseMs.load(); }
void SetScriptPollPauseMs(int milliseconds) { pollPauseMs.store(milliseconds); }

void BuildCgiEnvironment(CgiEnvironment& block, const ConnectionContext& context, const RequestInfo& request,
                         std::string_view path, std::string_view query)
{
    block.length = 0;
    FixedText<16> port;
    port.AppendNumber(GetPortNumber());
    FixedText<16> address;
    FormatIpv4Address(context.clientAddress, address.buffer());
    address.Sync();

    if (!request.contentType.empty()) AddVariable(block, "CONTENT_TYPE=", request.contentType);
    AddVariable(block, "CONTENT_LENGTH=", request.contentLengthText.empty() ? "0" : request.contentLengthText.view());
    AddVariable(block, "SERVER_SOFTWARE=Kelvo", "");
    AddVariable(block, "SERVER_NAME=", GetHostName());
    AddVariable(block, "GATEWAY_INTERFACE=CGI/1.1", "");
    AddVariable(block, "REQUEST_METHOD=", request.method);
    AddVariable(block, "SERVER_PROTOCOL=", request.protocol);
    AddVariable(block, "SERVER_PORT=", port);
    if (!request.userName.empty()) {
        AddVariable(block, "REMOTE_USER=", request.userName);
        AddVariable(block, "AUTH_TYPE=Basic", "");
    }
    AddVariable(block, "REMOTE_ADDR=", address);
    if (!query.empty()) AddVariable(block, "QUERY_STRING=", query);
    AddVariable(block, "User Agent=", request.userAgent);
    AddVariable(block, "SCRIPT_NAME=", path);
    block.bytes[block.length++] = '\0';
}

void CgiHeaderState::Clear()
{
    statusText.Clear();
    locationLine.Clear();
    contentTypeLine.Clear();
    for (auto& line : otherLines) line.Clear();
    otherLineCount = 0;
}

CgiParseResult ParseCgiHeaders(CgiHeaderState& state, const char* pending, std::size_t length)
{
    CgiParseResult result;
    std::size_t position = 0;
    while (position < length) {
        const void* found = std::memchr(pending + position, '\n', length - position);
        if (found == nullptr) break;
        std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(found) - pending);
        // Carriage returns are not part of a line.
        FixedText<kCgiLineCapacity> line;
        bool whole = true;
        for (std::size_t i = position; i < lineEnd && whole; ++i)
            if (pending[i] != '\r') whole = line.Append(pending[i]);
        if (StartsWithIgnoringCase(line, "HTTP/")) {
            result.consumed = 0;
            result.complete = true;
            result.passThrough = true;
            return result;
        }
        position = lineEnd + 1;
        result.consumed = position;
        if (line.empty()) {
            result.complete = true;
            return result;
        }
        if (!whole || !KeepHeaderLine(state, line)) ++result.droppedLines;
    }
    return result;
}

std::string_view BuildCgiResponseHead(const CgiHeaderState& state, FixedText<4>& statusCode)
{
    FixedText<kCgiHeadCapacity>& head = ThreadWorkArea().head;
    head.Assign(kStatusLinePrefix);
    if (!state.statusText.empty()) {
        head.Append(state.statusText);
        CopyWord(statusCode, state.statusText, 0);
    } else {
        const StatusId status = state.locationLine.empty() ? kStatusOk : kStatusScriptMoved;
        head.AppendNumber(StatusOf(status).code);
        head.Append(' ');
        head.Append(StatusOf(status).reason);
        statusCode = CodeTextOf(status);
    }
    head.Append("\r\n");
    if (!state.locationLine.empty()) AppendHeadLine(head, state.locationLine);
    if (!state.contentTypeLine.empty()) AppendHeadLine(head, state.contentTypeLine);
    for (int i = 0; i < state.otherLineCount && i < kCgiMaxOtherLines; ++i) AppendHeadLine(head, state.otherLines[i]);
    head.Append(kServerFieldLine);
    head.Append("\r\n\r\n");
    return head.view();
}

void SplitScriptPath(std::string_view localPath, FixedText<kMaxPath>& directory, FixedText<kMaxPath>& fileName)
{
    std::size_t separator = localPath.rfind(kPathSeparator);
    std::size_t nameStart = separator == std::string_view::npos ? 0 : separator + 1;
    directory.Assign(localPath.substr(0, nameStart));
    fileName.Assign(localPath.substr(nameStart));
}

void SetBatchPercentVerdict(BatchPercentVerdict verdict)
{
    std::lock_guard<std::mutex> guard(percentLock);
    percentVerdict = verdict;
}

ScriptStart StartScript(const char* scriptPath, FileHandle script, std::string_view argument, ScriptLaunch launch,
                        SpawnOptions options, ProcessHandle* process)
{
    if (script == kInvalidFile) return kScriptNotStarted;
    FixedText<kMaxPath> scriptName;
    if (AbsoluteScriptPath(scriptPath, scriptName) != 0) return kScriptNotStarted;
    decltype(RequestInfo::uri) argumentText;
    if (!argumentText.Assign(argument)) return kScriptNotStarted;
    ScriptProgram program;
    if (ResolveScriptProgram(scriptName.c_str(), script, &program) != 0) return kScriptNotStarted;
    if (launch == kRunScriptItself && !program.interpreter.empty()) return kScriptNotStarted;
    // The command interpreter reads a batch file's command line itself, and
    // may expand a "%NAME%" there, which a client fills through a header.
    const char* started = program.interpreter.empty() ? scriptName.c_str() : program.interpreter.c_str();
    if (argument.find('%') != std::string_view::npos && RunsThroughCommandInterpreter(started) &&
        !MayPassPercentToBatchFile())
        return kScriptArgumentRefused;

    const char* arguments[5];
    int count = 0;
    if (!program.interpreter.empty()) {
        arguments[count++] = program.interpreter.c_str();
        if (!program.interpreterArgument.empty()) arguments[count++] = program.interpreterArgument.c_str();
    }
    // What runs is the file checked, not whatever its name leads to now.
    options.script = script;
    options.scriptArgument = count;
    arguments[count++] = scriptName.c_str();
    if (!argumentText.empty()) arguments[count++] = argumentText.c_str();
    arguments[count] = nullptr;
    options.arguments = arguments;

    // Listed in the same step as started, so a shutdown never misses one.
    std::lock_guard<std::mutex> guard(runningLock);
    if (SpawnProcess(options, process) != 0) return kScriptNotStarted;
    runningScripts.push_back(*process);
    return kScriptStarted;
}

void FinishScript(ProcessHandle* process)
{
    {
        std::lock_guard<std::mutex> guard(runningLock);
        auto listed = std::find_if(runningScripts.begin(), runningScripts.end(),
                                   [&](const ProcessHandle& entry) { return IsSameProcess(entry, *process); });
        if (listed != runningScripts.end()) runningScripts.erase(listed);
    }
    ProcessGroupHandle left;
    // The exit status of a CGI script tells the server nothing.
    static_cast<void>(ReapProcessKeepingGroup(process, nullptr, &left));
    std::lock_guard<std::mutex> guard(leftLock);
    ForgetEndedGroups(leftGroups);
    if (HasProcessGroupEnded(&left) == 0) leftGroups.push_back(left);
}

bool FindScript(const char* localPath, FileHandle script, ConnectionContext& context, const RequestInfo& request,
                AnswerEnd* end)
{
    if (script != kInvalidFile) return true;
    FileAttributes attributes{};
    if (GetPathAttributes(localPath, &attributes) != 0) {
        *end = SendErrorResponse(kStatusScriptNotFound, context, request);
        return false;
    }
    if (attributes.isDirectory) {
        *end = SendErrorResponse(kStatusNoQuery, context, request);
        return false;
    }
    return true;
}

void StopRunningScripts()
{
    std::lock_guard<std::mutex> guard(runningLock);
    // A script that has ended already needs no stopping.
    for (const ProcessHandle& script : runningScripts) static_cast<void>(StopProcessTree(script));
}

void StopWhatScriptsLeftRunning(std::uint64_t deadlineMs)
{
    std::lock_guard<std::mutex> guard(leftLock);
    // One that has just ended needs no asking.
    for (const ProcessGroupHandle& group : leftGroups) static_cast<void>(AskProcessGroupToEnd(group));
    for (;;) {
        ForgetEndedGroups(leftGroups);
        const std::uint64_t now = TickCountMs();
        if (leftGroups.empty() || now >= deadlineMs) break;
        SleepMs(static_cast<unsigned>(std::min<std::uint64_t>(kLeftGroupPollMs, deadlineMs - now)));
    }
    for (ProcessGroupHandle& group : leftGroups) {
        static_cast<void>(StopProcessGroup(group));
        ReleaseProcessGroup(&group);
    }
    leftGroups.clear();
}

AnswerEnd FinishOrAwaitBody(ConnectionContext& context, RequestInfo& request, std::unique_ptr<ScriptBody> script,
                            BodyWriteResult written)
{
    if (written == kBodyStillArriving) {
        context.waitingBody = std::move(script);
        return kAnswerWaitsForBody;
    }
    AnswerEnd end = script->Finish(context, request, written);
    KeepUntilAnswerSent(context, std::move(script));
    return end;
}

AnswerEnd RunCgiScript(ConnectionContext& context, RequestInfo& request, std::string_view path,
                       std::string_view query, const char* localPath, OwnedFile& checked)
{
    AnswerEnd refused = kConnectionEnds;
    if (!FindScript(localPath, checked.get(), context, request, &refused)) return refused;
    auto script = std::make_unique<CgiScript>(context, path, query, localPath, checked);
    BodyWriteResult written = script->Begin(context, request);
    return FinishOrAwaitBody(context, request, std::move(script), written);
}

AnswerEnd CgiScript::Finish(ConnectionContext& context, RequestInfo& request, BodyWriteResult body)
{
    OwnedFile input;
    if (body == kBodyWritten) {
        file_.Close();
        if (stdinFile_.OpenForReading(input.Receive()) != 0) body = kBodyFileFailed;
    }
    if (body == kBodyClientFailed) {
        // A client gone before its body ended gets no answer, as while its
        // request was read.
        return kConnectionEnds;
    }
    if (body != kBodyWritten) {
        LogError("Failure to create CGI Stdin file");
        return SendErrorResponse(kStatusCgiError, context, request);
    }
    CgiEnvironment environment;
    BuildCgiEnvironment(environment, context, request, path_, query_);
    OwnedPipeEnd readEnd;
    OwnedPipeEnd writeEnd;
    if (CreateOutputPipe(readEnd.Receive(), writeEnd.Receive()) != 0) {
        LogError("Failure to create CGI Stdout pipe");
        return SendErrorResponse(kStatusCgiError, context, request);
    }
    FixedText<kMaxPath> directory;
    FixedText<kMaxPath> fileName;
    SplitScriptPath(localPath_, directory, fileName);

    SpawnOptions options;
    options.environment = environment.bytes.data();
    options.workingDirectory = directory.c_str();
    options.standardInput = input.get();
    options.standardOutput = writeEnd.get();
    ProcessHandle process;
    ScriptStart started = StartScript(localPath_.c_str(), script_.get(), query_, kRunScriptOrInterpreter, options, &process);
    // The child holds its own copies; the output ends when the script's do.
    writeEnd.Close();
    input.Close();
    if (started == kScriptArgumentRefused) return SendErrorResponse(kStatusBadRequest, context, request);
    if (started != kScriptStarted) {
        LogError("Failure to create CGI Process");
        return SendErrorResponse(kStatusCgiError, context, request);
    }

    CgiOutput output(context, StartsWithIgnoringCase(fileName, "nph-"));
    output.headers.requestHost = request.host.view();
    PollScript(process, readEnd, output);
    DrainOutput(readEnd, output);
    FinishScript(&process);
    stdinFile_.Remove();

    LogAnswerOnceSent(context, request, output.statusCode, static_cast<std::uint64_t>(output.byteTotal), kCountAsFile,
                      nullptr, {.countsWhatWentOut = true});
    return kConnectionEnds;  // the script's output was the whole answer
}

}  // namespace kelvo
