/*
 * Keeps a registry tree in a text file, the hive, shared between threads and processes. One Store
 * holds the tree as last read; its mutex orders the threads, and a file lock beside the hive
 * orders the writing processes. Reads go through Refresh, which parses the hive again when its
 * identity has changed. Writes go through ChangeHive, which locks, refreshes, changes the tree and
 * replaces the file, unless a transaction is open: then changes gather in memory until the commit
 * writes them once. Failures leave a text for LastRegistryError.
 */
#include "platform/registry.h"

#include "platform/files.h"
#include "platform/hive_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvo {

// A key handle names its key by path, so a key deleted meanwhile (here or by
// another process) is simply not found again.
struct RegistryKeyRecord {
    // The names from the root down; empty for the root itself.
    std::vector<std::string> path;
    // Checked by the calls that create, set or delete. Closing and reading work without it.
    bool writable;
};

namespace {

constexpr const char* kDefaultHivePath = "/etc/kelvo/hklm.reg";
constexpr const char* kHivePathVariable = "KELVO_REGISTRY";
constexpr mode_t kNewHiveMode = 0644;

// Tells whether the hive is still the file last read. A replacement by rename shows in the inode,
// a write in place in the size or the time.
struct FileIdentity {
    bool exists;
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t mtimeSeconds;
    long mtimeNanoseconds;
};

bool SameIdentity(const FileIdentity& a, const FileIdentity& b)
{
    if (a.exists != b.exists) return false;
    // Two missing files are the same, whatever the other fields hold.
    if (!a.exists) return true;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtimeSeconds == b.mtimeSeconds &&
           a.mtimeNanoseconds == b.mtimeNanoseconds;
}

FileIdentity IdentityOf(const struct stat& info)
{
    return FileIdentity{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// The tree as last read from (or written to) the hive, guarded by one mutex.
struct Store {
    std::mutex mutex;
    // False means that the next HivePath call looks at the environment variable again.
    bool pathChosen = false;
    std::string hivePath;
    // Says that root and identity belong together. It is cleared whenever memory may differ from
    // the disk, which forces the next Refresh to read.
    bool cacheValid = false;
    FileIdentity identity{};
    // Remembered with the identity, so an unchanged hive that does not parse fails again with the
    // same text without being read.
    bool parseFailed = false;
    std::string parseError;
    HiveKey root;
    // Belongs to the process, not to a thread: while it is set, changes from other threads join
    // the transaction too.
    bool inTransaction = false;
    bool transactionDirty = false;
    // The descriptor holding the lock, or -1 when this process does not hold it.
    int lockFile = -1;
};

Store& TheStore()
{
    static Store store;
    return store;
}

// Each thread has its own text, so a failure elsewhere does not overwrite it.
thread_local std::string lastError;
// The root handle. It is not allocated, which is why CloseRegistryKey must not delete it.
RegistryKeyRecord localMachine{{}, true};

int Fail(std::string reason)
{
    lastError = std::move(reason);
    return -1;
}

// Reads errno, so callers must restore it first if a close or unlink came after the failing call.
int FailWithErrno(const char* what, const std::string& path)
{
    return Fail(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Call it with the store's mutex held, since the first call fills in the path. An empty variable
// counts as unset.
const std::string& HivePath(Store& store)
{
    if (!store.pathChosen) {
        const char* fromEnvironment = std::getenv(kHivePathVariable);
        store.hivePath = fromEnvironment != nullptr && *fromEnvironment ? fromEnvironment : kDefaultHivePath;
        store.pathChosen = true;
    }
    return store.hivePath;
}

std::string ParentFolder(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    // "/etc/kelvo/hklm.reg" gives "/etc/kelvo", "/hklm.reg" gives "/" and a bare "hklm.reg" gives
    // ".".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Reads the rest of fd; -1 with errno on failure.
int ReadDescriptor(int fd, std::string* bytes)
{
    bytes->clear();
    char block[65536];
    for (;;) {
        ssize_t count = read(fd, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) return 0;
        bytes->append(block, static_cast<std::size_t>(count));
    }
}

int ReadRegFile(const std::string& path, std::string* bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailWithErrno("cannot read", path);
    int result = ReadDescriptor(fd, bytes);
    // close may change errno, which the message below still needs.
    int saved = errno;
    close(fd);
    errno = saved;
    return result == 0 ? 0 : FailWithErrno("cannot read", path);
}

// Brings the tree up to date with the hive; re-reads only when the file's
// identity, size or modification time changed. Needs no write permission
// and creates nothing.
int Refresh(Store& store)
{
    // In a transaction this process holds the lock: memory is the truth.
    if (store.inTransaction) return 0;
    const std::string& path = HivePath(store);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return FailWithErrno("cannot read", path);
        // A missing hive is an empty tree, not an error. The tree is cleared once and then kept
        // until a file appears.
        if (!store.cacheValid || store.identity.exists) {
            store.root = HiveKey{};
            store.identity = FileIdentity{};
            store.parseFailed = false;
            store.cacheValid = true;
        }
        return 0;
    }
    struct stat info{};
    // The identity is taken before the bytes are read. If the file is written during the reading,
    // the next call sees another identity and reads again.
    if (fstat(fd, &info) != 0) {
        close(fd);
        return FailWithErrno("cannot read", path);
    }
    FileIdentity current = IdentityOf(info);
    if (store.cacheValid && SameIdentity(current, store.identity)) {
        close(fd);
        return store.parseFailed ? Fail(store.parseError) : 0;
    }
    std::string bytes;
    int readResult = ReadDescriptor(fd, &bytes);
    int saved = errno;
    close(fd);
    if (readResult != 0) {
        errno = saved;
        store.cacheValid = false;
        return FailWithErrno("cannot read", path);
    }
    std::vector<RegChange> changes;
    std::string error;
    // Stored before parsing, so that a parse failure is cached as well.
    store.identity = current;
    store.cacheValid = true;
    if (ParseRegFile(bytes, kRegFileHive, path, &changes, &error) != 0) {
        store.root = HiveKey{};
        store.parseFailed = true;
        store.parseError = error;
        return Fail(error);
    }
    // The hive is applied to an empty tree, so keys and values no longer in the file disappear
    // from memory.
    HiveKey fresh;
    ApplyRegChanges(fresh, changes);
    store.root = std::move(fresh);
    store.parseFailed = false;
    return 0;
}

int LockHive(Store& store)
{
    const std::string& path = HivePath(store);
    // The lock needs a file of its own. WriteHive replaces the hive by rename, so a lock on the
    // hive would stay with the old file and not hold off a process that opens the new one.
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewHiveMode);
    if (fd < 0 && errno == ENOENT) {
        // The first write creates the hive's folder.
        std::string folder = ParentFolder(path);
        if (CreateDirectories(folder.c_str()) != 0) return FailWithErrno("cannot create", folder);
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewHiveMode);
    }
    if (fd < 0) return FailWithErrno("cannot lock", lockPath);
    // Waits until another holder lets go. The store's mutex is held meanwhile, so this process's
    // other registry calls wait as well.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        close(fd);
        errno = saved;
        return FailWithErrno("cannot lock", lockPath);
    }
    store.lockFile = fd;
    return 0;
}

void UnlockHive(Store& store)
{
    // Does nothing without a lock. The lock file itself stays, since removing it would let two
    // processes lock different files under one name.
    if (store.lockFile < 0) return;
    flock(store.lockFile, LOCK_UN);
    close(store.lockFile);
    store.lockFile = -1;
}

int WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return -1;
        done += static_cast<std::size_t>(count);
    }
    return 0;
}

