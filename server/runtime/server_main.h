#pragma once
#include "platform/message_loop.h"

namespace kelvo {

inline constexpr const char* kWindowClassName = "HTTPDStatus";
inline constexpr const char* kWindowTitle = "Kelvo!";
// Names milliseconds to use for the 180-second socket waits and idle limit
// (a test seam).
inline constexpr const char* kSocketWaitVariable = "KELVO_SOCKET_WAIT_MS";

// The process entry: 0 after an orderly shutdown, 1 when a critical error
// caused it.
int WinMain();
void StartServer(WindowHandle window);
// The critical error of a configured port that no socket can listen on.
void ReportRefusedPort(int port);
void EndServer();
std::intptr_t StatusWindowProc(WindowHandle window, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

}  // namespace kelvo
