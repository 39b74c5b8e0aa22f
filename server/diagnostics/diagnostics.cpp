#include "server/diagnostics/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/text.h"

namespace kelvo {
namespace {

constexpr const char* kDiagnosticFileName = "ERROR.TXT";
constexpr const char* kLineEnd = "\r\n";

FixedText<kMaxPath> diagnosticPath{kDiagnosticFileName};
WindowHandle diagnosticWindow = nullptr;
std::atomic<bool> criticalRaised{false};
// One line at a time from the whole process: appends through handles of
// their own at the same moment can lose one another's bytes on some systems.
std::mutex diagnosticLock;
std::atomic<DiagnosticSink> diagnosticSink{nullptr};

// One write of the whole line, to a file opened for it alone, so the file
// may be moved, read or removed between lines; only one thread at a time
// holds it.
void WriteDiagnosticLine(std::string_view prefix, std::string_view text)
{
    std::string line;
    line.reserve(prefix.size() + text.size() + 2);
    line.append(prefix).append(text).append(kLineEnd);
    std::lock_guard<std::mutex> guard(diagnosticLock);
    // A diagnostic that cannot be written has nowhere else to go.
    static_cast<void>(AppendToFile(diagnosticPath.c_str(), line.data(), line.size()));
}

}  // namespace

void InitDiagnostics(WindowHandle mainWindow)
{
    diagnosticWindow = mainWindow;
    char directory[kMaxPath];
    // A working directory too long for the path leaves the file relative to it.
    if (GetCurrentDirectoryPath(directory, sizeof directory) != 0) {
        diagnosticPath.Assign(kDiagnosticFileName);
        return;
    }
    FixedText<kMaxPath> path{directory};
    if (path.back() != kPathSeparator) path.Append(kPathSeparator);
    if (path.Append(kDiagnosticFileName))
        diagnosticPath = path;
    else
        diagnosticPath.Assign(kDiagnosticFileName);
}

void SetDiagnosticFilePath(const char* path)
{
    diagnosticPath.Assign(path);
}

const char* GetDiagnosticFilePath()
{
    return diagnosticPath.c_str();
}

void LogError(std::string_view text)
{
    if (DiagnosticSink sink = diagnosticSink.load()) {
        sink(kDiagnosticError, text);
        return;
    }
    WriteDiagnosticLine("Error: ", text);
}

void CriticalError(std::string_view text)
{
    CriticalError(text, {});
}

void CriticalError(std::string_view text, std::string_view cause)
{
    if (DiagnosticSink sink = diagnosticSink.load()) {
        sink(kDiagnosticCritical, text);
        if (!cause.empty()) sink(kDiagnosticError, cause);
        criticalRaised = true;
        return;
    }
    WriteDiagnosticLine("Critical Error: ", text);
    if (!cause.empty()) WriteDiagnosticLine("Error: ", cause);
    std::string message = "Critical Error: ";
    message.append(text).append("\nKelvo will be shut down.");
    ShowMessageBox("Kelvo! Server Critical Error", message.c_str());
    if (!cause.empty()) {
        // The box may be a window that is gone once dismissed: the cause
        // stays on standard error for whoever started the server.
        std::string line = "Error: ";
        line.append(cause).append("\n");
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    MessageQueue::Main().Post({diagnosticWindow, kMessageDestroy, 0, 0});
    criticalRaised = true;
}

bool CriticalErrorRaised()
{
    return criticalRaised;
}

void WriteShutdownMark()
{
    if (diagnosticSink.load() != nullptr) return;
    WriteDiagnosticLine("-", "");
}

void DivertDiagnostics(DiagnosticSink sink)
{
    diagnosticSink = sink;
}

}  // namespace kelvo