// Writes the tree beside the hive, then renames it over: a reader sees the
// old file or the new one, never half of one. Called with the lock held.
int WriteHive(Store& store)
{
    const std::string& path = HivePath(store);
    std::string temporary = path + ".tmp";
    std::string text = FormatRegFile(store.root, "");
    mode_t mode = kNewHiveMode;
    struct stat info{};
    // An existing hive keeps its permission bits; a new one gets kNewHiveMode.
    if (stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return FailWithErrno("cannot write", temporary);
    // fchmod undoes what the umask took off. fsync must come before the rename, or a crash could
    // leave the new name on a file whose bytes never reached the disk.
    bool written = fchmod(fd, mode) == 0 && WriteAll(fd, text) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        errno = saved;
        return FailWithErrno("cannot write", path);
    }
    // The rename lasts only once the folder's entry is on disk too.
    std::string folder = ParentFolder(path);
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    // Takes over the new file's identity, so the next Refresh does not read back what this process
    // just wrote.
    if (stat(path.c_str(), &info) != 0) return FailWithErrno("cannot read", path);
    store.identity = IdentityOf(info);
    store.cacheValid = true;
    store.parseFailed = false;
    return 0;
}

// Applies change (which leaves the tree untouched when it fails) as one
// durable write under the hive's lock, or to memory inside a transaction.
template <typename Change>
int ChangeHive(Change&& change)
{
    // Takes the mutex itself, so no caller may already hold it: std::mutex is not recursive.
    // change runs on the tree and returns 0 to have it kept.
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction) {
        if (change(store.root) != 0) return -1;
        store.transactionDirty = true;
        return 0;
    }
    if (LockHive(store) != 0) return -1;
    // Refreshing under the lock picks up what other processes wrote before it was granted. Working
    // on an older tree would write their changes away.
    int result = Refresh(store);
    if (result == 0) result = change(store.root);
    if (result == 0 && WriteHive(store) != 0) {
        // The tree already has a change the disk may lack, so the next read must start from the
        // file.
        store.cacheValid = false;
        result = -1;
    }
    UnlockHive(store);
    return result;
}

