// HKEY_LOCAL_MACHINE itself, through the ANSI registry functions. A
// transaction's changes are applied in one pass at its commit: there is no
// transacted registry to lean on everywhere this runs.
#include "platform/registry_store.h"

#include "platform/files.h"
#include "platform/text.h"

#include <cstdlib>
#include <vector>

#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

constexpr const char* kRootVariable = "KELVO_REGISTRY";
constexpr const char* kLocalMachineName = "HKEY_LOCAL_MACHINE";
constexpr const char* kCurrentUserName = "HKEY_CURRENT_USER";
// Longest key name the registry allows, NUL included.
constexpr DWORD kMaxKeyName = 256;
// Longest value name, NUL included.
constexpr DWORD kMaxValueName = 16384;

// Where the store is rooted: HKEY_LOCAL_MACHINE, or for tests a key below
// HKEY_CURRENT_USER that stands in for it.
struct Store {
    // Set by ChooseRoot or SetStoredHivePath and not cleared again; once it is true the
    // environment is no longer read.
    bool chosen = false;
    std::string testRoot;  // empty: HKEY_LOCAL_MACHINE
};

Store& TheStore()
{
    static Store store;
    return store;
}

int FailWith(LSTATUS status, const char* notFound)
{
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
        return FailRegistry(notFound);
    case ERROR_MORE_DATA:
        return FailRegistry("data does not fit the buffer");
    case ERROR_ACCESS_DENIED:
        return FailRegistry("access denied");
    case ERROR_NO_MORE_ITEMS:
        return FailRegistry("no more items at that index");
    default:
        return FailRegistry("registry error " + std::to_string(static_cast<long>(status)));
    }
}

void ChooseRoot(Store& store)
{
    if (store.chosen) return;
    const char* variable = std::getenv(kRootVariable);
    store.testRoot = variable != nullptr ? variable : "";
    store.chosen = true;
}

// The names of the real key a path below the root names, below the
// predefined key it lies under: the test root's names come first.
HKEY PredefinedRoot(Store& store, const std::vector<std::string>& names, std::vector<std::string>* realNames)
{
    ChooseRoot(store);
    realNames->clear();
    if (store.testRoot.empty()) {
        *realNames = names;
        return HKEY_LOCAL_MACHINE;
    }
    std::string_view rest = store.testRoot;
    while (!rest.empty()) {
        std::size_t separator = rest.find('\\');
        if (separator != 0) realNames->emplace_back(rest.substr(0, separator));
        rest.remove_prefix(separator == std::string_view::npos ? rest.size() : separator + 1);
    }
    realNames->insert(realNames->end(), names.begin(), names.end());
    return HKEY_CURRENT_USER;
}

bool IsPredefined(HKEY key)
{
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER;
}

void CloseReal(HKEY key)
{
    // Predefined handles are left open; null is accepted so that a caller can close after a failed
    // open or create.
    if (key != nullptr && !IsPredefined(key)) RegCloseKey(key);
}

// Opens, or with create makes, the key name by name, each below the one
// before: a key's name may hold 255 characters, but a path of names given in
// one call is refused past 260 on some systems. The keys on the way are
// opened for nothing but the next step, as a whole path would pass them.
LSTATUS WalkReal(Store& store, const std::vector<std::string>& names, REGSAM access, bool create, HKEY* key)
{
    std::vector<std::string> realNames;
    HKEY current = PredefinedRoot(store, names, &realNames);
    for (std::size_t i = 0; i < realNames.size(); ++i) {
        const REGSAM rights = i + 1 == realNames.size() ? access : 0;
        HKEY next = nullptr;
        LSTATUS status = create ? RegCreateKeyExA(current, realNames[i].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                  rights, nullptr, &next, nullptr)
                                : RegOpenKeyExA(current, realNames[i].c_str(), 0, rights, &next);
        CloseReal(current);
        if (status != ERROR_SUCCESS) return status;
        current = next;
    }
    *key = current;
    return ERROR_SUCCESS;
}

