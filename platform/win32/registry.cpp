// HKEY_LOCAL_MACHINE itself, through the ANSI registry functions. A
// transaction is kept in memory and applied in one pass at commit: there is
// no transacted registry to lean on everywhere this runs.
#include "platform/registry.h"

#include "platform/files.h"
#include "platform/hive_format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/windows_api.h"

namespace kelvo {

// Opens, reads, changes, imports and exports keys and values below one root, which ChooseRoot
// settles on first use. A RegistryKey points to this record, whose path always starts at that
// root. Outside a transaction a change reaches the registry at once through CreateReal, SetReal or
// DeleteReal. Inside one it joins store.pending, which key lookups, sub-key listings and value
// queries consult, and CommitRegistryTransaction replays the list in order. One mutex guards the
// store, and the internal helpers expect their caller to hold it. Fail leaves the reason in
// lastError and returns -1.
struct RegistryKeyRecord {
    HKEY handle;  // null for a key created inside an open transaction
    std::vector<std::string> path;  // below the root
    bool writable;
};

namespace {

constexpr const char* kRootVariable = "KELVO_REGISTRY";
constexpr const char* kLocalMachineName = "HKEY_LOCAL_MACHINE";
constexpr const char* kCurrentUserName = "HKEY_CURRENT_USER";
// Longest key name the registry allows, NUL included.
constexpr DWORD kMaxKeyName = 256;
// Longest value name, NUL included.
constexpr DWORD kMaxValueName = 16384;

// One text per thread, so a failure on one thread does not overwrite the reason another is about
// to read. Success does not clear it: it means something only after a call that failed.
thread_local std::string lastError;

// One recorded step of a transaction. The path starts at the root, not at the key the caller
// passed, so the step can be replayed after that key is closed. Only kSetValue uses name, data and
// type.
struct PendingChange {
    enum Kind { kCreateKey, kSetValue, kDeleteKey };
    Kind kind;
    std::vector<std::string> path;
    std::string name;
    std::string data;
    DWORD type = REG_SZ;
};

// Where the store is rooted: HKEY_LOCAL_MACHINE, or for tests a key below
// HKEY_CURRENT_USER that stands in for it.
struct Store {
    // Guards the fields below. It is not recursive, so a function that holds it must not call a
    // public function that locks it again.
    std::mutex mutex;
    bool chosen = false;
    std::string testRoot;  // empty: HKEY_LOCAL_MACHINE
    bool inTransaction = false;
    // Kept in the order the calls were made. The order carries meaning: a delete followed by a
    // create leaves an empty key, the reverse leaves none.
    std::vector<PendingChange> pending;
};

// The local static is built on first use, and C++ makes that safe when several threads arrive
// together.
Store& TheStore()
{
    static Store store;
    return store;
}

// The one record that is not allocated. The functions know it by its address: CloseRegistryKey
// must not delete it, and HandleFor works out its real key at each call because the root can be
// changed by SetRegistryHivePath.
RegistryKeyRecord localMachine{nullptr, {}, true};

// Returns -1 so that a caller can record the reason and leave in one statement.
int Fail(const std::string& reason)
{
    lastError = reason;
    return -1;
}

// Turns a system status into the text for lastError. The caller supplies the wording for a missing
// item, since the same status can stand for a key or a value. A status without a case keeps its
// number, so 6 becomes "registry error 6".
int FailWith(LSTATUS status, const char* notFound)
{
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
        return Fail(notFound);
    case ERROR_MORE_DATA:
        return Fail("data does not fit the buffer");
    case ERROR_ACCESS_DENIED:
        return Fail("access denied");
    case ERROR_NO_MORE_ITEMS:
        return Fail("no more items at that index");
    default:
        return Fail("registry error " + std::to_string(static_cast<long>(status)));
    }
}

// Puts a backslash between names, none at either end: Software and Kelvo give Software\Kelvo. An
// empty list gives an empty string, which OpenReal and CreateReal rely on to recognise the root.
std::string JoinNames(const std::vector<std::string>& names)
{
    std::string path;
    for (const std::string& name : names) {
        if (!path.empty()) path += '\\';
        path += name;
    }
    return path;
}

// Reads the environment once and keeps the answer, so a later change of the variable has no
// effect. SetRegistryHivePath sets chosen itself, which keeps the variable from replacing the path
// it was given.
void ChooseRoot(Store& store)
{
    if (store.chosen) return;
    const char* variable = std::getenv(kRootVariable);
    store.testRoot = variable != nullptr ? variable : "";
    store.chosen = true;
}

// The real key a path below the root names, as one path below a predefined key.
HKEY PredefinedRoot(Store& store, const std::vector<std::string>& names, std::string* fullPath)
{
    // With the test root T and the names A and B the result is HKEY_CURRENT_USER and T\A\B;
    // without a test root it is HKEY_LOCAL_MACHINE and A\B. Only the second form can leave the
    // path empty, when there are no names.
    ChooseRoot(store);
    std::string below = JoinNames(names);
    if (store.testRoot.empty()) {
        *fullPath = below;
        return HKEY_LOCAL_MACHINE;
    }
    *fullPath = below.empty() ? store.testRoot : store.testRoot + "\\" + below;
    return HKEY_CURRENT_USER;
}

// Opens an existing key and never creates one. For an empty path it hands back the predefined key
// itself, with the access argument unused, so the result must be released through CloseReal and
// not by a bare RegCloseKey.
LSTATUS OpenReal(Store& store, const std::vector<std::string>& names, REGSAM access, HKEY* key)
{
    std::string full;
    HKEY root = PredefinedRoot(store, names, &full);
    if (full.empty()) {
        *key = root;
        return ERROR_SUCCESS;
    }
    return RegOpenKeyExA(root, full.c_str(), 0, access, key);
}

LSTATUS CreateReal(Store& store, const std::vector<std::string>& names, HKEY* key)
{
    std::string full;
    HKEY root = PredefinedRoot(store, names, &full);
    if (full.empty()) {
        *key = root;
        return ERROR_SUCCESS;
    }
    // RegCreateKeyExA opens the key if it exists and otherwise makes it together with any missing
    // parents, so creating a key twice succeeds and a deep path needs one call.
    return RegCreateKeyExA(root, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                           key, nullptr);
}

bool IsPredefined(HKEY key)
{
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER;
}

// Accepts what OpenReal and CreateReal may return, as well as the null handle of a record made
// inside a transaction. Predefined keys were not opened here and are left open.
void CloseReal(HKEY key)
{
    if (key != nullptr && !IsPredefined(key)) RegCloseKey(key);
}

// Removes a key with everything below it, deepest first.
LSTATUS DeleteTree(HKEY parent, const std::string& name)
{
    // The children have to go first because RegDeleteKeyA refuses a key that still has sub-keys. A
    // failure part of the way down ends the work, and what was removed before it stays removed.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) return status;
    for (;;) {
        char child[kMaxKeyName];
        DWORD length = kMaxKeyName;
        // Always the first: the one before was just removed.
        status = RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_SUCCESS) status = DeleteTree(key, child);
        // Also catches a failed enumeration. Since the loop asks for index 0 each time, going on
        // after a child that could not be deleted would meet the same child again without end.
        if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return status;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyA(parent, name.c_str());
}

// The names must not be empty, as the last one is split off and deleted through its parent.
// DeleteRegistryKey and ImportRegistryFile both check this before they call.
LSTATUS DeleteReal(Store& store, const std::vector<std::string>& names)
{
    std::vector<std::string> parentNames(names.begin(), names.end() - 1);
    HKEY parent = nullptr;
    LSTATUS status = OpenReal(store, parentNames, KEY_READ | KEY_WRITE, &parent);
    if (status != ERROR_SUCCESS) return status;
    status = DeleteTree(parent, names.back());
    CloseReal(parent);
    return status;
}

// Goes through CreateReal, so setting a value in a key that does not exist makes the key. The data
// is written as it stands, with its exact byte count; no terminating NUL is added here.
LSTATUS SetReal(Store& store, const std::vector<std::string>& names, const std::string& valueName, DWORD type,
                const std::string& data)
{
    HKEY key = nullptr;
    LSTATUS status = CreateReal(store, names, &key);
    if (status != ERROR_SUCCESS) return status;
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
    // A value that is already gone counts as deleted. A missing key is different: OpenReal's
    // status has been returned above.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Replays the changes in the order they were recorded and stops at the first that fails. There is
// no rollback: the changes before the failing one stay in the registry.
int ApplyPending(Store& store)
{
    for (const PendingChange& change : store.pending) {
        LSTATUS status = ERROR_SUCCESS;
        HKEY key = nullptr;
        switch (change.kind) {
        case PendingChange::kCreateKey:
            status = CreateReal(store, change.path, &key);
            // Only the key's existence matters here. The caller's record keeps its null handle,
            // and HandleFor opens the key by path when it is next read.
            CloseReal(key);
            break;
        case PendingChange::kSetValue:
            status = SetReal(store, change.path, change.name, change.type, change.data);
            break;
        case PendingChange::kDeleteKey:
            status = DeleteReal(store, change.path);
            break;
        }
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    }
    return 0;
}

// Checks the arguments and builds the path from the root: a parent at A with the path B\C gives A,
// B, C. Callers may use parent without a null check of their own once this has returned 0.
int JoinPath(RegistryKey parent, const char* path, std::vector<std::string>* full)
{
    if (parent == nullptr || path == nullptr) return Fail("invalid key handle");
    std::vector<std::string> names;
    if (SplitRegistryPath(path, &names) != 0) return Fail(std::string("invalid key path \"") + path + "\"");
    *full = parent->path;
    full->insert(full->end(), names.begin(), names.end());
    return 0;
}

// The names of a key's sub-keys in upper-cased byte order: the order the
// store promises, which the system may not keep (Wine sorts lower-cased).
int SortedSubKeyNames(HKEY key, std::vector<std::string>* names)
{
    names->clear();
    for (DWORD index = 0;; ++index) {
        char name[kMaxKeyName];
        // The call overwrites length with the size of the name it found, so the full capacity has
        // to be set again on each turn.
        DWORD length = kMaxKeyName;
        LSTATUS status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
        names->emplace_back(name, length);
    }
    // Names compare by their folded form but keep their stored spelling. EnumRegistryKey depends
    // on this sort for the meaning of its index, and OverlaySubKeys sorts by the same rule after
    // it adds names.
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
        return FoldRegistryName(a) < FoldRegistryName(b);
    });
    return 0;
}

