#pragma once
// ERROR.TXT in the start-up working directory: "Error: " lines for what the
// server survives, "Critical Error: " lines for what it cannot, "-" per
// shutdown. CR LF line ends.
#include <string_view>

#include "platform/message_loop.h"

namespace kelvo {

// Fixes the file's path from the working directory and remembers the main
// window, the target of the shutdown request.
void InitDiagnostics(WindowHandle mainWindow);
// Points the diagnostics at another file (tests).
void SetDiagnosticFilePath(const char* path);
const char* GetDiagnosticFilePath();

void LogError(std::string_view text);
// Main thread only: the line, the operator's message box, kMessageDestroy posted
// to the main window, the flag.
void CriticalError(std::string_view text);
// CriticalError followed by the line that says why, "Error: " + cause, in the
// file and on standard error after the box.
void CriticalError(std::string_view text, std::string_view cause);
bool CriticalErrorRaised();
void WriteShutdownMark();

enum DiagnosticKind { kDiagnosticError, kDiagnosticCritical };
using DiagnosticSink = void (*)(DiagnosticKind kind, std::string_view text);
// While a sink is set, every report goes to it alone, the cause of a critical
// error as an error after it: nothing is written, shown or posted, and the
// critical flag is still set (a check of the configuration). Null ends it.
void DivertDiagnostics(DiagnosticSink sink);

}  // namespace kelvo
