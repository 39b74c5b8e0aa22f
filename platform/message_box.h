#pragma once

namespace kelvo {

// The server has no display: a message box is written to standard error as
// its title, a blank line and its text; nothing waits for a click.
void ShowMessageBox(const char* title, const char* text);

}  // namespace kelvo
