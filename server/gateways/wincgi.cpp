#include "server/gateways/wincgi.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/files.h"
#include "platform/owners.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/gateways/cgi.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

std::atomic<int> waitMs{kDefaultWinCgiWaitMs};

// The data file's text, assembled in the connection's buffer. A line that
// would not fit is left out whole.
struct DataFileText {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;

    void AddLine(std::string_view name, std::string_view value = {})
    {
        std::size_t needed = name.size() + value.size() + 2;
        if (length + needed > capacity) return;
        std::memcpy(data + length, name.data(), name.size());
        // An empty value may have no storage at all.
        if (!value.empty()) std::memcpy(data + length + name.size(), value.data(), value.size());
        std::memcpy(data + length + name.size() + value.size(), "\r\n", 2);
        length += needed;
    }
};

// The request body can hold a password: nothing of it stays on disk. The
// three files go, whatever became of them, on every way out once named.
struct WorkFiles {
    WorkFile content;
    WorkFile data;
    WorkFile output;
};

bool FormWorkFileName(FixedText<kMaxPath>& path, const char* prefix, int workerIndex, const char* extension)
{
    path.Assign(GetTempDirectory());
    path.Append(prefix);
    path.AppendNumber(workerIndex);
    return path.Append(extension);
}

// Names all three, or none: a cut name could be another file's.
bool NameWorkFiles(WorkFiles& files, int workerIndex)
{
    FixedText<kMaxPath> content;
    FixedText<kMaxPath> data;
    FixedText<kMaxPath> output;
    bool formed = FormWorkFileName(content, "W_CON", workerIndex, ".TXT") &&
                  FormWorkFileName(data, "W_DAT", workerIndex, ".INI") &&
                  FormWorkFileName(output, "W_OUT", workerIndex, "");
    if (!formed) return false;
    // Of the same capacity as the work files' own: each fits.
    static_cast<void>(files.content.Name(content));
    static_cast<void>(files.data.Name(data));
    static_cast<void>(files.output.Name(output));
    return true;
}

int WriteWorkFile(WorkFile& work, const char* data, std::size_t length)
{
    OwnedFile file;
    if (work.Create(file.Receive()) != 0) return -1;
    return WriteToFile(file.get(), data, length);
}

void BuildDataFile(DataFileText& text, const ConnectionContext& context, const RequestInfo& request,
                   std::string_view query, const char* localPath, const WorkFiles& files)
{
    FixedText<16> port;
    port.AppendNumber(GetPortNumber());
    FixedText<16> address;
    FormatIpv4Address(context.clientAddress, address.buffer());
    address.Sync();
    FixedText<24> offset;
    offset.AppendNumber(-60LL * StandardTimeBiasMinutes());

    text.AddLine("[CGI]");
    text.AddLine("Request Protocol=", request.protocol);
    text.AddLine("Request Method=", request.method);
    text.AddLine("Executable Path=", localPath);
    if (!query.empty()) text.AddLine("Query String=", query);
    if (!request.referer.empty()) text.AddLine("Referer=", request.referer);
    text.AddLine("User Agent=", request.userAgent);
    if (!request.contentType.empty()) text.AddLine("Content Type=", request.contentType);
    text.AddLine("Content Length=", request.contentLengthText.empty() ? "0" : request.contentLengthText.view());
    text.AddLine("Content File=", files.content.path());
    text.AddLine("Server Software=Kelvo");
    text.AddLine("Server Name=", GetHostName());
    text.AddLine("Server Port=", port);
    text.AddLine("CGI Version=CGI/1.3 WIN");
    text.AddLine("Remote Address=", address);
    text.AddLine("[System]");
    text.AddLine("Output File=", files.output.path());
    text.AddLine("Content File=", files.content.path());
    text.AddLine("GMT Offset=", offset);
    text.AddLine("Debug Mode=No");
}

// True when the program ended within the wait; the script is not reaped.
bool WaitForScript(const ProcessHandle& process)
{
    std::uint64_t start = TickCountMs();
    for (;;) {
        std::uint64_t passed = TickCountMs() - start;
        std::uint64_t limit = static_cast<std::uint64_t>(WinCgiWaitMs());
        if (passed >= limit) return HasProcessEnded(process) == 1;
        int slice = static_cast<int>(std::min<std::uint64_t>(limit - passed, static_cast<std::uint64_t>(ScriptPollPauseMs())));
        ProcessWait wait = WaitForProcessOutput(process, kInvalidFile, slice);
        if (wait == kProcessEnded) return true;
        if (wait == kProcessWaitFailed) SleepMs(static_cast<unsigned>(slice));
    }
}

