#pragma once
// Where the registry's keys live, below the portable registry functions
// (registry.cpp): the hive file on Linux, the system's registry on Windows.
// The portable part checks arguments, keeps a transaction's changes and lays
// them over what the store reads; a store only reads keys and applies
// changes. Every function here is called with the registry's lock held and
// reports a failure through FailRegistry.
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive_format.h"

namespace kelvo {

// What a read copies of a key besides the key itself.
enum RegistryReadScope {
    kReadKey,          // nothing: whether it exists
    kReadKeyToWrite,   // nothing, but fails where this process may not write it
    kReadOneValue,     // the value of that name, when there is one
    kReadValueNames,   // every value in enumeration order (data optional)
    kReadSubKeyNames,  // every sub-key, empty
    kReadTree,         // every value and everything below it
};

// Sets LastRegistryError to reason; returns -1.
int FailRegistry(std::string reason);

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
