#pragma once
// kelvo's command line: without arguments it serves; --help and --version
// print and end; --check loads the configuration as the start-up does and
// says what is wrong, without binding or serving; anything else is refused.

namespace kelvo {

enum ServerCommand { kCommandServe, kCommandHelp, kCommandVersion, kCommandCheck, kCommandRefused };

inline constexpr int kExitUsage = 2;

ServerCommand ReadServerCommand(int argc, char** argv);
// Runs any command but kCommandServe and returns the exit status: 0 for help
// and version, 0 or 1 for the check, kExitUsage with the usage on standard
// error for a refused command line.
int RunServerCommand(ServerCommand command);
// The check alone: every problem on standard error, 0 only when the server
// would start and serve.
int CheckConfiguration();

}  // namespace kelvo
