// The hive: HKEY_LOCAL_MACHINE in one REGEDIT4 file, where the system keeps
// no registry of its own. The tree is kept in memory as last read and read
// again when the file changed; each change is written whole under the hive's
// lock, and a transaction holds the lock from its start to its end. The file
// calls are the system's (platform/hive_file.h).
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/hive_file.h"
#include "platform/registry_store.h"
#include "store/hive_format.h"

namespace kelvo {
namespace {

// The tree as last read from (or written to) the hive.
struct Store {
    bool pathChosen = false;
    std::string hivePath;
    bool cacheValid = false;
    FileStamp stamp;
    bool parseFailed = false;
    std::string parseError;
    HiveKey root;
    bool inTransaction = false;  // this process holds the lock for one
    FileHandle lock = kInvalidFile;
};

Store& TheStore()
{
    static Store store;
    return store;
}

const std::string& HivePath(Store& store)
{
    if (!store.pathChosen) {
        store.hivePath = ChooseHivePath();
        store.pathChosen = true;
    }
    return store.hivePath;
}

// Brings the tree up to date with the hive; reads it again only when its
// stamp changed.
int Refresh(Store& store)
{
    // In a transaction this process holds the lock: memory is the truth.
    if (store.inTransaction) return 0;
    const std::string& path = HivePath(store);
    std::string bytes;
    FileStamp stamp;
    // Without a tree in hand, no stamp counts as the same.
    int read = ReadHiveFile(path, store.cacheValid ? store.stamp : FileStamp{}, &bytes, &stamp);
    if (read < 0) {
        store.cacheValid = false;
        return -1;
    }
    if (read == kHiveFileMissing) {
        if (!store.cacheValid || store.stamp.exists) {
            store.root = HiveKey{};
            store.stamp = FileStamp{};
            store.parseFailed = false;
            store.cacheValid = true;
        }
        return 0;
    }
    if (read == kHiveFileUnchanged) return store.parseFailed ? FailRegistry(store.parseError) : 0;
    std::vector<RegChange> changes;
    std::string error;
    store.stamp = stamp;
    store.cacheValid = true;
    if (ParseRegFile(bytes, kRegFileHive, path, &changes, &error) != 0) {
        store.root = HiveKey{};
        store.parseFailed = true;
        store.parseError = error;
        return FailRegistry(error);
    }
    HiveKey fresh;
    ApplyRegChanges(fresh, changes);
    store.root = std::move(fresh);
    store.parseFailed = false;
    return 0;
}

int LockHive(Store& store)
{
    return LockHiveFile(HivePath(store), &store.lock);
}

void UnlockHive(Store& store)
{
    UnlockHiveFile(store.lock);
    store.lock = kInvalidFile;
}

// Writes the tree over the hive. Called with the lock held.
int WriteHive(Store& store)
{
    if (ReplaceHiveFile(HivePath(store), FormatRegFile(store.root, ""), &store.stamp) != 0) return -1;
    store.cacheValid = true;
    store.parseFailed = false;
    return 0;
}

void CopyTree(const HiveKey& from, HiveKey* to)
{
    to->values = from.values;
    for (const auto& entry : from.subKeys) CopyTree(*entry.second, &CreateKeyByPath(*to, {entry.second->name}));
}

// Writes the tree once with the lock held.
int WriteChanges(Store& store, const std::vector<RegChange>& changes)
{
    ApplyRegChanges(store.root, changes);
    if (WriteHive(store) == 0) return 0;
    // The tree holds what the file does not: read the file again.
    store.cacheValid = false;
    return -1;
}

}  // namespace

int ReadStoredKey(const std::vector<std::string>& path, RegistryReadScope scope, const std::string& valueName,
                  HiveKey* view)
{
    Store& store = TheStore();
    if (Refresh(store) != 0) return -1;
    HiveKey* source = &store.root;
    HiveKey* target = view;
    for (const std::string& name : path) {
        source = FindSubKey(*source, name);
        if (source == nullptr) return 0;
        target = &CreateKeyByPath(*target, {source->name});
    }
    switch (scope) {
    case kReadKey:
    case kReadKeyToWrite:
        break;
    case kReadOneValue:
        if (HiveValue* value = FindValue(*source, valueName)) target->values.push_back(*value);
        break;
    case kReadValueNames:
        target->values = source->values;
        break;
    case kReadSubKeyNames:
        for (const auto& entry : source->subKeys) CreateKeyByPath(*target, {entry.second->name});
        break;
    case kReadTree:
        CopyTree(*source, target);
        break;
    }
    return 0;
}

int ApplyStoredChanges(const std::vector<std::string>* required, const std::vector<RegChange>& changes)
{
    Store& store = TheStore();
    if (LockHive(store) != 0) return -1;
    int result = Refresh(store);
    if (result == 0 && required != nullptr && FindKeyByPath(store.root, *required) == nullptr)
        result = FailRegistry("key not found");
    if (result == 0) result = WriteChanges(store, changes);
    UnlockHive(store);
    return result;
}

int BeginStoredTransaction()
{
    Store& store = TheStore();
    if (LockHive(store) != 0) return -1;
    if (Refresh(store) != 0) {
        UnlockHive(store);
        return -1;
    }
    store.inTransaction = true;
    return 0;
}

int CommitStoredTransaction(const std::vector<RegChange>& changes)
{
    Store& store = TheStore();
    int result = changes.empty() ? 0 : WriteChanges(store, changes);
    store.inTransaction = false;
    UnlockHive(store);
    return result;
}

void AbortStoredTransaction()
{
    // The tree never held the transaction's changes.
    Store& store = TheStore();
    store.inTransaction = false;
    UnlockHive(store);
}

int ReadRegistryFile(const char* path, std::string* bytes)
{
    return ReadImportFile(path, bytes);
}

std::string StoredHivePath()
{
    return HivePath(TheStore());
}

std::string StoredKeyLocation(const std::string& path)
{
    std::string key = "HKEY_LOCAL_MACHINE";
    if (!path.empty()) key += "\\" + path;
    return HivePath(TheStore()) + ": [" + key + "]";
}

void SetStoredHivePath(const char* path)
{
    Store& store = TheStore();
    store.pathChosen = path != nullptr && *path;
    store.hivePath = store.pathChosen ? path : "";
    store.cacheValid = false;
    store.parseFailed = false;
    store.root = HiveKey{};
}

}  // namespace kelvo
