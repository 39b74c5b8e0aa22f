/*
 * Forwards trace lines to one shared sink, dropping them while none is set.
 */
#include "control_panel/panel/trace.h"

namespace kelvo::panel {

namespace {
TraceSink traceSink = nullptr;
}

void SetTraceSink(TraceSink sink) { traceSink = sink; }

void Trace(const char* line)
{
    if (traceSink != nullptr) traceSink(line);
}

}  // namespace kelvo::panel
