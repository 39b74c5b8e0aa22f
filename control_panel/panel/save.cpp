// Writing the changed areas of the working copy back to the registry.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/trace.h"
#include "store/registry.h"

namespace kelvo::panel {

namespace {

void Write(RegistryKey key, const char* name, std::string_view text, const char* trace)
{
    std::string value(text);
    if ((key == nullptr || SetRegistryText(key, name, value.c_str()) != 0) && trace != nullptr)
        Trace(trace);
}

void WriteFlag(RegistryKey key, const char* name, bool on, const char* trace)
{
    Write(key, name, on ? schema::kFlagOn : schema::kFlagOff, trace);
}

void WriteCount(RegistryKey key, const char* name, std::size_t count, const char* trace)
{
    FixedText<24> text;
    text.AppendNumber(static_cast<long long>(count));
    Write(key, name, text, trace);
}

RegistryKey Create(RegistryKey parent, std::string_view path)
{
    std::string name(path);
    RegistryKey key = nullptr;
    if (parent == nullptr || CreateRegistryKey(parent, name.c_str(), &key) != 0) return nullptr;
    return key;
}

void Close(RegistryKey key)
{
    // The changes were written by the calls before; closing loses nothing.
    if (key != nullptr) static_cast<void>(CloseRegistryKey(key));
}

// Texts compare by their characters, everything else as it is.
template <class Value>
bool Same(const Value& a, const Value& b)
{
    return a == b;
}

template <std::size_t N>
bool Same(const FixedText<N>& a, const FixedText<N>& b)
{
    return a.view() == b.view();
}

// Writes a value only when the administrator changed it: what another tool
// changed meanwhile in a value the panel did not touch survives, and a value
// the panel holds cut is never written back cut.
template <class Value>
void WriteChanged(RegistryKey key, const char* name, const Value& now, const Value& before,
                  const char* trace)
{
    if (!Same(now, before)) Write(key, name, now, trace);
}

void WriteChangedFlag(RegistryKey key, const char* name, bool now, bool before, const char* trace)
{
    if (now != before) WriteFlag(key, name, now, trace);
}

void SaveGeneral(RegistryKey root, const WorkingCopy& copy, const WorkingCopy& loaded)
{
    RegistryKey httpd = Create(root, schema::kHttpdName);
    WriteChanged(httpd, schema::kPortNumber, copy.portNumber, loaded.portNumber, nullptr);
    WriteChanged(httpd, schema::kNumberOfThreads, copy.numThreads, loaded.numThreads, nullptr);
    WriteChanged(httpd, schema::kErrorMessagePath, copy.errorMsgPath, loaded.errorMsgPath, nullptr);
    WriteChanged(httpd, schema::kTempDirectory, copy.tempPath, loaded.tempPath, nullptr);
    Close(httpd);
}

void SaveLogs(RegistryKey root, const WorkingCopy& copy, const WorkingCopy& loaded)
{
    RegistryKey logs = Create(root, schema::kLogsName);
    WriteChanged(logs, schema::kLogPath, copy.logPath, loaded.logPath, nullptr);
    const LogFlagField* field = kLogFlagFields;
    for (const schema::LogFlags& log : schema::kLogFlags) {
        RegistryKey key = Create(logs, log.keyName);
        for (std::size_t i = 0; i < log.flagCount; ++i, ++field)
            WriteChangedFlag(key, log.flags[i].name, copy.*field->flag, loaded.*field->flag, field->trace);
        Close(key);
    }
    Close(logs);
}

// A key with its values and sub-keys as stored, to move it under a new name
// with nothing lost (values of any type, values the panel does not know).
struct KeyImage {
    std::string name;  // as a sub-key of its parent
    struct Value {
        std::string name;
        std::uint32_t type = 0;
        std::string bytes;
    };
    std::vector<Value> values;
    // A vector may hold the type it is declared in; a pair of it may not.
    std::vector<KeyImage> subKeys;
};

// Room for any name or value the store holds.
constexpr std::size_t kLongestStored = 65536;

void TakeImage(RegistryKey key, KeyImage& image)
{
    std::string name;
    for (std::uint32_t i = 0; EnumRegistryValue(key, i, &name) == 0; ++i) {
        KeyImage::Value value;
        value.name = name;
        std::size_t size = 0;
        if (QueryRegistryValue(key, name.c_str(), nullptr, 0, &size, &value.type) != 0) continue;
        value.bytes.assign(size, '\0');
        if (QueryRegistryValue(key, name.c_str(), value.bytes.data(), size, &size, nullptr) != 0) continue;
        image.values.push_back(std::move(value));
    }
    std::string buffer(kLongestStored, '\0');
    for (std::uint32_t i = 0; EnumRegistryKey(key, i, buffer.data(), buffer.size()) == 0; ++i) {
        std::string subName(buffer.c_str());
        RegistryKey sub = nullptr;
        if (OpenRegistryKey(key, subName.c_str(), kRegistryRead, &sub) != 0) continue;
        image.subKeys.emplace_back();
        image.subKeys.back().name = subName;
        TakeImage(sub, image.subKeys.back());
        Close(sub);
    }
}

void PutImage(RegistryKey key, const KeyImage& image)
{
    // A copy that could not be put back leaves the key as the save could make it.
    for (const KeyImage::Value& value : image.values)
        static_cast<void>(SetRegistryValue(key, value.name.c_str(), value.type, value.bytes.data(), value.bytes.size()));
    for (const KeyImage& sub : image.subKeys) {
        RegistryKey child = Create(key, sub.name);
        if (child != nullptr) PutImage(child, sub);
        Close(child);
    }
}

bool KeyExists(RegistryKey parent, const std::string& name)
{
    RegistryKey key = nullptr;
    if (parent == nullptr || OpenRegistryKey(parent, name.c_str(), kRegistryRead, &key) != 0) return false;
    Close(key);
    return true;
}

std::uint32_t CountSubKeys(RegistryKey key)
{
    std::string buffer(kLongestStored, '\0');
    std::uint32_t count = 0;
    while (EnumRegistryKey(key, count, buffer.data(), buffer.size()) == 0) ++count;
    return count;
}

template <class Entry>
const Entry* FindStored(const std::vector<Entry>& entries, const std::string& stored)
{
    if (stored.empty()) return nullptr;
    for (const Entry& entry : entries)
        if (entry.stored == stored) return &entry;
    return nullptr;
}

// Saves one table by its differences from what was loaded: removed entries'
// sub-keys are deleted, renamed ones moved whole, new ones written whole,
// and of the others only the values that changed. The count is written only
// when entries came or went, or when it named more sub-keys than the table
// held at load, as the number of sub-keys the table then holds.
// storedAs receives the sub-key name of each entry after the save.
// writeValues(key, entry, old, write) tells whether any of the entry's
// values differ from old (all do when old is null) and, when write is set,
// writes those into key.
template <class Entry, class NameOf, class WriteValues>
void SaveTable(RegistryKey root, const schema::CountedKey& tableKey, const char* countTrace,
               bool countAboveStored, const std::vector<Entry>& now, const std::vector<Entry>& before,
               NameOf nameOf, WriteValues writeValues, std::vector<std::string>& storedAs)
{
    RegistryKey table = Create(root, tableKey.keyName);
    bool membership = false;
    for (const Entry& old : before)
        if (FindStored(now, old.stored) == nullptr) {
            static_cast<void>(DeleteRegistryKey(table, old.stored.c_str()));  // already gone is as good
            membership = true;
        }
    // Renamed entries leave their old names first, so one may take a name
    // another gives up.
    std::vector<const Entry*> previous(now.size(), nullptr);
    std::vector<bool> skipped(now.size(), false);
    std::vector<KeyImage> images(now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        const Entry* old = FindStored(before, now[i].stored);
        if (old == nullptr) continue;
        if (!KeyExists(table, now[i].stored)) {
            // Another tool removed it meanwhile: its removal stands unless the
            // administrator changed the entry, which is then written whole.
            bool changed = nameOf(now[i]) != nameOf(*old) || writeValues(nullptr, now[i], old, false);
            skipped[i] = !changed;
            continue;
        }
        previous[i] = old;
        if (nameOf(now[i]) == nameOf(*old)) continue;
        RegistryKey key = nullptr;
        if (OpenRegistryKey(table, now[i].stored.c_str(), kRegistryRead, &key) == 0) {
            TakeImage(key, images[i]);
            Close(key);
        }
        static_cast<void>(DeleteRegistryKey(table, now[i].stored.c_str()));  // already gone is as good
        membership = true;
    }
    storedAs.assign(now.size(), std::string());
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (skipped[i]) {
            storedAs[i] = now[i].stored;
            continue;
        }
        const Entry* old = previous[i];
        bool renamed = old != nullptr && nameOf(now[i]) != nameOf(*old);
        storedAs[i] = old != nullptr && !renamed ? now[i].stored : std::string(nameOf(now[i]));
        if (old == nullptr) membership = true;
        RegistryKey key = Create(table, storedAs[i]);
        if (renamed) PutImage(key, images[i]);
        writeValues(key, now[i], old, true);
        Close(key);
    }
    if ((membership || countAboveStored) && table != nullptr)
        WriteCount(table, tableKey.countName, CountSubKeys(table), countTrace);
    Close(table);
}

// One value of an entry: differs when there is no old entry or its value
// differs; written then when write is set.
template <class Value, class WriteIt>
bool Differs(const Value& now, const Value* old, bool write, bool& any, WriteIt writeIt)
{
    if (old != nullptr && Same(now, *old)) return false;
    any = true;
    if (write) writeIt();
    return true;
}

void SavePaths(RegistryKey root, const WorkingCopy& copy, const WorkingCopy& loaded,
               std::vector<std::string>& storedAs)
{
    SaveTable(
        root, schema::kMappingTable, "Error setting Number of Directories value", copy.pathCountAboveStored, copy.paths, loaded.paths,
        [](const PathEntry& entry) { return entry.remote.view(); },
        [](RegistryKey key, const PathEntry& entry, const PathEntry* old, bool write) {
            bool any = false;
            Differs(entry.local, old != nullptr ? &old->local : nullptr, write, any, [&] {
                Write(key, schema::kLocalDirectory, entry.local, "Error setting Local Directory value");
            });
            Differs(entry.authUser, old != nullptr ? &old->authUser : nullptr, write, any, [&] {
                Write(key, schema::kAuthorizedUser, entry.authUser, "Error setting Authorized User value");
            });
            Differs(entry.allowDirList, old != nullptr ? &old->allowDirList : nullptr, write, any, [&] {
                WriteFlag(key, schema::kAllowDirectoryListings, entry.allowDirList,
                          "Error setting Allow Directory Listings value");
            });
            Differs(entry.scripting, old != nullptr ? &old->scripting : nullptr, write, any, [&] {
                Write(key, schema::kScripting, entry.scripting, "Error setting Scripting value");
            });
            Differs(entry.authLocation, old != nullptr ? &old->authLocation : nullptr, write, any, [&] {
                Write(key, schema::kAuthorizedLocation, entry.authLocation,
                      "Error setting Authorized Location value");
            });
            return any;
        },
        storedAs);
}

void SaveUsers(RegistryKey root, const WorkingCopy& copy, const WorkingCopy& loaded,
               std::vector<std::string>& usersStoredAs, std::vector<std::string>& groupsStoredAs)
{
    SaveTable(
        root, schema::kUserTable, "Error setting Number of Users value",
        copy.userCountAboveStored, copy.users, loaded.users, [](const UserEntry& entry) { return entry.name.view(); },
        [](RegistryKey key, const UserEntry& entry, const UserEntry* old, bool write) {
            bool any = false;
            Differs(entry.password, old != nullptr ? &old->password : nullptr, write, any, [&] {
                Write(key, schema::kPassword, entry.password, "Error setting Password value");
            });
            return any;
        },
        usersStoredAs);
    SaveTable(
        root, schema::kGroupTable, "Error setting Number of Groups value",
        copy.groupCountAboveStored, copy.groups, loaded.groups, [](const GroupEntry& entry) { return entry.name.view(); },
        [](RegistryKey key, const GroupEntry& entry, const GroupEntry* old, bool write) {
            bool any = false;
            // A member count above the members stored is written again with
            // them; it does not count as an edit, so a group another tool
            // removed meanwhile stays removed.
            const bool repair = write && old != nullptr && old->memberCountAboveStored;
            Differs(entry.members, old != nullptr && !repair ? &old->members : nullptr, write, any, [&] {
                WriteCount(key, schema::kNumberOfMembers, entry.members.size(),
                           "Error setting Number of Members value");
                // Created even without members: the server reads it in every group.
                // Missing the first time: nothing to delete then.
                if (key != nullptr) static_cast<void>(DeleteRegistryKey(key, schema::kMembersName));
                RegistryKey members = Create(key, schema::kMembersName);
                for (const auto& member : entry.members) Close(Create(members, member));
                Close(members);
            });
            return any;
        },
        groupsStoredAs);
}

void SaveMimeTypes(RegistryKey root, const WorkingCopy& copy, const WorkingCopy& loaded,
                   std::vector<std::string>& storedAs)
{
    SaveTable(
        root, schema::kMimeTable, "Error setting Number of Types value",
        copy.mimeCountAboveStored, copy.mimeTypes, loaded.mimeTypes, [](const MimeEntry& entry) { return entry.extension.view(); },
        [](RegistryKey key, const MimeEntry& entry, const MimeEntry* old, bool write) {
            bool any = false;
            Differs(entry.description, old != nullptr ? &old->description : nullptr, write, any, [&] {
                Write(key, schema::kMimeDescription, entry.description,
                      "Error setting MIME Description value");
            });
            return any;
        },
        storedAs);
}

// Every table with a count to repair was saved with the area marked for it.
void ForgetRepairedCounts(WorkingCopy& copy)
{
    copy.pathCountAboveStored = copy.userCountAboveStored = copy.groupCountAboveStored = false;
    copy.mimeCountAboveStored = false;
    for (GroupEntry& group : copy.groups) group.memberCountAboveStored = false;
}

template <class Entry>
void Restore(std::vector<Entry>& entries, const std::vector<std::string>& storedAs)
{
    for (std::size_t i = 0; i < entries.size() && i < storedAs.size(); ++i) entries[i].stored = storedAs[i];
}

}  // namespace

