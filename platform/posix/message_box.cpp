/*
 * Prints the title, then the text, to stderr and returns without waiting.
 */
#include "platform/message_box.h"

#include <cstdio>

namespace kelvo {

void ShowMessageBox(const char* title, const char* text)
{
    std::fprintf(stderr, "%s\n%s\n", title, text);
    std::fflush(stderr);
}

}  // namespace kelvo