// Reads a key and everything below it into a tree, names as stored.
int ReadTree(HKEY key, HiveKey* tree)
{
    for (DWORD index = 0;; ++index) {
        std::vector<char> name(kMaxValueName);
        DWORD nameLength = kMaxValueName;
        DWORD type = 0;
        DWORD size = 0;
        // Asks for the name and the data size only; the data follows in a second call once a
        // buffer of that size exists.
        LSTATUS status = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
        std::string data(size, '\0');
        DWORD read = size;
        status = RegQueryValueExA(key, name.data(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &read);
        if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
        // The second call reports how many bytes it really wrote, which may be fewer than the
        // first size if the value shrank in between.
        data.resize(read);
        StoreValue(*tree, std::string(name.data(), nameLength), type, data);
    }
    for (DWORD index = 0;; ++index) {
        char name[kMaxKeyName];
        DWORD length = kMaxKeyName;
        LSTATUS status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
        HKEY child = nullptr;
        // A key this reader may not open is left out, as regedit does.
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        // The name goes in as a single path element, and the reference points into the tree, so
        // the recursive call fills the child in place.
        HiveKey& sub = CreateKeyByPath(*tree, {std::string(name, length)});
        int result = ReadTree(child, &sub);
        RegCloseKey(child);
        if (result != 0) return -1;
    }
    return 0;
}

// Inside an open transaction the pending changes are not in the registry
// yet; reads see them all the same, as they would in a real transaction.
bool SameNames(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t count)
{
    // Compares the first count names without regard to case. The length check keeps the loop
    // inside both vectors, and a count of 0 matches any two paths, as the root lies above
    // everything.
    if (a.size() < count || b.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (FoldRegistryName(a[i]) != FoldRegistryName(b[i])) return false;
    return true;
}

// Whether the key at path was deleted by a pending change after index from.
bool DeletedSince(const Store& store, const std::vector<std::string>& path, std::size_t from)
{
    // Deleting a key takes its sub-keys along, so a delete of A also counts for A\B, while a
    // delete of A\B says nothing about A. A key created again later still counts as deleted here,
    // because its old values do not come back.
    for (std::size_t i = from; i < store.pending.size(); ++i) {
        const PendingChange& change = store.pending[i];
        if (change.kind == PendingChange::kDeleteKey && change.path.size() <= path.size() &&
            SameNames(change.path, path, change.path.size()))
            return true;
    }
    return false;
}

// The sub-key names of path with the pending changes applied, sorted.
void OverlaySubKeys(const Store& store, const std::vector<std::string>& path, std::vector<std::string>* names)
{
    // The changes are applied in order to the names the registry gave. For the path A, creating
    // A\B\C adds B, deleting A\B removes B, and deleting A or a key above it empties the list.
    // Deleting A\B\C leaves B alone.
    for (const PendingChange& change : store.pending) {
        bool below = change.path.size() > path.size() && SameNames(change.path, path, path.size());
        if (change.kind == PendingChange::kCreateKey && below) {
            const std::string& child = change.path[path.size()];
            bool known = false;
            // A key that is already listed keeps its first spelling and is not added twice, even
            // when the new one differs in case.
            for (const std::string& name : *names) known = known || FoldRegistryName(name) == FoldRegistryName(child);
            if (!known) names->push_back(child);
        } else if (change.kind == PendingChange::kDeleteKey) {
            if (change.path.size() <= path.size() && SameNames(change.path, path, change.path.size())) {
                names->clear();
            } else if (below && change.path.size() == path.size() + 1) {
                std::string gone = FoldRegistryName(change.path.back());
                std::erase_if(*names, [&](const std::string& name) { return FoldRegistryName(name) == gone; });
            }
        }
    }
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
        return FoldRegistryName(a) < FoldRegistryName(b);
    });
}