int Form1::SaveChanges()
{
    if (!copy_.changed) return 0;
    // One transaction: the hive is read again under its lock, so what is
    // written is applied to what other tools wrote meanwhile, and a failure
    // never leaves half a table.
    if (BeginRegistryTransaction() != 0) {
        std::string text = "The changes could not be saved: ";
        text += LastRegistryError();
        ShowError(text);
        return -1;
    }
    std::vector<std::string> paths, users, groups, mimeTypes;
    RegistryKey root = Create(LocalMachineKey(), schema::kRootKey);
    if (copy_.generalChanged) SaveGeneral(root, copy_, loaded_);
    if (copy_.logsChanged) SaveLogs(root, copy_, loaded_);
    if (copy_.pathsChanged) SavePaths(root, copy_, loaded_, paths);
    if (copy_.usersChanged) SaveUsers(root, copy_, loaded_, users, groups);
    if (copy_.mimeChanged) SaveMimeTypes(root, copy_, loaded_, mimeTypes);
    Close(root);
    if (CommitRegistryTransaction() != 0) {
        std::string text = "The changes could not be saved: ";
        text += LastRegistryError();
        ShowError(text);
        return -1;
    }
    if (copy_.pathsChanged) Restore(copy_.paths, paths);
    if (copy_.usersChanged) {
        Restore(copy_.users, users);
        Restore(copy_.groups, groups);
    }
    if (copy_.mimeChanged) Restore(copy_.mimeTypes, mimeTypes);
    ForgetRepairedCounts(copy_);
    copy_.ClearChangeFlags();
    loaded_ = copy_;
    return 0;
}

}  // namespace kelvo::panel
