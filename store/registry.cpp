// The registry functions the same on every system: arguments, key paths,
// errors and transactions. A transaction keeps its changes here, in order,
// and every read inside it lays them over what the store holds, so a read
// sees them as it will after the commit; the store applies them in one go at
// the commit. Where keys live is the store's (platform/registry_store.h).
#include "store/registry.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/registry_store.h"
#include "store/hive_format.h"

namespace kelvo {

// A key handle names its key by path, so a key deleted meanwhile (here or by
// another process) is simply not found again.
struct RegistryKeyRecord {
    std::vector<std::string> path;  // below the root
    bool writable;
};

namespace {

struct Registry {
    std::mutex mutex;
    bool inTransaction = false;
    std::vector<RegChange> pending;  // the open transaction's, in order
    // Whether the store refused a key to write inside the open transaction,
    // and why: that transaction can no longer commit whole.
    bool refused = false;
    std::string refusal;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

RegistryKeyRecord localMachine{{}, true};

int JoinPath(RegistryKey parent, const char* path, std::vector<std::string>* full)
{
    if (parent == nullptr || path == nullptr) return FailRegistry("invalid key handle");
    std::vector<std::string> names;
    if (SplitRegistryPath(path, &names) != 0) return FailRegistry(std::string("invalid key path \"") + path + "\"");
    *full = parent->path;
    full->insert(full->end(), names.begin(), names.end());
    return 0;
}

// The key at path as a read sees it: the store's, with the open
// transaction's changes laid over it; null when missing. view owns it.
int ViewKey(const Registry& registry, const std::vector<std::string>& path, RegistryReadScope scope,
            const std::string& valueName, HiveKey* view, HiveKey** key)
{
    if (ReadStoredKey(path, scope, valueName, view) != 0) return -1;
    if (registry.inTransaction) ApplyRegChanges(*view, registry.pending, &path);
    *key = FindKeyByPath(*view, path);
    return 0;
}

// ViewKey under the lock; a missing key fails.
int ReadKey(const std::vector<std::string>& path, RegistryReadScope scope, const std::string& valueName,
            HiveKey* view, HiveKey** key)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (ViewKey(registry, path, scope, valueName, view, key) != 0) return -1;
    return *key != nullptr ? 0 : FailRegistry("key not found");
}

// Whether the key at path exists as a read sees it (1 or 0), or -1.
int KeyExists(const Registry& registry, const std::vector<std::string>& path, RegistryReadScope scope)
{
    HiveKey view;
    HiveKey* key = nullptr;
    if (ViewKey(registry, path, scope, "", &view, &key) != 0) return -1;
    return key != nullptr ? 1 : 0;
}

// KeyExists for a key about to be written: fails where the store refuses
// this process the key. A refusal inside a transaction also fails its
// commit, so a caller that goes on past the failed call still cannot commit
// the rest as if it were all.
int WritableKeyExists(Registry& registry, const std::vector<std::string>& path)
{
    int exists = KeyExists(registry, path, kReadKeyToWrite);
    if (exists < 0 && registry.inTransaction && !registry.refused) {
        registry.refused = true;
        registry.refusal = LastRegistryError();
    }
    return exists;
}

void EndTransaction(Registry& registry)
{
    registry.inTransaction = false;
    registry.pending.clear();
    registry.refused = false;
    registry.refusal.clear();
}

// Applies changes that need the key at required (when given): kept for the
// commit inside a transaction, else written now.
int Change(Registry& registry, const std::vector<std::string>* required, std::vector<RegChange> changes)
{
    if (!registry.inTransaction) return ApplyStoredChanges(required, changes);
    if (required != nullptr) {
        int exists = KeyExists(registry, *required, kReadKey);
        if (exists < 0) return -1;
        if (exists == 0) return FailRegistry("key not found");
    }
    registry.pending.insert(registry.pending.end(), std::make_move_iterator(changes.begin()),
                            std::make_move_iterator(changes.end()));
    return 0;
}

RegChange OpenKeyChange(const std::vector<std::string>& path)
{
    return RegChange{RegChange::kOpenKey, path, {}, 0, {}};
}

}  // namespace

RegistryKey LocalMachineKey()
{
    return &localMachine;
}

int OpenRegistryKey(RegistryKey parent, const char* path, RegistryAccess access, RegistryKey* key)
{
    std::vector<std::string> full;
    if (key == nullptr) return FailRegistry("invalid argument");
    if (JoinPath(parent, path, &full) != 0) return -1;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    int exists = access == kRegistryReadWrite ? WritableKeyExists(registry, full) : KeyExists(registry, full, kReadKey);
    if (exists < 0) return -1;
    if (exists == 0) return FailRegistry("key not found");
    *key = new RegistryKeyRecord{std::move(full), access == kRegistryReadWrite};
    return 0;
}

int CreateRegistryKey(RegistryKey parent, const char* path, RegistryKey* key)
{
    std::vector<std::string> full;
    if (key == nullptr) return FailRegistry("invalid argument");
    if (JoinPath(parent, path, &full) != 0) return -1;
    if (!parent->writable) return FailRegistry("key opened for reading only");
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    int exists = WritableKeyExists(registry, full);
    if (exists < 0) return -1;
    // An existing key needs no write.
    if (exists == 0 && Change(registry, &parent->path, {OpenKeyChange(full)}) != 0) return -1;
    *key = new RegistryKeyRecord{std::move(full), true};
    return 0;
}

int EnumRegistryKey(RegistryKey key, std::uint32_t index, char* name, std::size_t capacity)
{
    if (key == nullptr || name == nullptr) return FailRegistry("invalid argument");
    HiveKey view;
    HiveKey* found = nullptr;
    if (ReadKey(key->path, kReadSubKeyNames, "", &view, &found) != 0) return -1;
    // The map's order, by upper-cased name, is the enumeration order.
    if (index >= found->subKeys.size()) return FailRegistry("no sub-key at that index");
    auto entry = found->subKeys.begin();
    std::advance(entry, index);
    const std::string& subName = entry->second->name;
    if (subName.size() + 1 > capacity) return FailRegistry("name does not fit the buffer");
    std::memcpy(name, subName.c_str(), subName.size() + 1);
    return 0;
}

int EnumRegistryValue(RegistryKey key, std::uint32_t index, std::string* name)
{
    if (key == nullptr || name == nullptr) return FailRegistry("invalid argument");
    HiveKey view;
    HiveKey* found = nullptr;
    if (ReadKey(key->path, kReadValueNames, "", &view, &found) != 0) return -1;
    if (index >= found->values.size()) return FailRegistry("no value at that index");
    *name = found->values[index].name;
    return 0;
}

int QueryRegistryValue(RegistryKey key, const char* name, void* data, std::size_t capacity, std::size_t* size,
                       std::uint32_t* type)
{
    if (key == nullptr) return FailRegistry("invalid key handle");
    std::string valueName = name != nullptr ? name : "";
    HiveKey view;
    HiveKey* found = nullptr;
    if (ReadKey(key->path, kReadOneValue, valueName, &view, &found) != 0) return -1;
    HiveValue* value = FindValue(*found, valueName);
    if (value == nullptr) return FailRegistry("value not found");
    if (size != nullptr) *size = value->data.size();
    if (type != nullptr) *type = value->type;
    if (data == nullptr) return 0;
    if (value->data.size() > capacity) return FailRegistry("data does not fit the buffer");
    if (!value->data.empty()) std::memcpy(data, value->data.data(), value->data.size());
    return 0;
}

int SetRegistryText(RegistryKey key, const char* name, const char* text)
{
    if (text == nullptr) return FailRegistry("invalid argument");
    return SetRegistryValue(key, name, kRegSz, text, std::strlen(text) + 1);
}

int SetRegistryValue(RegistryKey key, const char* name, std::uint32_t type, const void* data, std::size_t size)
{
    if (key == nullptr || (data == nullptr && size > 0)) return FailRegistry("invalid argument");
    std::string valueName = name != nullptr ? name : "";
    if (!IsValidValueName(valueName)) return FailRegistry("invalid value name");
    if (!key->writable) return FailRegistry("key opened for reading only");
    std::string bytes = size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return Change(registry, &key->path,
                  {OpenKeyChange(key->path), RegChange{RegChange::kSetValue, {}, valueName, type, std::move(bytes)}});
}

int DeleteRegistryKey(RegistryKey parent, const char* path)
{
    std::vector<std::string> full;
    if (JoinPath(parent, path, &full) != 0) return -1;
    if (full.size() == parent->path.size()) return FailRegistry("no key to delete");
    if (!parent->writable) return FailRegistry("key opened for reading only");
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return Change(registry, &full, {RegChange{RegChange::kDeleteKey, full, {}, 0, {}}});
}

int CloseRegistryKey(RegistryKey key)
{
    if (key == nullptr) return FailRegistry("invalid key handle");
    if (key != &localMachine) delete key;
    return 0;
}

int BeginRegistryTransaction()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (registry.inTransaction) return FailRegistry("a transaction is already open");
    if (BeginStoredTransaction() != 0) return -1;
    EndTransaction(registry);
    registry.inTransaction = true;
    return 0;
}

