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
bool CriticalErrorRaised();
void WriteShutdownMark();

}  // namespace kelvo
