#pragma once
// HKEY_LOCAL_MACHINE kept in one REGEDIT4 text file, the hive: at
// $KELVO_REGISTRY, else /etc/kelvo/hklm.reg. Both programs and kelvoreg share
// it. Every operation returns 0 on success and -1 on failure; the reason of
// the last failure on this thread is LastRegistryError().
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/owners.h"
#include "store/registry_types.h"

namespace kelvo {

struct RegistryKeyRecord;
using RegistryKey = RegistryKeyRecord*;

enum RegistryAccess { kRegistryRead = 0, kRegistryReadWrite = 1 };

// The predefined root; never closed.
[[nodiscard]] RegistryKey LocalMachineKey();

// Opens an existing key below parent ("A\\B\\C"; "" opens parent again).
[[nodiscard]] int OpenRegistryKey(RegistryKey parent, const char* path, RegistryAccess access, RegistryKey* key);
// Opens the key, creating it and any missing parents.
[[nodiscard]] int CreateRegistryKey(RegistryKey parent, const char* path, RegistryKey* key);
// Names the sub-key at index in enumeration order (ascending by name with
// ASCII letters upper-cased, compared byte by byte). Fails past the last one
// or when the name and its NUL do not fit capacity.
[[nodiscard]] int EnumRegistryKey(RegistryKey key, std::uint32_t index, char* name, std::size_t capacity);
// Copies a value's bytes; fails when missing or when they do not fit
// capacity. size and type may be null. With data null only size and type
// are given.
[[nodiscard]] int QueryRegistryValue(RegistryKey key, const char* name, void* data, std::size_t capacity,
                       std::size_t* size, std::uint32_t* type);
// Names the value at index in first-set order ("" is the default value).
[[nodiscard]] int EnumRegistryValue(RegistryKey key, std::uint32_t index, std::string* name);
// Stores a REG_SZ: the text's bytes and one NUL.
[[nodiscard]] int SetRegistryText(RegistryKey key, const char* name, const char* text);
// Stores a value of any type with exactly these bytes.
[[nodiscard]] int SetRegistryValue(RegistryKey key, const char* name, std::uint32_t type, const void* data,
                     std::size_t size);
// Removes the key below parent with all its sub-keys; fails when missing.
[[nodiscard]] int DeleteRegistryKey(RegistryKey parent, const char* path);
[[nodiscard]] int CloseRegistryKey(RegistryKey key);

// A batch of changes applied in memory and written once, atomically. While a
// transaction is open on this process, changes stay in memory and other
// writers wait on the hive's lock. Where the store refused a key to write
// inside it (a failed create, or open for writing), the commit writes
// nothing and fails with that reason.
[[nodiscard]] int BeginRegistryTransaction();
[[nodiscard]] int CommitRegistryTransaction();
void AbortRegistryTransaction();

// Applies a .reg file (REGEDIT4 or "Windows Registry Editor Version 5.00",
// UTF-16LE with BOM too, with deletions) as one change.
[[nodiscard]] int ImportRegistryFile(const char* path);
// REGEDIT4 text of the key given by its full path below HKEY_LOCAL_MACHINE
// (with sub-keys), or of the whole hive when keyPath is empty.
[[nodiscard]] int ExportRegistry(const char* keyPath, std::string* text);

// A value as a REGEDIT4 line writes it, without the line end: "name"=data
// (@=data for the default value).
[[nodiscard]] std::string FormatRegistryValue(const char* name, std::uint32_t type, const void* data, std::size_t size);
// Only the data part: "text", dword:0000001f or hex(T):6a,6b,00.
[[nodiscard]] std::string FormatRegistryData(std::uint32_t type, const void* data, std::size_t size);

[[nodiscard]] const char* LastRegistryError();
// The hive file in use.
[[nodiscard]] std::string RegistryHivePath();
// Where the key at keyPath (below HKEY_LOCAL_MACHINE) is, as an administrator
// looks for it: the hive file and the key as its line there reads on Linux
// ("/etc/kelvo/hklm.reg: [HKEY_LOCAL_MACHINE\\Software]"), the key's full
// name on Windows.
[[nodiscard]] std::string RegistryKeyLocation(const char* keyPath);
// Points the store at another hive (tests); drops what was cached.
void SetRegistryHivePath(const char* path);

struct RegistryKeyCloser {
    static RegistryKey Empty() { return nullptr; }
    // A key closed on a failure path has already been reported by its user.
    static void Close(RegistryKey key) { static_cast<void>(CloseRegistryKey(key)); }
};
using OwnedRegistryKey = Owned<RegistryKey, RegistryKeyCloser>;

}  // namespace kelvo
