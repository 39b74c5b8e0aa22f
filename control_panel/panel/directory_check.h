#pragma once
// The check every directory box makes when it is left.
#include <string>

namespace kelvo::panel {

// Gives text its trailing separator (a root, "/" or "C:\", keeps its own)
// and tells whether the directory it names exists: an absolute path naming an
// existing directory exactly as typed, within capacity characters. 0 when it
// exists.
int NormaliseAndCheckDirectory(std::string& text, std::size_t capacity);

}  // namespace kelvo::panel
