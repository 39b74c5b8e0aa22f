#pragma once
// The registry tree's edits and its REGEDIT4 text form: the parser of hives
// and .reg files, and the writer of hives and exports. The tree itself is
// what the stores hand over (platform/registry_store.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"

namespace kelvo {

// Splits "A\\B\\C" into its key names; "" gives none. Fails on an empty name.
[[nodiscard]] int SplitRegistryPath(std::string_view path, std::vector<std::string>* names);
// True when name can be a key name (not empty, no "\", no line break).
[[nodiscard]] bool IsValidKeyName(std::string_view name);
// True when name can be a value name (no line break).
[[nodiscard]] bool IsValidValueName(std::string_view name);

[[nodiscard]] HiveKey* FindKeyByPath(HiveKey& root, const std::vector<std::string>& names);
// Removes the key at names (not the root) with everything below; -1 when missing.
[[nodiscard]] int RemoveKeyByPath(HiveKey& root, const std::vector<std::string>& names);
[[nodiscard]] HiveValue* FindValue(HiveKey& key, std::string_view name);
// Replaces the value's type and bytes, or adds it at the end.
void StoreValue(HiveKey& key, std::string_view name, std::uint32_t type, std::string_view data);
void RemoveValue(HiveKey& key, std::string_view name);

enum RegFileUse { kRegFileHive, kRegFileImport };

// Parses a REGEDIT4 or "Windows Registry Editor Version 5.00" file (UTF-16LE
// with BOM too) into its changes in file order. Deletions are only accepted
// in an import. On failure error is "<fileName>:<line>: <reason>".
[[nodiscard]] int ParseRegFile(std::string_view bytes, RegFileUse use, const std::string& fileName,
                 std::vector<RegChange>* changes, std::string* error);
// Applies parsed changes to a tree; with along, only those to the keys along
// that path (its parents, itself, its sub-keys) and their values.
void ApplyRegChanges(HiveKey& root, const std::vector<RegChange>& changes,
                     const std::vector<std::string>* along = nullptr);

// The data as a value line writes it after "=": "text", dword:0000001f or
// hex(T):6a,6b,00 (hex: for REG_BINARY).
[[nodiscard]] std::string FormatRegData(std::uint32_t type, std::string_view data);
// A whole value line without its line end: "name"=data, or @=data.
[[nodiscard]] std::string FormatRegValue(std::string_view name, std::uint32_t type, std::string_view data);
// REGEDIT4 text of key (full path keyPath below HKEY_LOCAL_MACHINE, "" for
// the root) and everything below it, CR LF line ends. The root's own line is
// written only when it holds values.
[[nodiscard]] std::string FormatRegFile(const HiveKey& key, std::string_view keyPath);

}  // namespace kelvo