// Whether the pending changes leave the key at path: 1 made, 0 deleted,
// -1 as the registry has it.
int PendingKey(const Store& store, const std::vector<std::string>& path)
{
    // The last change that bears on the key decides, so the loop runs to the end. Creating A\B\C
    // also makes A and A\B, hence 1 for each of them; deleting A gives 0 for A\B; deleting A\B
    // leaves the state of A as it was.
    int state = -1;
    for (const PendingChange& change : store.pending) {
        if (change.kind == PendingChange::kCreateKey && change.path.size() >= path.size() &&
            SameNames(change.path, path, path.size()))
            state = 1;
        else if (change.kind == PendingChange::kDeleteKey && change.path.size() <= path.size() &&
                 SameNames(change.path, path, change.path.size()))
            state = 0;
    }
    return state;
}

// The pending value of path and name: 1 found, 0 gone, -1 not pending.
int PendingValue(const Store& store, const std::vector<std::string>& path, const std::string& name,
                 const PendingChange** found)
{
    // Runs backwards so that the newest set of the name wins. If A gets a value at index 0 and is
    // deleted at index 1, the set is found first and DeletedSince, starting from 1, turns the
    // answer into 0.
    for (std::size_t i = store.pending.size(); i-- > 0;) {
        const PendingChange& change = store.pending[i];
        if (change.kind == PendingChange::kSetValue && change.path.size() == path.size() &&
            SameNames(change.path, path, path.size()) && FoldRegistryName(change.name) == FoldRegistryName(name)) {
            *found = &change;
            return DeletedSince(store, path, i + 1) ? 0 : 1;
        }
    }
    // With no pending set, a delete of the key or one above it hides the value still in the
    // registry, even if the key was created again.
    return DeletedSince(store, path, 0) ? 0 : -1;
}

}  // namespace

