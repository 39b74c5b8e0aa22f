#pragma once
// The file calls under the profiles, each system's own (profile_files.cpp
// of its backend), and the stamps they take of a file.
// The load and save built on them, and the names of the temporaries, are the
// same everywhere (store/profile.cpp).
#include <string>

#include "platform/file_stamp.h"

namespace kelvo {

// The profiles' name for the stamp of their files.
using ProfileFileStamp = FileStamp;

// The file's stamp now (exists = false when it is missing or no regular file).
[[nodiscard]] ProfileFileStamp StampProfileFile(const char* path);

// What a backend's StampProfileFile returns for a missing file.
inline ProfileFileStamp MissingProfileStamp()
{
    ProfileFileStamp stamp;
    stamp.known = true;
    return stamp;
}

// Reads the regular file at path whole, never through a link, and its stamp
// as read: 0, or -1.
[[nodiscard]] int ReadProfileFile(const char* path, std::string* content, ProfileFileStamp* stamp);

// WriteProfileTemporary's answer when the name is taken already.
inline constexpr int kProfileTemporaryTaken = 1;

// Makes temporary, a new file beside path that no one else has opened, with
// content, and gives it the rights of replaced where that exists and the
// system keeps rights; its stamp in *stamp. 0 when written;
// kProfileTemporaryTaken when temporary exists already; -1 on any other
// failure, with nothing left behind.
[[nodiscard]] int WriteProfileTemporary(const char* path, const std::string& temporary, const std::string& content,
                                        const ProfileFileStamp& replaced, ProfileFileStamp* stamp);

// Renames temporary over path: 0, or -1.
[[nodiscard]] int ReplaceProfileFile(const std::string& temporary, const char* path);

void RemoveProfileTemporary(const std::string& temporary);

}  // namespace kelvo