// Builds the full path from the root by appending the split names to the parent's. It touches no
// shared state and therefore needs no mutex.
int JoinPath(RegistryKey parent, const char* path, std::vector<std::string>* full)
{
    if (parent == nullptr || path == nullptr) return Fail("invalid key handle");
    std::vector<std::string> names;
    if (SplitRegistryPath(path, &names) != 0) return Fail(std::string("invalid key path \"") + path + "\"");
    *full = parent->path;
    full->insert(full->end(), names.begin(), names.end());
    return 0;
}

// The pointer leads into the store's tree and holds only while the mutex is held, since a later
// Refresh may replace that tree.
HiveKey* ResolveKey(Store& store, const std::vector<std::string>& path)
{
    HiveKey* key = FindKeyByPath(store.root, path);
    if (key == nullptr) Fail("key not found");
    return key;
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
    // The key must exist now, but the handle stores just its path; later calls look it up again.
    if (Refresh(store) != 0 || ResolveKey(store, full) == nullptr) return -1;
    *key = new RegistryKeyRecord{std::move(full), access == kRegistryReadWrite};
    return 0;
}

int CreateRegistryKey(RegistryKey parent, const char* path, RegistryKey* key)
{
    std::vector<std::string> full;
    if (key == nullptr) return Fail("invalid argument");
    if (JoinPath(parent, path, &full) != 0) return -1;
    if (!parent->writable) return Fail("key opened for reading only");
    Store& store = TheStore();
    bool exists = false;
    {
        // This block ends the guard before ChangeHive locks the same mutex.
        std::lock_guard<std::mutex> guard(store.mutex);
        if (Refresh(store) != 0) return -1;
        exists = FindKeyByPath(store.root, full) != nullptr;
    }
    // An existing key needs no write.
    if (!exists) {
        int result = ChangeHive([&](HiveKey& root) {
            // The parent is looked up again because it may have been deleted since the check
            // above, when neither mutex nor file lock was held.
            if (FindKeyByPath(root, parent->path) == nullptr) return Fail("key not found");
            CreateKeyByPath(root, full);
            return 0;
        });
        if (result != 0) return -1;
    }
    *key = new RegistryKeyRecord{std::move(full), true};
    return 0;
}

