#pragma once
// The configuration the control panel writes when it opens on an empty
// registry, written without a window (kelvoreg init), with one public
// mapping when asked.
#include <string>

namespace kelvo::panel {

struct PublicMapping {
    std::string remote;  // a URL path, kept as the Paths page keeps one ("/" at either end)
    std::string local;   // an existing directory, by its absolute path
};

// Writes the panel's defaults, then the mapping (no listings, no scripts,
// anyone from anywhere) as the panel saves one. Fails, saying why in *error,
// when the registry cannot be read or written, already holds a
// configuration, or the panel would refuse the mapping; nothing is written
// then, unless the mapping's own write failed after the defaults'. Takes the
// trace sink for the call and leaves none (a tool's, not the window's).
int WriteFirstConfiguration(const PublicMapping* mapping, std::string* error);

}  // namespace kelvo::panel
