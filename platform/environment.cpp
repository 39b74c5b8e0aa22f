// What the environment's variables say, the same on every system.
#include "platform/environment.h"

#include <cstdlib>

#include "platform/text.h"

namespace kelvo {

int ReadEnvironmentNumber(const char* name, long long* value)
{
    const char* text = std::getenv(name);
    if (text == nullptr) return -1;
    *value = LeadingNumber(text);
    return 0;
}

}  // namespace kelvo
