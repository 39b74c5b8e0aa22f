#pragma once
// A registry of the test's own behind store/registry.h, empty at first and
// removed at the end: on POSIX a hive file in a temporary folder, on Windows
// a private tree below HKEY_CURRENT_USER standing in for HKEY_LOCAL_MACHINE.
// Portable (tests/support/private_registry.cpp); the backends are in
// tests/support/posix/ and tests/support/win32/.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvo::test {

class PrivateRegistry {
public:
    // POSIX keeps its hive files in folder. The store is pointed at a fresh
    // registry, "hklm".
    explicit PrivateRegistry(const TempDir& folder);
    // Points the store back at its default and removes every registry made.
    ~PrivateRegistry();
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;

    // Points the store at a new, empty registry: one of its own per name
    // (on POSIX the hive file name.reg).
    void UseFresh(const std::string& name);
    // What the store holds, as REGEDIT4 text: on POSIX the hive file's bytes,
    // on Windows the export of the whole tree.
    std::string Contents() const;
    // Differs after any write to the store: on POSIX the hive file's identity
    // (a commit writes a new file in its place), on Windows the newest
    // last-write time of its keys.
    std::uint64_t WriteStamp() const;
    // Until AllowWrites, every commit to the store fails: on POSIX a folder
    // stands where the new hive file would be written, on Windows the keys
    // refuse new values and sub-keys.
    void BlockWrites();
    void AllowWrites();

    // REGEDIT4 text as a test compares it with the store's: unchanged where
    // the store keeps each key's values in the order they were first set
    // (POSIX); elsewhere with each key's values sorted, as the registry keeps
    // an order of its own (Wine's sorts them by name).
    static std::string Comparable(const std::string& regText);

private:
    // Whether exports list each key's values in the order they were first set.
    static bool KeepsValueOrder();

    std::string folder_;
    std::string current_;  // the hive file, or the key below HKEY_CURRENT_USER
    std::vector<std::string> made_;
};

}  // namespace kelvo::test
