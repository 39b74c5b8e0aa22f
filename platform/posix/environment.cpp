/*
 * Readies the process's signals and looks for a display in the environment.
 */
#include "platform/environment.h"

#include <csignal>
#include <cstdlib>

namespace kelvo {
namespace {

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

void PrepareProcess()
{
    // A write to a closed pipe or socket now fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool HasDisplay()
{
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

}  // namespace kelvo
