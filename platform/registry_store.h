#pragma once
// Where the registry's keys live, below the registry functions
// (store/registry.cpp): the system's registry on Windows
// (platform/win32/registry_store.cpp), the hive file elsewhere
// (store/hive_store.cpp, over platform/hive_file.h). The registry functions
// check arguments, keep a transaction's changes and lay them over what the
// store reads; a store only reads keys and applies changes. Every store
// function is called with the registry's lock held and reports a failure
// through FailRegistry (registry_failure.h).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_failure.h"
#include "platform/text.h"

namespace kelvo {

// The keys as a store hands them over: a tree in memory.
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

// One change to the keys, as a .reg file or a registry call makes it.
struct RegChange {
    enum Kind { kOpenKey, kDeleteKey, kSetValue, kDeleteValue };
    Kind kind;
    std::vector<std::string> keyPath;  // for kOpenKey and kDeleteKey
    std::string name;                  // for values; applies to the last opened key
    std::uint32_t type;
    std::string data;
};

// Names with their ASCII letters upper-cased: the identity of a name.
[[nodiscard]] inline std::string FoldRegistryName(std::string_view name)
{
    std::string folded(name);
    for (char& c : folded) c = ToUpperAscii(c);
    return folded;
}

[[nodiscard]] inline HiveKey* FindSubKey(HiveKey& key, std::string_view name)
{
    auto found = key.subKeys.find(FoldRegistryName(name));
    return found == key.subKeys.end() ? nullptr : found->second.get();
}

// Finds or creates every key along names.
inline HiveKey& CreateKeyByPath(HiveKey& root, const std::vector<std::string>& names)
{
    HiveKey* key = &root;
    for (const std::string& name : names) {
        std::unique_ptr<HiveKey>& slot = key->subKeys[FoldRegistryName(name)];
        if (!slot) {
            slot = std::make_unique<HiveKey>();
            slot->name = name;
        }
        key = slot.get();
    }
    return *key;
}

// What a read copies of a key besides the key itself.
enum RegistryReadScope {
    kReadKey,          // nothing: whether it exists
    kReadKeyToWrite,   // nothing, but fails where this process may not write it
    kReadOneValue,     // the value of that name, when there is one
    kReadValueNames,   // every value in enumeration order (data optional)
    kReadSubKeyNames,  // every sub-key, empty
    kReadTree,         // every value and everything below it
};

// Copies into view the key at path, below the keys along it, with what scope
// asks for; a missing key leaves view without it. Along the path and in the
// tree read by kReadTree, keys carry their names as stored.
[[nodiscard]] int ReadStoredKey(const std::vector<std::string>& path, RegistryReadScope scope,
                                const std::string& valueName, HiveKey* view);
// Applies the changes as one change, outside a transaction; fails with
// "key not found" and changes nothing when required names no key.
[[nodiscard]] int ApplyStoredChanges(const std::vector<std::string>* required, const std::vector<RegChange>& changes);

// Holds other writers off until the transaction ends.
[[nodiscard]] int BeginStoredTransaction();
// Applies the transaction's changes (none is no write) and ends it.
[[nodiscard]] int CommitStoredTransaction(const std::vector<RegChange>& changes);
void AbortStoredTransaction();

// The bytes of a .reg file to import.
[[nodiscard]] int ReadRegistryFile(const char* path, std::string* bytes);

[[nodiscard]] std::string StoredHivePath();
// The key at path (names joined by "\\") as RegistryKeyLocation gives it.
[[nodiscard]] std::string StoredKeyLocation(const std::string& path);
// Called outside any transaction.
void SetStoredHivePath(const char* path);

}  // namespace kelvo