RegistryKey LocalMachineKey()
{
    return &localMachine;
}

int OpenRegistryKey(RegistryKey parent, const char* path, RegistryAccess access, RegistryKey* key)
{
    std::vector<std::string> full;
    if (key == nullptr) return Fail("invalid argument");
    if (JoinPath(parent, path, &full) != 0) return -1;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    // The root is left out because it cannot be created or deleted, and an empty path would match
    // every pending create in PendingKey.
    if (store.inTransaction && !full.empty()) {
        int pending = PendingKey(store, full);
        if (pending == 0) return Fail("key not found");
        if (pending == 1) {
            *key = new RegistryKeyRecord{nullptr, std::move(full), access == kRegistryReadWrite};
            return 0;
        }
    }
    // Reached outside a transaction or when no pending change touches the key. The record then
    // owns the handle until CloseRegistryKey.
    HKEY handle = nullptr;
    REGSAM rights = access == kRegistryReadWrite ? KEY_READ | KEY_WRITE : KEY_READ;
    LSTATUS status = OpenReal(store, full, rights, &handle);
    if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    *key = new RegistryKeyRecord{handle, std::move(full), access == kRegistryReadWrite};
    return 0;
}

int CreateRegistryKey(RegistryKey parent, const char* path, RegistryKey* key)
{
    std::vector<std::string> full;
    if (key == nullptr) return Fail("invalid argument");
    if (JoinPath(parent, path, &full) != 0) return -1;
    if (!parent->writable) return Fail("key opened for reading only");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction) {
        // The path is copied into the pending list before the next statement moves it into the
        // record; the other way round an empty path would be recorded.
        store.pending.push_back({PendingChange::kCreateKey, full, {}, {}});
        *key = new RegistryKeyRecord{nullptr, std::move(full), true};
        return 0;
    }
    HKEY handle = nullptr;
    LSTATUS status = CreateReal(store, full, &handle);
    if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    *key = new RegistryKeyRecord{handle, std::move(full), true};
    return 0;
}

