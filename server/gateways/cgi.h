#pragma once
// The CGI/1.1 gateway: the request body as the script's standard input
// (through a work file), the request's particulars in its environment, the
// query on its command line, and its output turned into the response.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "server/http/request.h"
#include "server/http/responses.h"

namespace kelvo {

// A script silent this long is stopped.
inline constexpr int kDefaultCgiIdleLimitMs = 300000;
// The longest single wait of a gateway; the end of a script or new output
// cuts it short.
inline constexpr int kDefaultScriptPollPauseMs = 200;
int CgiIdleLimitMs();
void SetCgiIdleLimitMs(int milliseconds);
int ScriptPollPauseMs();
void SetScriptPollPauseMs(int milliseconds);

inline constexpr std::size_t kCgiEnvironmentCapacity = 2048;
// One header line of the output, NUL included: a line is kept whole or, when
// longer, dropped whole (a cut cookie or redirect is worse than none).
inline constexpr std::size_t kCgiLineCapacity = 4097;
inline constexpr std::size_t kCgiKeptLineCapacity = kCgiLineCapacity;
// A local Location gains "http://", the host and ":port" in place of its name.
inline constexpr std::size_t kCgiLocationCapacity = kCgiLineCapacity + 512;
inline constexpr int kCgiMaxOtherLines = 10;
// The response head, NUL included: every kept line fits, each with its CR LF.
inline constexpr std::size_t kCgiHeadCapacity = kStatusLinePrefix.size() + (kCgiKeptLineCapacity + 1) +
                                                (kCgiLocationCapacity + 1) + (kCgiKeptLineCapacity + 1) +
                                                kCgiMaxOtherLines * (kCgiKeptLineCapacity + 1) +
                                                (kServerFieldLine.size() + 4) + 1;

// NUL-ended "name=value" texts and one more NUL.
struct CgiEnvironment {
    std::array<char, kCgiEnvironmentCapacity> bytes{};
    std::size_t length = 0;  // the whole block, its final NUL included
};

// What the script's header block has said so far. Large: kept off the stack.
struct CgiHeaderState {
    FixedText<kCgiKeptLineCapacity> statusText;
    FixedText<kCgiLocationCapacity> locationLine;
    FixedText<kCgiKeptLineCapacity> contentTypeLine;
    std::int32_t otherLineCount = 0;
    FixedText<kCgiKeptLineCapacity> otherLines[kCgiMaxOtherLines];
    std::string_view requestHost;  // the request's Host value, for a Location that is a local path

    void Clear();
};

struct CgiParseResult {
    std::size_t consumed = 0;   // bytes of the pending output that were header lines
    bool complete = false;      // the header block has ended
    bool passThrough = false;   // the output carries its own status line: send it unchanged
    int droppedLines = 0;       // lines too long to keep, left out whole
};

// The fourteen variables a script gets, in their order; a variable that
// would not fit whole is left out.
void BuildCgiEnvironment(CgiEnvironment& block, const ConnectionContext& context, const RequestInfo& request,
                         std::string_view path, std::string_view query);
// Works through the complete lines of pending (an incomplete last line waits
// for more output). A line longer than kCgiLineCapacity - 1 characters, or a
// Location that would not fit once made absolute, is dropped whole.
CgiParseResult ParseCgiHeaders(CgiHeaderState& state, const char* pending, std::size_t length);
// The head built from state (CR LF line ends), valid until the thread builds
// another; statusCode gets the status for the log.
std::string_view BuildCgiResponseHead(const CgiHeaderState& state, FixedText<4>& statusCode);
// The directory (up to and including the last separator; empty without one)
// and the file name after it.
void SplitScriptPath(std::string_view localPath, FixedText<kMaxPath>& directory, FixedText<kMaxPath>& fileName);

// script is the file at localPath, opened by the caller and checked to be
// one the request may run (the gateway takes it over): that file runs,
// whatever localPath leads to by then. Empty when nothing could be opened
// there: the answer says why.
AnswerEnd RunCgiScript(ConnectionContext& context, RequestInfo& request, std::string_view path,
                       std::string_view query, const char* localPath, OwnedFile& script);

// The rest of a gateway's request once the body's first bytes are written
// (written says how far it got): the answer at once when the body is whole
// or failed, else the script waits in context.waitingBody for the rest. What
// the answer still needs of the script (its work files) is kept until its
// bytes have gone out.
AnswerEnd FinishOrAwaitBody(ConnectionContext& context, RequestInfo& request, std::unique_ptr<ScriptBody> script,
                            BodyWriteResult written);

// Kills every script still running (whole process groups) so workers return
// at shutdown; what scripts that already ended left running is for
// StopWhatScriptsLeftRunning. Thread-safe.
void StopRunningScripts();
// At shutdown: asks every process group (job) that an ended script left
// running to end, waits until they have or the tick count reaches
// deadlineMs, then stops what is left. What a script leaves running goes on
// until then.
void StopWhatScriptsLeftRunning(std::uint64_t deadlineMs);

// Answers a script path that does not exist (404 "Script not found") or is a
// directory (400), with what that answer leaves of the connection in *end;
// true when it names a file the gateway may go on with. A script the caller
// opened there is a regular file: true at once, its name not looked up again.
bool FindScript(const char* localPath, FileHandle script, ConnectionContext& context, const RequestInfo& request,
                AnswerEnd* end);

enum ScriptLaunch {
    kRunScriptOrInterpreter,  // a file the server may execute runs itself, another through its "#!" line
    kRunScriptItself,         // only a file the server may execute runs
};
// The number in a request's work file names, none of the other requests'
// while it is held: the worker's own index when that is free, else the
// lowest number no worker has. Held from construction to destruction.
class WorkNumber {
public:
    explicit WorkNumber(int preferred);
    ~WorkNumber();
    WorkNumber(const WorkNumber&) = delete;
    WorkNumber& operator=(const WorkNumber&) = delete;
    int value() const { return value_; }

private:
    int value_;
};

enum ScriptStart {
    kScriptStarted = 0,
    kScriptNotStarted = -1,
    // A batch file would have been given an argument holding "%" that the
    // command interpreter here would expand; the reason is in the diagnostic file.
    kScriptArgumentRefused = -2,
};
// Shared by the gateways: starts script, the checked file opened at
// scriptPath (never anything else: kInvalidFile starts nothing), as launch
// says, with argument after it when not empty, and registers it so
// StopRunningScripts reaches it. The other fields of options are used as
// given.
ScriptStart StartScript(const char* scriptPath, FileHandle script, std::string_view argument, ScriptLaunch launch,
                        SpawnOptions options, ProcessHandle* process);

// What the command interpreter does with "%" in a batch file's arguments,
// as the probe run before the first such argument found it.
enum BatchPercentVerdict {
    kBatchPercentUnproven,  // not probed yet, or the probe could not tell
    kBatchPercentKept,
    kBatchPercentExpanded,
};
// Stands in for the probe's answer (tests); kBatchPercentUnproven has the
// next argument that needs one probe again. Thread-safe.
void SetBatchPercentVerdict(BatchPercentVerdict verdict);
// Unregisters the script, then waits for it to end and reaps it; what it
// left running goes on, its group kept for StopWhatScriptsLeftRunning. Kill
// it first to stop it.
void FinishScript(ProcessHandle* process);

}  // namespace kelvo