AnswerEnd AnswerInternalError(const char* diagnostic, ConnectionContext& context, const RequestInfo& request)
{
    LogError(diagnostic);
    return SendErrorResponse(kStatusWinCgiError, context, request);
}

}  // namespace

int WinCgiWaitMs() { return waitMs.load(); }
void SetWinCgiWaitMs(int milliseconds) { waitMs.store(milliseconds); }

namespace {

// A WinCGI request from its body's first bytes to its answer.
class WinCgiScript : public ScriptBody {
public:
    WinCgiScript(const ConnectionContext& context, std::string_view query, const char* localPath, OwnedFile& script)
        : number_(context.workerIndex)
    {
        query_.Assign(query);
        localPath_.Assign(localPath);
        // What runs is the file checked, however long its body takes.
        *script_.Receive() = script.Release();
    }

    // Names the three files and writes the content file: the body, the
    // part not held in memory written as it arrives.
    BodyWriteResult Begin(ConnectionContext& context, RequestInfo& request)
    {
        // A cut name could be another file's: nothing is created or removed.
        if (!NameWorkFiles(files_, number_.value())) return kBodyFileFailed;
        if (files_.content.Create(file_.Receive()) != 0) return kBodyFileFailed;
        return WriteRequestBody(context, request, file_.get());
    }

    AnswerEnd Finish(ConnectionContext& context, RequestInfo& request, BodyWriteResult body) override;

private:
    // The number goes back once the files are gone: members end in reverse order.
    WorkNumber number_;
    WorkFiles files_;
    decltype(RequestInfo::uri) query_;
    FixedText<kMaxPath> localPath_;
    OwnedFile script_;
};

AnswerEnd WinCgiScript::Finish(ConnectionContext& context, RequestInfo& request, BodyWriteResult body)
{
    file_.Close();
    if (body == kBodyClientFailed) {
        // A client gone before its body ended gets no answer, as while its
        // request was read.
        return kConnectionEnds;
    }
    if (body != kBodyWritten) return AnswerInternalError("Failure to create WinCGI Content file", context, request);
    DataFileText text{context.buffer, static_cast<std::size_t>(context.bufferSize)};
    BuildDataFile(text, context, request, query_, localPath_.c_str(), files_);
    if (WriteWorkFile(files_.data, text.data, text.length) != 0)
        return AnswerInternalError("Failure to create WinCGI Data file", context, request);
    if (WriteWorkFile(files_.output, nullptr, 0) != 0)
        return AnswerInternalError("Failure to create WinCGI Output file", context, request);

    // The server's own environment and working directory; no standard handles.
    SpawnOptions options;
    ProcessHandle process;
    // The program itself: no interpreter is looked up for it.
    if (StartScript(localPath_.c_str(), script_.get(), files_.data.path(), kRunScriptItself, options, &process) != 0)
        return AnswerInternalError("Failure to create WinCGI Process", context, request);
    if (!WaitForScript(process)) {
        static_cast<void>(StopProcessTree(process));  // one that has just ended needs no stopping
        FinishScript(&process);
        LogError("WinCGI script timed out");
        return SendErrorResponse(kStatusWinCgiTimedOut, context, request);
    }
    FinishScript(&process);

    OwnedFile output;
    if (files_.output.OpenForReading(output.Receive()) != 0) {
        // A program that removed its output file has nothing to say.
        FileAttributes outputAttributes{};
        if (GetPathAttributes(files_.output.c_str(), &outputAttributes) == 0)
            return AnswerInternalError("Failure to open WinCGI Output file", context, request);
    } else {
        // The connection ends after the output whatever the send did: a
        // failed send only cuts it short.
        static_cast<void>(SendAnswerFileToEnd(context, output));
    }
    return kConnectionEnds;  // the output file was the whole answer
}

}  // namespace

AnswerEnd RunWinCgiScript(ConnectionContext& context, RequestInfo& request, std::string_view /*path*/,
                          std::string_view query, const char* localPath, OwnedFile& checked)
{
    AnswerEnd refused = kConnectionEnds;
    if (!FindScript(localPath, checked.get(), context, request, &refused)) return refused;
    auto script = std::make_unique<WinCgiScript>(context, query, localPath, checked);
    BodyWriteResult written = script->Begin(context, request);
    return FinishOrAwaitBody(context, request, std::move(script), written);
}

AnswerEnd RunIsapiScript(ConnectionContext& context, RequestInfo& request, std::string_view /*path*/,
                         std::string_view /*query*/, const char* /*localPath*/, OwnedFile& /*script*/)
{
    return SendErrorResponse(kStatusNotImplemented, context, request);
}

}  // namespace kelvo