namespace {

// The key's real handle; a key made inside a transaction is opened now if it
// already exists.
int HandleFor(RegistryKey key, HKEY* handle, bool* owned)
{
    *owned = false;
    if (key == &localMachine) {
        std::string full;
        *handle = PredefinedRoot(TheStore(), {}, &full);
        if (!full.empty()) {
            LSTATUS status = RegOpenKeyExA(*handle, full.c_str(), 0, KEY_READ, handle);
            if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
            *owned = true;
        }
        return 0;
    }
    if (key->handle != nullptr) {
        *handle = key->handle;
        return 0;
    }
    LSTATUS status = OpenReal(TheStore(), key->path, KEY_READ, handle);
    if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    *owned = !IsPredefined(*handle);
    return 0;
}

}  // namespace

int EnumRegistryKey(RegistryKey key, std::uint32_t index, char* name, std::size_t capacity)
{
    if (key == nullptr || name == nullptr) return Fail("invalid argument");
    std::lock_guard<std::mutex> guard(TheStore().mutex);
    Store& store = TheStore();
    HKEY handle = nullptr;
    bool owned = false;
    std::vector<std::string> names;
    // HandleFor also fails for a key the registry does not hold yet. Inside a transaction the list
    // then starts empty and is filled by OverlaySubKeys.
    if (HandleFor(key, &handle, &owned) != 0) {
        // A key made inside the transaction exists only in its pending changes.
        if (!store.inTransaction) return -1;
    } else {
        int result = SortedSubKeyNames(handle, &names);
        if (owned) RegCloseKey(handle);
        if (result != 0) return -1;
    }
    if (store.inTransaction && key != &localMachine) OverlaySubKeys(store, key->path, &names);
    if (index >= names.size()) return Fail("no sub-key at that index");
    const std::string& found = names[index];
    // The terminating NUL needs room too: a name of 5 characters takes a capacity of at least 6.
    // Nothing is written when it does not fit.
    if (found.size() + 1 > capacity) return Fail("name does not fit the buffer");
    std::memcpy(name, found.c_str(), found.size() + 1);
    return 0;
}