int EnumRegistryKey(RegistryKey key, std::uint32_t index, char* name, std::size_t capacity)
{
    if (key == nullptr || name == nullptr) return Fail("invalid argument");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (Refresh(store) != 0) return -1;
    HiveKey* found = ResolveKey(store, key->path);
    if (found == nullptr) return -1;
    // The index is a position in the present tree. Deleting sub-key 0 moves sub-key 1 to 0, so a
    // loop that deletes as it goes must not advance past it.
    if (index >= found->subKeys.size()) return Fail("no sub-key at that index");
    auto entry = found->subKeys.begin();
    std::advance(entry, index);
    const std::string& subName = entry->second->name;
    // The capacity includes the NUL: the name "Run" needs 4 bytes.
    if (subName.size() + 1 > capacity) return Fail("name does not fit the buffer");
    std::memcpy(name, subName.c_str(), subName.size() + 1);
    return 0;
}

int EnumRegistryValue(RegistryKey key, std::uint32_t index, std::string* name)
{
    if (key == nullptr || name == nullptr) return Fail("invalid argument");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (Refresh(store) != 0) return -1;
    HiveKey* found = ResolveKey(store, key->path);
    if (found == nullptr) return -1;
    if (index >= found->values.size()) return Fail("no value at that index");
    *name = found->values[index].name;
    return 0;
}

int QueryRegistryValue(RegistryKey key, const char* name, void* data, std::size_t capacity, std::size_t* size,
                       std::uint32_t* type)
{
    if (key == nullptr) return Fail("invalid key handle");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (Refresh(store) != 0) return -1;
    HiveKey* found = ResolveKey(store, key->path);
    if (found == nullptr) return -1;
    HiveValue* value = FindValue(*found, name != nullptr ? name : "");
    if (value == nullptr) return Fail("value not found");
    // Size and type are set before the capacity check. A caller can ask with null data for the
    // size, or learn it from a call whose buffer was too small.
    if (size != nullptr) *size = value->data.size();
    if (type != nullptr) *type = value->type;
    if (data == nullptr) return 0;
    if (value->data.size() > capacity) return Fail("data does not fit the buffer");
    if (!value->data.empty()) std::memcpy(data, value->data.data(), value->data.size());
    return 0;
}

int SetRegistryText(RegistryKey key, const char* name, const char* text)
{
    if (text == nullptr) return Fail("invalid argument");
    // The stored data includes the NUL: "abc" becomes 4 bytes.
    return SetRegistryValue(key, name, kRegSz, text, std::strlen(text) + 1);
}

int SetRegistryValue(RegistryKey key, const char* name, std::uint32_t type, const void* data,
                     std::size_t size)
{
    // Null data is accepted with size 0 and stores an empty value.
    if (key == nullptr || (data == nullptr && size > 0)) return Fail("invalid argument");
    std::string valueName = name != nullptr ? name : "";
    if (!IsValidValueName(valueName)) return Fail("invalid value name");
    if (!key->writable) return Fail("key opened for reading only");
    std::string bytes = size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
    return ChangeHive([&](HiveKey& root) {
        HiveKey* found = FindKeyByPath(root, key->path);
        if (found == nullptr) return Fail("key not found");
        StoreValue(*found, valueName, type, bytes);
        return 0;
    });
}

