#include "platform/environment.h"

#include <csignal>
#include <cstdlib>

#include "platform/text.h"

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
    std::signal(SIGPIPE, SIG_IGN);
}

bool HasDisplay()
{
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

int ReadEnvironmentNumber(const char* name, long long* value)
{
    const char* text = std::getenv(name);
    if (text == nullptr) return -1;
    *value = LeadingNumber(text);
    return 0;
}

}  // namespace kelvo