int EnumRegistryValue(RegistryKey key, std::uint32_t index, std::string* name)
{
    if (key == nullptr || name == nullptr) return Fail("invalid argument");
    std::lock_guard<std::mutex> guard(TheStore().mutex);
    HKEY handle = nullptr;
    bool owned = false;
    if (HandleFor(key, &handle, &owned) != 0) return -1;
    // The limit is too large to put comfortably on the stack, so this buffer is on the heap,
    // unlike those for key names.
    std::vector<char> found(kMaxValueName);
    DWORD length = kMaxValueName;
    LSTATUS status = RegEnumValueA(handle, index, found.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (owned) RegCloseKey(handle);
    if (status == ERROR_NO_MORE_ITEMS) return Fail("no value at that index");
    if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
    name->assign(found.data(), length);
    return 0;
}

// A null name means the key's unnamed default value. With data null the call only reports size and
// type, so a caller can ask for the size first and then come back with a buffer. When the data
// does not fit, size and type are left untouched.
int QueryRegistryValue(RegistryKey key, const char* name, void* data, std::size_t capacity, std::size_t* size,
                       std::uint32_t* type)
{
    if (key == nullptr) return Fail("invalid key handle");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction && key != &localMachine) {
        const PendingChange* change = nullptr;
        // A pending answer of 1 or 0 is final; only -1 goes on to the registry.
        int pending = PendingValue(store, key->path, name != nullptr ? name : "", &change);
        if (pending == 0) return Fail("value not found");
        if (pending == 1) {
            if (data != nullptr) {
                if (change->data.size() > capacity) return Fail("data does not fit the buffer");
                std::memcpy(data, change->data.data(), change->data.size());
            }
            if (size != nullptr) *size = change->data.size();
            if (type != nullptr) *type = change->type;
            return 0;
        }
    }
    HKEY handle = nullptr;
    bool owned = false;
    if (HandleFor(key, &handle, &owned) != 0) return -1;
    DWORD foundType = 0;
    DWORD foundSize = 0;
    const char* valueName = name != nullptr ? name : "";
    LSTATUS status = RegQueryValueExA(handle, valueName, nullptr, &foundType, nullptr, &foundSize);
    if (status == ERROR_SUCCESS && data != nullptr) {
        if (foundSize > capacity) {
            if (owned) RegCloseKey(handle);
            return Fail("data does not fit the buffer");
        }
        DWORD room = static_cast<DWORD>(capacity);
        // The value may have changed since its size was asked for. The buffer's full capacity is
        // offered, and room comes back as the bytes written; a value that has outgrown the buffer
        // yields ERROR_MORE_DATA.
        status = RegQueryValueExA(handle, valueName, nullptr, &foundType, static_cast<BYTE*>(data), &room);
        foundSize = room;
    }
    if (owned) RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return FailWith(status, "value not found");
    if (size != nullptr) *size = foundSize;
    if (type != nullptr) *type = foundType;
    return 0;
}

int SetRegistryText(RegistryKey key, const char* name, const char* text)
{
    if (text == nullptr) return Fail("invalid argument");
    // The terminating NUL is stored as part of the data, so "abc" takes 4 bytes and an empty text
    // takes 1.
    return SetRegistryValue(key, name, kRegSz, text, std::strlen(text) + 1);
}

