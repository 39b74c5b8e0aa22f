#pragma once
// The registry tree in memory and its REGEDIT4 text form: the parser of hives
// and .reg files, and the writer of hives and exports.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct HiveValue {
    std::string name;  // "" is the key's default value
    std::uint32_t type;
    std::string data;  // exact bytes
};

struct HiveKey {
    std::string name;               // as created
    std::vector<HiveValue> values;  // in first-set order
    // By upper-cased name: the map's byte order is the enumeration order.
    std::map<std::string, std::unique_ptr<HiveKey>> subKeys;
};

// Names with their ASCII letters upper-cased: the identity of a name.
[[nodiscard]] std::string FoldRegistryName(std::string_view name);

// Splits "A\\B\\C" into its key names; "" gives none. Fails on an empty name.
[[nodiscard]] int SplitRegistryPath(std::string_view path, std::vector<std::string>* names);
// True when name can be a key name (not empty, no "\", no line break).
[[nodiscard]] bool IsValidKeyName(std::string_view name);
// True when name can be a value name (no line break).
[[nodiscard]] bool IsValidValueName(std::string_view name);

[[nodiscard]] HiveKey* FindSubKey(HiveKey& key, std::string_view name);
[[nodiscard]] HiveKey* FindKeyByPath(HiveKey& root, const std::vector<std::string>& names);
// Finds or creates every key along names.
HiveKey& CreateKeyByPath(HiveKey& root, const std::vector<std::string>& names);
// Removes the key at names (not the root) with everything below; -1 when missing.
[[nodiscard]] int RemoveKeyByPath(HiveKey& root, const std::vector<std::string>& names);
[[nodiscard]] HiveValue* FindValue(HiveKey& key, std::string_view name);
// Replaces the value's type and bytes, or adds it at the end.
void StoreValue(HiveKey& key, std::string_view name, std::uint32_t type, std::string_view data);
void RemoveValue(HiveKey& key, std::string_view name);

// One change read from a .reg file.
struct RegChange {
    enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue };
    Kind kind;
    std::vector<std::string> keyPath;  // for kOpenKey and kDeleteKey
    std::string name;                  // for values; applies to the last opened key
    std::uint32_t type;
    std::string data;
};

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
