#pragma once
// Profile files: "[Section]" lines, each followed by "key=value" lines, CR LF
// line ends. Section and key names are found ignoring ASCII letter case; a
// section line's name runs to the last "]" of the line, a line's key is the
// text before its first "=", blanks around either dropped.
// Safe to call from any thread; calls on one path are serialised.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/profile_files.h"

namespace kelvo {

// Copies the value of section/key into out, cut to capacity - 1 characters,
// or defaultValue (cut likewise) when the file, the section or the key is
// missing. Returns 0 when the key was found, -1 when the default was given.
[[nodiscard]] int ReadProfileValue(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                      std::size_t capacity);

// Replaces the value of section/key, or adds the key at the end of its
// section, adding the section at the end of the file and creating the file
// (0644 less the umask) as needed. The file is replaced whole and atomically:
// written beside it, then renamed over it. -1 when it cannot be written, when
// a name or the value holds a line break or is null, or when the key would
// read back as a section line (it begins with "[").
[[nodiscard]] int WriteProfileValue(const char* path, const char* section, const char* key, const char* value);

// A profile file's lines in memory, in the file's order, with every section
// and key found by hash: an update costs the same in a file of ten keys and
// in one of twenty thousand. Reads and writes behave as the two functions
// above do on the file. Not locked: its owner serialises the calls.
class ProfileTable {
public:
    ProfileTable();
    ~ProfileTable();
    ProfileTable(ProfileTable&&) noexcept;
    ProfileTable& operator=(ProfileTable&&) noexcept;

    void Parse(std::string_view content);
    // The file's bytes, every line ended by CR LF.
    void AppendText(std::string& out) const;
    [[nodiscard]] int Read(const char* section, const char* key, const char* defaultValue, char* out, std::size_t capacity) const;
    [[nodiscard]] int Write(const char* section, const char* key, const char* value);

    // A key found once and then updated in place, for a caller that updates
    // the same keys often. An entry stays valid until Parse or a move.
    using Entry = std::uint64_t;
    // 0 and the key's entry, or -1 when the key is missing.
    [[nodiscard]] int Find(const char* section, const char* key, Entry* entry) const;
    // Write that also gives the entry of the key written; -1 too when the
    // key cannot be found again (it holds "=").
    [[nodiscard]] int Write(const char* section, const char* key, const char* value, Entry* entry);
    [[nodiscard]] std::string_view ValueOf(Entry entry) const;
    // -1 when the value holds a line break.
    [[nodiscard]] int SetValue(Entry entry, std::string_view value);

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

// Reads the file into table (empty when the file is missing or unreadable)
// and its stamp as read; -1 when it exists but could not be read.
[[nodiscard]] int LoadProfileFile(const char* path, ProfileTable* table, ProfileFileStamp* stamp);
// Replaces the file by content atomically: a temporary beside it
// (path + "." + six letters or digits), then a rename. A replaced file keeps
// its rights, a new one is 0644 less the umask. On success stamp is the new
// file's; on failure the old file is untouched and nothing is left beside it.
// With expected, a file no longer in that state just before the rename (someone
// else changed it meanwhile) is left as it is, and the save fails.
[[nodiscard]] int SaveProfileFile(const char* path, const std::string& content, ProfileFileStamp* stamp,
                    const ProfileFileStamp* expected = nullptr);
// True for the name of a temporary SaveProfileFile makes for fileName.
[[nodiscard]] bool IsProfileTemporaryName(std::string_view name, std::string_view fileName);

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

    [[nodiscard]] int Read(const char* section, const char* key, const char* defaultValue, char* out, std::size_t capacity);
    [[nodiscard]] int Write(const char* section, const char* key, const char* value);
    // Writes the file when anything was written: 0, or -1 when it could not be.
    [[nodiscard]] int Commit();

private:
    const char* path_;
    ProfileFile* file_;
    bool changed_ = false;
};

}  // namespace kelvo