int SetRegistryValue(RegistryKey key, const char* name, std::uint32_t type, const void* data, std::size_t size)
{
    if (key == nullptr || (data == nullptr && size > 0)) return Fail("invalid argument");
    std::string valueName = name != nullptr ? name : "";
    if (!IsValidValueName(valueName)) return Fail("invalid value name");
    if (!key->writable) return Fail("key opened for reading only");
    // Copies the bytes, so the caller's buffer is free once the call returns even if the change
    // waits for a commit. The length is given, so NUL bytes inside the data are kept.
    std::string bytes = size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction) {
        store.pending.push_back({PendingChange::kSetValue, key->path, valueName, bytes, static_cast<DWORD>(type)});
        return 0;
    }
    LSTATUS status = SetReal(store, key->path, valueName, static_cast<DWORD>(type), bytes);
    return status == ERROR_SUCCESS ? 0 : FailWith(status, "key not found");
}

int DeleteRegistryKey(RegistryKey parent, const char* path)
{
    std::vector<std::string> full;
    if (JoinPath(parent, path, &full) != 0) return -1;
    // A path without names would mean the parent itself. Turning it away protects the open key and
    // gives DeleteReal the name it needs.
    if (full.size() == parent->path.size()) return Fail("no key to delete");
    if (!parent->writable) return Fail("key opened for reading only");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction) {
        // Recorded without a look at the registry: whether the key exists shows only at commit,
        // where a missing one fails with "key not found".
        store.pending.push_back({PendingChange::kDeleteKey, full, {}, {}});
        return 0;
    }
    LSTATUS status = DeleteReal(store, full);
    return status == ERROR_SUCCESS ? 0 : FailWith(status, "key not found");
}

// Frees the record, so the pointer must not be used afterwards. Pending changes hold their own
// copy of the path and survive the close.
int CloseRegistryKey(RegistryKey key)
{
    if (key == nullptr) return Fail("invalid key handle");
    if (key == &localMachine) return 0;
    CloseReal(key->handle);
    delete key;
    return 0;
}

// There is one transaction for the whole store, not one per thread or key: while it is open,
// changes made from any thread through the set, create and delete calls join it.
int BeginRegistryTransaction()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction) return Fail("a transaction is already open");
    store.inTransaction = true;
    store.pending.clear();
    return 0;
}

int CommitRegistryTransaction()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (!store.inTransaction) return Fail("no transaction is open");
    // The transaction ends whether or not the changes apply. After a failure the list is dropped
    // as well, so a second commit reports that none is open instead of trying again.
    store.inTransaction = false;
    int result = ApplyPending(store);
    store.pending.clear();
    return result;
}

// Nothing has reached the registry yet, so forgetting the list is the whole undo. Calling it with
// no transaction open does no harm.
void AbortRegistryTransaction()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.inTransaction = false;
    store.pending.clear();
}

// Reads the whole file, parses it, then applies the changes straight to the registry without going
// through the pending list. The store is locked only after parsing, so a slow read does not hold
// up other threads.
int ImportRegistryFile(const char* path)
{
    if (path == nullptr) return Fail("invalid argument");
    FileHandle file = kInvalidFile;
    if (OpenFileForReading(path, &file) != 0) return Fail(std::string("cannot read ") + path);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        std::size_t count = 0;
        if (ReadFromFile(file, chunk, sizeof chunk, &count) != 0) {
            static_cast<void>(CloseFile(file));  // already failing; the read error is the one reported
            return Fail(std::string("cannot read ") + path);
        }
        if (count == 0) break;
        bytes.append(chunk, count);
    }
    // Read only: the bytes are in hand whatever the close says.
    static_cast<void>(CloseFile(file));
    std::vector<RegChange> changes;
    std::string error;
    if (ParseRegFile(bytes, kRegFileImport, path, &changes, &error) != 0) return Fail(error);
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    // The whole file was parsed first: a file with a fault changes nothing.
    std::vector<std::string> current;
    for (const RegChange& change : changes) {
        LSTATUS status = ERROR_SUCCESS;
        HKEY key = nullptr;
        switch (change.kind) {
        case RegChange::kOpenKey:
            // Values name no key of their own; they belong to the key opened last, so it has to be
            // remembered across changes.
            current = change.keyPath;
            status = CreateReal(store, current, &key);
            CloseReal(key);
            break;
        case RegChange::kDeleteKey:
            // The empty path is the root, which is refused here because DeleteReal needs at least
            // one name.
            status = change.keyPath.empty() ? ERROR_ACCESS_DENIED : DeleteReal(store, change.keyPath);
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
            current.clear();
            break;
        case RegChange::kSetValue:
            status = SetReal(store, current, change.name, change.type, change.data);
            break;
        case RegChange::kDeleteValue:
            status = DeleteValueReal(store, current, change.name);
            // DeleteValueReal already accepts a missing value; this accepts a missing key, as
            // nothing is left to delete there either.
            if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
            break;
        }
        if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    }
    return 0;
}

