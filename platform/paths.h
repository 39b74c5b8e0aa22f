#pragma once
// What a local path says by its form alone, before any file is looked at.

namespace kelvo {

// True when path names its file from a root rather than from the working
// directory: "/..." here; a drive letter with a separator ("C:\..."), or a
// share ("\\server\share..."), on Windows.
bool IsAbsolutePath(const char* path);

}  // namespace kelvo
