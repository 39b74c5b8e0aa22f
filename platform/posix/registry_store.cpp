// The hive: HKEY_LOCAL_MACHINE in one REGEDIT4 file, kept in memory as last
// read and re-read when the file changed. Each change is written whole under
// the hive's lock; a transaction holds the lock from its start to its end.
#include "platform/registry_store.h"

#include "platform/files.h"
#include "platform/hive_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvo {
namespace {

constexpr const char* kDefaultHivePath = "/etc/kelvo/hklm.reg";
constexpr const char* kHivePathVariable = "KELVO_REGISTRY";
constexpr mode_t kNewHiveMode = 0644;

// What tells one state of the hive file from another. A value-initialized one has exists false and
// stands for a missing file.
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
    // Two missing files are the same; the other fields mean nothing then.
    if (!a.exists) return true;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtimeSeconds == b.mtimeSeconds &&
           a.mtimeNanoseconds == b.mtimeNanoseconds;
}

FileIdentity IdentityOf(const struct stat& info)
{
    return FileIdentity{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// The tree as last read from (or written to) the hive.
struct Store {
    bool pathChosen = false;
    std::string hivePath;
    // True while root and identity match the last look at the file, which includes a missing file
    // and one that did not parse.
    bool cacheValid = false;
    FileIdentity identity{};
    // A failed parse is remembered with its message, so an unchanged broken file gives the same
    // error again without being parsed again.
    bool parseFailed = false;
    std::string parseError;
    HiveKey root;
    bool inTransaction = false;  // this process holds the lock for one
    // The descriptor that holds the lock, from LockHive to UnlockHive; -1 while the lock is not
    // held.
    int lockFile = -1;
};

Store& TheStore()
{
    static Store store;
    return store;
}

int FailWithErrno(const char* what, const std::string& path)
{
    return FailRegistry(std::string(what) + " " + path + ": " + std::strerror(errno));
}

const std::string& HivePath(Store& store)
{
    // The path is chosen on first use and then kept: a later change of the environment variable
    // has no effect until SetStoredHivePath clears the choice. An empty variable counts as unset.
    if (!store.pathChosen) {
        const char* fromEnvironment = std::getenv(kHivePathVariable);
        store.hivePath = fromEnvironment != nullptr && *fromEnvironment ? fromEnvironment : kDefaultHivePath;
        store.pathChosen = true;
    }
    return store.hivePath;
}

// "/etc/kelvo/hklm.reg" gives "/etc/kelvo", "/hklm.reg" gives "/", and a bare "hklm.reg" gives
// ".", the current folder.
std::string ParentFolder(const std::string& path)
{
    std::size_t slash = path.rfind('/');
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
        // A missing hive reads as an empty tree, not as an error. The tree is reset only if it
        // came from a file that existed or is not valid.
        if (!store.cacheValid || store.identity.exists) {
            store.root = HiveKey{};
            store.identity = FileIdentity{};
            store.parseFailed = false;
            store.cacheValid = true;
        }
        return 0;
    }
    struct stat info{};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return FailWithErrno("cannot read", path);
    }
    // The identity comes from the open descriptor, not the path, so it belongs to the file whose
    // bytes are read even if a writer renames a new hive into place meanwhile.
    FileIdentity current = IdentityOf(info);
    if (store.cacheValid && SameIdentity(current, store.identity)) {
        close(fd);
        return store.parseFailed ? FailRegistry(store.parseError) : 0;
    }
    std::string bytes;
    int readResult = ReadDescriptor(fd, &bytes);
    // close may change errno, so the read's error is kept for the message.
    int saved = errno;
    close(fd);
    if (readResult != 0) {
        errno = saved;
        store.cacheValid = false;
        return FailWithErrno("cannot read", path);
    }
    std::vector<RegChange> changes;
    std::string error;
    // The identity is stored before parsing, so a parse failure is cached under it as well.
    store.identity = current;
    store.cacheValid = true;
    if (ParseRegFile(bytes, kRegFileHive, path, &changes, &error) != 0) {
        store.root = HiveKey{};
        store.parseFailed = true;
        store.parseError = error;
        return FailRegistry(error);
    }
    // The file is applied to an empty tree, not to the old one, so keys and values no longer in
    // the file disappear from memory.
    HiveKey fresh;
    ApplyRegChanges(fresh, changes);
    store.root = std::move(fresh);
    store.parseFailed = false;
    return 0;
}