int ExportRegistry(const char* keyPath, std::string* text)
{
    if (keyPath == nullptr || text == nullptr) return Fail("invalid argument");
    std::vector<std::string> names;
    if (SplitRegistryPath(keyPath, &names) != 0) return Fail(std::string("invalid key path \"") + keyPath + "\"");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    // Export under the names as stored, not as asked for.
    std::vector<std::string> stored;
    HKEY key = nullptr;
    LSTATUS status = OpenReal(store, {}, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return FailWith(status, "key not found");
    // Goes down one level per name and looks through the children for a match without regard to
    // case, so asking for software finds Software and exports it under that spelling.
    for (const std::string& name : names) {
        std::string found;
        for (DWORD index = 0;; ++index) {
            char child[kMaxKeyName];
            DWORD length = kMaxKeyName;
            status = RegEnumKeyExA(key, index, child, &length, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) break;
            if (EqualsIgnoringCase(std::string_view(child, length), name)) {
                found.assign(child, length);
                break;
            }
        }
        HKEY next = nullptr;
        // An empty found means that no child matched or that the enumeration failed; a child that
        // cannot be opened gives the same "key not found".
        if (found.empty() || RegOpenKeyExA(key, found.c_str(), 0, KEY_READ, &next) != ERROR_SUCCESS) {
            CloseReal(key);
            return Fail("key not found");
        }
        // The parent is closed only once the child is open. On the first level it may be a
        // predefined key, which CloseReal leaves alone.
        CloseReal(key);
        key = next;
        stored.push_back(found);
    }
    HiveKey tree;
    int result = ReadTree(key, &tree);
    CloseReal(key);
    if (result != 0) return -1;
    *text = FormatRegFile(tree, JoinNames(stored));
    return 0;
}

std::string FormatRegistryValue(const char* name, std::uint32_t type, const void* data, std::size_t size)
{
    return FormatRegValue(name != nullptr ? name : "", type,
                          std::string_view(static_cast<const char*>(data), size));
}

std::string FormatRegistryData(std::uint32_t type, const void* data, std::size_t size)
{
    return FormatRegData(type, std::string_view(static_cast<const char*>(data), size));
}

// The pointer leads into this thread's own text, so it holds only until the next failure on the
// same thread; copy it to keep it longer.
const char* LastRegistryError()
{
    return lastError.c_str();
}

std::string RegistryHivePath()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    ChooseRoot(store);
    // Gives HKEY_LOCAL_MACHINE, or for the test root T the name HKEY_CURRENT_USER\T.
    return store.testRoot.empty() ? kLocalMachineName : std::string(kCurrentUserName) + "\\" + store.testRoot;
}

// Moves the store to another root and drops an open transaction, whose paths were meant for the
// old one. Null or an empty path selects HKEY_LOCAL_MACHINE. Records that already hold a real
// handle keep reading from the old root, so close them first.
void SetRegistryHivePath(const char* path)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    store.inTransaction = false;
    store.pending.clear();
    store.chosen = true;
    store.testRoot = path != nullptr ? path : "";
}

}  // namespace kelvo