int CommitRegistryTransaction()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (!registry.inTransaction) return FailRegistry("no transaction is open");
    if (registry.refused) {
        std::string refusal = std::move(registry.refusal);
        EndTransaction(registry);
        AbortStoredTransaction();
        return FailRegistry(std::move(refusal));
    }
    int result = CommitStoredTransaction(registry.pending);
    EndTransaction(registry);
    return result;
}

void AbortRegistryTransaction()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (!registry.inTransaction) return;
    EndTransaction(registry);
    AbortStoredTransaction();
}

int ImportRegistryFile(const char* path)
{
    if (path == nullptr) return FailRegistry("invalid argument");
    std::string bytes;
    if (ReadRegistryFile(path, &bytes) != 0) return -1;
    std::vector<RegChange> changes;
    std::string error;
    // The whole file is parsed first: a file with a fault changes nothing.
    if (ParseRegFile(bytes, kRegFileImport, path, &changes, &error) != 0) return FailRegistry(error);
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return Change(registry, nullptr, std::move(changes));
}

int ExportRegistry(const char* keyPath, std::string* text)
{
    if (keyPath == nullptr || text == nullptr) return FailRegistry("invalid argument");
    std::vector<std::string> names;
    if (SplitRegistryPath(keyPath, &names) != 0)
        return FailRegistry(std::string("invalid key path \"") + keyPath + "\"");
    HiveKey view;
    HiveKey* found = nullptr;
    if (ReadKey(names, kReadTree, "", &view, &found) != 0) return -1;
    // Export under the names as stored, not as asked for.
    std::string storedPath;
    HiveKey* key = &view;
    for (const std::string& name : names) {
        key = FindSubKey(*key, name);
        if (!storedPath.empty()) storedPath += '\\';
        storedPath += key->name;
    }
    *text = FormatRegFile(*found, storedPath);
    return 0;
}

std::string FormatRegistryValue(const char* name, std::uint32_t type, const void* data, std::size_t size)
{
    return FormatRegValue(name != nullptr ? name : "", type, std::string_view(static_cast<const char*>(data), size));
}

std::string FormatRegistryData(std::uint32_t type, const void* data, std::size_t size)
{
    return FormatRegData(type, std::string_view(static_cast<const char*>(data), size));
}

const char* LastRegistryError()
{
    return RegistryFailureReason().c_str();
}

std::string RegistryHivePath()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return StoredHivePath();
}

std::string RegistryKeyLocation(const char* keyPath)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    return StoredKeyLocation(keyPath != nullptr ? keyPath : "");
}

void SetRegistryHivePath(const char* path)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (registry.inTransaction) {
        EndTransaction(registry);
        AbortStoredTransaction();
    }
    SetStoredHivePath(path);
}

}  // namespace kelvo
