#pragma once
// Profile files: "[Section]" lines, each followed by "key=value" lines, CR LF
// line ends. Section and key names are found ignoring ASCII letter case; a
// line's key is the text before its first "=", blanks around it dropped.
// Safe to call from any thread; calls on one path are serialised.
#include <cstddef>

namespace kelvo {

// Copies the value of section/key into out, cut to capacity - 1 characters,
// or defaultValue (cut likewise) when the file, the section or the key is
// missing. Returns 0 when the key was found, -1 when the default was given.
int ReadProfileString(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                      std::size_t capacity);

// Replaces the value of section/key, or adds the key at the end of its
// section, adding the section at the end of the file and creating the file
// (owner-only) as needed. The file is replaced whole and atomically: written
// beside it, then renamed over it. -1 when it cannot be written, or when a
// name or the value holds a line break or is null.
int WriteProfileString(const char* path, const char* section, const char* key, const char* value);

}  // namespace kelvo