// Waits until the lock is granted. The lock sits on a file of its own, such as
// "/etc/kelvo/hklm.reg.lock", because WriteHive replaces the hive by rename: a lock on the hive
// itself would stay with the old file while others locked the new one.
int LockHive(Store& store)
{
    const std::string& path = HivePath(store);
    std::string lockPath = path + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewHiveMode);
    if (fd < 0 && errno == ENOENT) {
        // The first write creates the hive's folder.
        std::string folder = ParentFolder(path);
        if (CreateDirectories(folder.c_str()) != 0) return FailWithErrno("cannot create", folder);
        fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kNewHiveMode);
    }
    if (fd < 0) return FailWithErrno("cannot lock", lockPath);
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
    // Does nothing when no lock is held, so a second call is harmless.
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
    // An existing hive keeps its permission bits; the mask drops the file type bits from st_mode.
    // A new hive gets kNewHiveMode.
    if (stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return FailWithErrno("cannot write", temporary);
    // fchmod is needed because the umask cuts the mode given to open, and a temporary file left
    // from before keeps its old mode. fsync comes before the rename, so the hive's name never
    // points at contents that have not reached the disk.
    bool written = fchmod(fd, mode) == 0 && WriteAll(fd, text) == 0 && fsync(fd) == 0;
    int saved = errno;
    // An error from close is taken only if all went well before it; otherwise the first error is
    // the one reported.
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
    // The new file's identity is stored, so the next Refresh recognises this process's own write
    // and does not read it back.
    if (stat(path.c_str(), &info) != 0) return FailWithErrno("cannot read", path);
    store.identity = IdentityOf(info);
    store.cacheValid = true;
    store.parseFailed = false;
    return 0;
}

// Copies the values and then each subkey in turn, down the whole tree. Subkeys are created under
// the name held in the key itself, not under the map's key.
void CopyTree(const HiveKey& from, HiveKey* to)
{
    to->values = from.values;
    for (const auto& entry : from.subKeys) CopyTree(*entry.second, &CreateKeyByPath(*to, {entry.second->name}));
}

// Writes the tree once with the lock held.
int WriteChanges(Store& store, const std::vector<RegChange>& changes)
{
    // Memory is changed first, since WriteHive formats the file from the tree.
    ApplyRegChanges(store.root, changes);
    if (WriteHive(store) == 0) return 0;
    // The tree holds what the file does not: read the file again.
    store.cacheValid = false;
    return -1;
}

}  // namespace

// Fills the view with the keys along the path, then with as much of the last key as the scope asks
// for. A key that is not there is no error: for Software\A where only Software exists, the view
// holds an empty Software and the result is 0.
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
        // The view takes the name as the hive holds it, not as the caller wrote it.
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
    // Refreshing under the lock picks up what other processes wrote before it was granted; changes
    // made to an older tree would undo theirs when the whole file is written.
    int result = Refresh(store);
    // A null required path skips the check. Otherwise a missing key fails the call before anything
    // is changed or written.
    if (result == 0 && required != nullptr && FindKeyByPath(store.root, *required) == nullptr)
        result = FailRegistry("key not found");
    if (result == 0) result = WriteChanges(store, changes);
    UnlockHive(store);
    return result;
}

// On success the lock stays held until CommitStoredTransaction or AbortStoredTransaction releases
// it; on failure it is already released.
int BeginStoredTransaction()
{
    Store& store = TheStore();
    if (LockHive(store) != 0) return -1;
    if (Refresh(store) != 0) {
        UnlockHive(store);
        return -1;
    }
    // Set only after the refresh, because Refresh returns at once while it is set and would leave
    // an old tree in use.
    store.inTransaction = true;
    return 0;
}

int CommitStoredTransaction(const std::vector<RegChange>& changes)
{
    Store& store = TheStore();
    // Without changes the file is not written, so its modification time stays and other processes
    // need not read it again.
    int result = changes.empty() ? 0 : WriteChanges(store, changes);
    // The transaction ends even when the write failed. With the flag cleared, the next Refresh can
    // read the file again and drop the changes that were not saved.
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
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailWithErrno("cannot read", path);
    int result = ReadDescriptor(fd, bytes);
    int saved = errno;
    close(fd);
    errno = saved;
    return result == 0 ? 0 : FailWithErrno("cannot read", path);
}

std::string StoredHivePath()
{
    return HivePath(TheStore());
}

std::string StoredKeyLocation(const std::string& path)
{
    std::string key = "HKEY_LOCAL_MACHINE";
    // For Software\A under the default hive the result is "/etc/kelvo/hklm.reg:
    // [HKEY_LOCAL_MACHINE\Software\A]"; an empty path names the root alone.
    if (!path.empty()) key += "\\" + path;
    return HivePath(TheStore()) + ": [" + key + "]";
}

void SetStoredHivePath(const char* path)
{
    Store& store = TheStore();
    // A null or empty path undoes the choice: the next HivePath takes the environment variable or
    // the default again.
    store.pathChosen = path != nullptr && *path;
    store.hivePath = store.pathChosen ? path : "";
    // The tree in memory came from the previous path, so the next Refresh must read the file
    // whatever its identity.
    store.cacheValid = false;
    store.parseFailed = false;
    store.root = HiveKey{};
}

}  // namespace kelvo
