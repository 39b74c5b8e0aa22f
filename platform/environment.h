#pragma once
// The process and what it runs in: what every program sets up first, whether
// a desktop is there to show windows, and the numbers tests hand a running
// program through its environment.

namespace kelvo {

// Sets the process up as the system's programs need it; call first in main,
// before any thread starts. A peer that goes away while bytes are sent to it
// must not end the process (SIGPIPE is ignored).
void PrepareProcess();

// True when a desktop is there to show windows.
[[nodiscard]] bool HasDisplay();

// The number an environment variable begins with (blanks and a sign first,
// as LeadingNumber reads it): 0 and *value when the variable is set, -1 and
// *value untouched when it is not.
[[nodiscard]] int ReadEnvironmentNumber(const char* name, long long* value);

}  // namespace kelvo
