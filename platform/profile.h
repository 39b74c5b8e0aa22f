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
// beside it, then renamed over it. -1 when it cannot be written, when a name
// or the value holds a line break or is null, or when the key could not be
// found again: a key beginning with "[" (its line would read as a section
// line) or a section name holding "]".
int WriteProfileString(const char* path, const char* section, const char* key, const char* value);

struct ProfileFile;

// Several reads and writes of one file as one change: the file is locked and
// brought up to date once, the keys are read and written in memory exactly as
// the two functions above would, and Commit replaces the file once.
class ProfileTransaction {
public:
    explicit ProfileTransaction(const char* path);
    ~ProfileTransaction();
    ProfileTransaction(const ProfileTransaction&) = delete;
    ProfileTransaction& operator=(const ProfileTransaction&) = delete;

    int Read(const char* section, const char* key, const char* defaultValue, char* out, std::size_t capacity);
    int Write(const char* section, const char* key, const char* value);
    // Writes the file when anything was written: 0, or -1 when it could not be.
    int Commit();

private:
    const char* path_;
    ProfileFile* file_;
    bool changed_ = false;
};

}  // namespace kelvo