int DeleteRegistryKey(RegistryKey parent, const char* path)
{
    std::vector<std::string> full;
    if (JoinPath(parent, path, &full) != 0) return -1;
    // The path added no name, so the target would be the parent key itself.
    if (full.size() == parent->path.size()) return Fail("no key to delete");
    if (!parent->writable) return Fail("key opened for reading only");
    return ChangeHive([&](HiveKey& root) {
        if (RemoveKeyByPath(root, full) != 0) return Fail("key not found");
        return 0;
    });
}

int CloseRegistryKey(RegistryKey key)
{
    if (key == nullptr) return Fail("invalid key handle");
    if (key != &localMachine) delete key;
    return 0;
}

int BeginRegistryTransaction()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (store.inTransaction) return Fail("a transaction is already open");
    // The file lock is held from here to the commit or abort, so writers in other processes wait.
    // Their reads take no lock and see the hive as it was.
    if (LockHive(store) != 0) return -1;
    if (Refresh(store) != 0) {
        UnlockHive(store);
        return -1;
    }
    store.inTransaction = true;
    store.transactionDirty = false;
    return 0;
}

int CommitRegistryTransaction()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (!store.inTransaction) return Fail("no transaction is open");
    int result = 0;
    // A transaction without changes leaves the file alone. If the write fails, the transaction
    // still ends and its changes are dropped at the next read.
    if (store.transactionDirty && WriteHive(store) != 0) {
        store.cacheValid = false;
        result = -1;
    }
    store.inTransaction = false;
    UnlockHive(store);
    return result;
}

void AbortRegistryTransaction()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (!store.inTransaction) return;
    store.inTransaction = false;
    // Forget the changes: the next read takes the hive as it is on disk.
    if (store.transactionDirty) store.cacheValid = false;
    UnlockHive(store);
}

int ImportRegistryFile(const char* path)
{
    if (path == nullptr) return Fail("invalid argument");
    std::string bytes;
    if (ReadRegFile(path, &bytes) != 0) return -1;
    std::vector<RegChange> changes;
    std::string error;
    // The whole file is parsed before the hive is locked, so one that does not parse changes
    // nothing. Its changes then go in as a single write.
    if (ParseRegFile(bytes, kRegFileImport, path, &changes, &error) != 0) return Fail(error);
    return ChangeHive([&](HiveKey& root) {
        ApplyRegChanges(root, changes);
        return 0;
    });
}

int ExportRegistry(const char* keyPath, std::string* text)
{
    if (keyPath == nullptr || text == nullptr) return Fail("invalid argument");
    std::vector<std::string> names;
    if (SplitRegistryPath(keyPath, &names) != 0) return Fail(std::string("invalid key path \"") + keyPath + "\"");
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    if (Refresh(store) != 0) return -1;
    // Export under the names as stored, not as asked for.
    HiveKey* key = &store.root;
    std::string storedPath;
    for (const std::string& name : names) {
        // Walks down one name at a time to collect each stored name. With no names the loop is
        // skipped and the whole tree is exported under an empty path.
        key = FindSubKey(*key, name);
        if (key == nullptr) return Fail("key not found");
        if (!storedPath.empty()) storedPath += '\\';
        storedPath += key->name;
    }
    *text = FormatRegFile(*key, storedPath);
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

const char* LastRegistryError()
{
    // The pointer is good until the calling thread's next failure. A success does not clear the
    // text, so read it only after a failed call.
    return lastError.c_str();
}

std::string RegistryHivePath()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    return HivePath(store);
}

void SetRegistryHivePath(const char* path)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.mutex);
    // An open transaction ends without a write, and its lock is released, before the path changes.
    if (store.inTransaction) {
        store.inTransaction = false;
        UnlockHive(store);
    }
    // A null or empty path returns the choice to the environment variable or the default at the
    // next HivePath call.
    store.pathChosen = path != nullptr && *path;
    store.hivePath = store.pathChosen ? path : "";
    store.cacheValid = false;
    store.parseFailed = false;
    store.root = HiveKey{};
}

}  // namespace kelvo
