#pragma once
// The debug trace: developer output the user never sees. Lines go to the sink
// set here, or nowhere.

namespace kelvo::panel {

using TraceSink = void (*)(const char* line);

void SetTraceSink(TraceSink sink);
void Trace(const char* line);

}  // namespace kelvo::panel