LSTATUS OpenReal(Store& store, const std::vector<std::string>& names, REGSAM access, HKEY* key)
{
    return WalkReal(store, names, access, false, key);
}

LSTATUS CreateReal(Store& store, const std::vector<std::string>& names, HKEY* key)
{
    return WalkReal(store, names, KEY_READ | KEY_WRITE, true, key);
}

// Removes a key with everything below it, deepest first.
LSTATUS DeleteTree(HKEY parent, const std::string& name)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) return status;
    for (;;) {
        char child[kMaxKeyName];
        // Set anew on each pass: the call reads the buffer size from it and writes the name's
        // length back.
        DWORD length = kMaxKeyName;
        // Always the first: the one before was just removed.
        status = RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // For a key A holding B and C, index 0 gives B, then C once B is gone, then no more items,
        // and A goes last. RegDeleteKeyA refuses a key that still has sub-keys, hence the
        // recursion. A failure below stops the removal; what was deleted before it stays deleted.
        if (status == ERROR_SUCCESS) status = DeleteTree(key, child);
        if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return status;
        }
    }
    // Closed before the delete: a key with an open handle is only marked as deleted and lingers
    // until the handle closes.
    RegCloseKey(key);
    return RegDeleteKeyA(parent, name.c_str());
}

LSTATUS DeleteReal(Store& store, const std::vector<std::string>& names)
{
    // Splits off the last name, since the key is deleted through its parent. names must not be
    // empty, or end() - 1 and back() are undefined; ApplyToRegistry turns an empty path away
    // first.
    std::vector<std::string> parentNames(names.begin(), names.end() - 1);
    HKEY parent = nullptr;
    LSTATUS status = OpenReal(store, parentNames, KEY_READ | KEY_WRITE, &parent);
    if (status != ERROR_SUCCESS) return status;
    status = DeleteTree(parent, names.back());
    CloseReal(parent);
    return status;
}

LSTATUS SetReal(Store& store, const std::vector<std::string>& names, const std::string& valueName, DWORD type,
                const std::string& data)
{
    HKEY key = nullptr;
    LSTATUS status = CreateReal(store, names, &key);
    if (status != ERROR_SUCCESS) return status;
    // The bytes are written as given, so a string type needs its terminating NUL in data already.
    // An empty valueName sets the key's default value.
    status = RegSetValueExA(key, valueName.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
    CloseReal(key);
    return status;
}

LSTATUS DeleteValueReal(Store& store, const std::vector<std::string>& names, const std::string& valueName)
{
    HKEY key = nullptr;
    LSTATUS status = OpenReal(store, names, KEY_READ | KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteValueA(key, valueName.c_str());
    CloseReal(key);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

bool IsMissing(LSTATUS status)
{
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND || status == ERROR_KEY_DELETED;
}

// Applies changes in their order: what went before a failure stays.
int ApplyToRegistry(Store& store, const std::vector<RegChange>& changes)
{
    // The key that value changes apply to, set by the latest kOpenKey: open {"A", "B"}, set x, set
    // y puts both values in A\B. Deleting a key empties the list, which then names the root, so
    // value changes meant for another key need a new kOpenKey first.
    std::vector<std::string> current;
    for (const RegChange& change : changes) {
        LSTATUS status = ERROR_SUCCESS;
        HKEY key = nullptr;
        switch (change.kind) {
        case RegChange::kOpenKey:
            current = change.keyPath;
            status = CreateReal(store, current, &key);
            CloseReal(key);
            break;
        case RegChange::kDeleteKey:
            status = change.keyPath.empty() ? ERROR_ACCESS_DENIED : DeleteReal(store, change.keyPath);
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
            current.clear();
            break;
        case RegChange::kSetValue:
            status = SetReal(store, current, change.name, change.type, change.data);
            break;
        case RegChange::kDeleteValue:
            status = DeleteValueReal(store, current, change.name);
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
            break;
        }
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    }
    return 0;
}

// Adds the value of that name with its type and bytes, when there is one.
int ReadValue(HKEY key, const std::string& name, HiveKey* tree)
{
    DWORD type = 0;
    DWORD size = 0;
    // Asked without a buffer, the call gives only the type and size; the second call fetches the
    // bytes. A missing value adds nothing to tree and is no error.
    LSTATUS status = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
    std::string data(size, '\0');
    // Holds the room in data before the call and the bytes written after it. If the value grew
    // between the calls, the second fails with ERROR_MORE_DATA; if it shrank, the resize drops the
    // tail.
    DWORD read = size;
    status = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &read);
    if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
    data.resize(read);
    tree->values.push_back(HiveValue{name, type, std::move(data)});
    return 0;
}

// A key's values in the system's order (first set on Windows, sorted under
// Wine), with their bytes when withData.
int ReadValues(HKEY key, bool withData, HiveKey* tree)
{
    // On the heap, and freed before ReadTree goes down to the sub-keys, so a deep tree does not
    // hold one such buffer per level.
    std::vector<char> name(kMaxValueName);
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = kMaxValueName;
        DWORD type = 0;
        LSTATUS status = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return 0;
        if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
        std::string found(name.data(), nameLength);
        if (!withData) {
            tree->values.push_back(HiveValue{std::move(found), type, {}});
        } else if (ReadValue(key, found, tree) != 0) {
            return -1;
        }
    }
}

// A key's sub-keys, each empty, or with everything below it when deep. A
// key this reader may not open is left out, as regedit does.
int ReadSubKeys(HKEY key, bool deep, HiveKey* tree);

// ReadSubKeys calls back here for each child it opens, so the two together walk the whole tree, a
// key's values before its sub-keys.
int ReadTree(HKEY key, HiveKey* tree)
{
    if (ReadValues(key, true, tree) != 0) return -1;
    return ReadSubKeys(key, true, tree);
}

int ReadSubKeys(HKEY key, bool deep, HiveKey* tree)
{
    for (DWORD index = 0;; ++index) {
        char name[kMaxKeyName];
        DWORD length = kMaxKeyName;
        LSTATUS status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return 0;
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
        HiveKey& sub = CreateKeyByPath(*tree, {std::string(name, length)});
        if (!deep) continue;
        HKEY child = nullptr;
        // A sub-key that does not open does not fail the walk: its contents are skipped and the
        // loop goes on.
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        int result = ReadTree(child, &sub);
        RegCloseKey(child);
        if (result != 0) return -1;
    }
}

// Opens the key at path, step by step, learning each name as stored; null
// (with 0) when a step is missing.
int OpenStored(Store& store, const std::vector<std::string>& path, HKEY* key, HiveKey* view, HiveKey** target)
{
    *key = nullptr;
    HKEY current = nullptr;
    LSTATUS status = OpenReal(store, {}, KEY_READ, &current);
    if (IsMissing(status)) return 0;
    if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    HiveKey* along = view;
    for (const std::string& name : path) {
        std::string found;
        for (DWORD index = 0; found.empty(); ++index) {
            char child[kMaxKeyName];
            DWORD length = kMaxKeyName;
            if (RegEnumKeyExA(current, index, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            // The registry ignores case in names but keeps the case stored: asked for software,
            // this finds SOFTWARE, and that spelling goes into view.
            if (EqualsIgnoringCase(std::string_view(child, length), name)) found.assign(child, length);
        }
        HKEY next = nullptr;
        // found must be checked first: opening an empty name would give the same key again, and a
        // missing step would pass as present.
        bool opened = !found.empty() && RegOpenKeyExA(current, found.c_str(), 0, KEY_READ, &next) == ERROR_SUCCESS;
        CloseReal(current);
        if (!opened) return 0;
        current = next;
        along = &CreateKeyByPath(*along, {found});
    }
    *key = current;
    *target = along;
    return 0;
}

}  // namespace

// A key that does not exist is not an error: the result is 0 and no values are read. Except in a
// tree read, view is then left untouched, since the key is entered only after it has been opened.
int ReadStoredKey(const std::vector<std::string>& path, RegistryReadScope scope, const std::string& valueName,
                  HiveKey* view)
{
    Store& store = TheStore();
    HKEY key = nullptr;
    HiveKey* target = nullptr;
    if (scope == kReadTree) {
        // An export names its keys as stored: worth a walk only there.
        if (OpenStored(store, path, &key, view, &target) != 0) return -1;
        if (key == nullptr) return 0;
    } else {
        // Asking for write access here makes a key this user may only read fail as denied now,
        // before a change is tried.
        REGSAM rights = scope == kReadKeyToWrite ? KEY_READ | KEY_WRITE : KEY_READ;
        LSTATUS status = OpenReal(store, path, rights, &key);
        if (IsMissing(status)) return 0;
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
        target = &CreateKeyByPath(*view, path);
    }
    int result = 0;
    switch (scope) {
    case kReadKey:
    case kReadKeyToWrite:
        break;
    case kReadOneValue:
        result = ReadValue(key, valueName, target);
        break;
    case kReadValueNames:
        result = ReadValues(key, false, target);
        break;
    case kReadSubKeyNames:
        result = ReadSubKeys(key, false, target);
        break;
    case kReadTree:
        result = ReadTree(key, target);
        break;
    }
    CloseReal(key);
    return result;
}

int ApplyStoredChanges(const std::vector<std::string>* required, const std::vector<RegChange>& changes)
{
    Store& store = TheStore();
    // The root is there before anything is written below it, as the hive's is.
    if (required != nullptr && !required->empty()) {
        // Only checked, not created: kOpenKey would create a missing key silently, so a caller
        // that needs the key to exist names it in required, and its absence fails before the first
        // change.
        HKEY key = nullptr;
        LSTATUS status = OpenReal(store, *required, KEY_READ, &key);
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
        CloseReal(key);
    }
    return ApplyToRegistry(store, changes);
}

int BeginStoredTransaction()
{
    // Nothing to open: a transaction's changes reach the registry only at the commit, so the abort
    // has nothing to undo either.
    return 0;
}

int CommitStoredTransaction(const std::vector<RegChange>& changes)
{
    return ApplyToRegistry(TheStore(), changes);
}

void AbortStoredTransaction() {}

int ReadRegistryFile(const char* path, std::string* bytes)
{
    FileHandle file = kInvalidFile;
    if (OpenFileForReading(path, &file) != 0) return FailRegistry(std::string("cannot read ") + path);
    bytes->clear();
    char chunk[16384];
    for (;;) {
        std::size_t count = 0;
        if (ReadFromFile(file, chunk, sizeof chunk, &count) != 0) {
            static_cast<void>(CloseFile(file));  // already failing; the read error is the one reported
            return FailRegistry(std::string("cannot read ") + path);
        }
        // A successful read of 0 bytes marks the end of the file. After a read error, bytes holds
        // the part read so far.
        if (count == 0) break;
        bytes->append(chunk, count);
    }
    // Read only: the bytes are in hand whatever the close says.
    static_cast<void>(CloseFile(file));
    return 0;
}

std::string StoredHivePath()
{
    Store& store = TheStore();
    ChooseRoot(store);
    return store.testRoot.empty() ? kLocalMachineName : std::string(kCurrentUserName) + "\\" + store.testRoot;
}

std::string StoredKeyLocation(const std::string& path)
{
    std::string key = StoredHivePath();
    if (!path.empty()) key += "\\" + path;
    return "[" + key + "]";
}

// Overrides the environment and a root chosen earlier; null or an empty path selects
// HKEY_LOCAL_MACHINE. Later calls use the new root.
void SetStoredHivePath(const char* path)
{
    Store& store = TheStore();
    store.chosen = true;
    store.testRoot = path != nullptr ? path : "";
}

}  // namespace kelvo
