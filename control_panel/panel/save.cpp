// Writing the changed areas of the working copy back to the registry.
#include <string>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/trace.h"
#include "platform/registry.h"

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
    if (key != nullptr) CloseRegistryKey(key);
}

// Deletes a table's key with everything below it and creates it anew.
RegistryKey Recreate(RegistryKey root, const char* name)
{
    DeleteRegistryKey(root, name);
    return Create(root, name);
}

void SaveGeneral(RegistryKey root, const WorkingCopy& copy)
{
    RegistryKey httpd = Create(root, schema::kHttpdName);
    Write(httpd, schema::kPortNumber, copy.portNumber, nullptr);
    Write(httpd, schema::kNumberOfThreads, copy.numThreads, nullptr);
    Write(httpd, schema::kErrorMessagePath, copy.errorMsgPath, nullptr);
    Write(httpd, schema::kTempDirectory, copy.tempPath, nullptr);
    Close(httpd);
}

void SaveLogs(RegistryKey root, const WorkingCopy& copy)
{
    RegistryKey logs = Create(root, schema::kLogsName);
    Write(logs, schema::kLogPath, copy.logPath, nullptr);
    RegistryKey common = Create(logs, schema::kCommonLogName);
    WriteFlag(common, schema::kEnabled, copy.comLogEnabled, "Error setting Common, Enabled value");
    WriteFlag(common, schema::kConvertIp, copy.comLogConvertIp,
              "Error setting Common, ConvertIP value");
    Close(common);
    RegistryKey count = Create(logs, schema::kCountLogName);
    WriteFlag(count, schema::kEnabled, copy.cntLogEnabled, "Error setting Count, Enabled value");
    WriteFlag(count, schema::kCountFiles, copy.cntLogCountFiles,
              "Error setting Count, CountFiles value");
    WriteFlag(count, schema::kCountConnects, copy.cntLogCountConnects,
              "Error setting Count, CountConnects value");
    WriteFlag(count, schema::kCountKBytes, copy.cntLogCountKBytes,
              "Error setting Count, CountKBytes value");
    Close(count);
    RegistryKey reference = Create(logs, schema::kReferenceLogName);
    WriteFlag(reference, schema::kEnabled, copy.refLogEnabled,
              "Error setting Reference, Enabled value");
    Close(reference);
    Close(logs);
}

void SavePaths(RegistryKey root, const WorkingCopy& copy)
{
    RegistryKey mappings = Recreate(root, schema::kMappingsName);
    WriteCount(mappings, schema::kNumberOfDirectories, copy.paths.size(),
               "Error setting Number of Directories value");
    for (const PathEntry& entry : copy.paths) {
        RegistryKey key = Create(mappings, entry.remote);
        Write(key, schema::kLocalDirectory, entry.local, "Error setting Local Directory value");
        Write(key, schema::kAuthorizedUser, entry.authUser, "Error setting Authorized User value");
        WriteFlag(key, schema::kAllowDirectoryListings, entry.allowDirList,
                  "Error setting Allow Directory Listings value");
        Write(key, schema::kScripting, entry.scripting, "Error setting Scripting value");
        Write(key, schema::kAuthorizedLocation, entry.authLocation,
              "Error setting Authorized Location value");
        Close(key);
    }
    Close(mappings);
}

void SaveUsers(RegistryKey root, const WorkingCopy& copy)
{
    DeleteRegistryKey(root, schema::kUsersName);
    DeleteRegistryKey(root, schema::kGroupsName);
    RegistryKey users = Create(root, schema::kUsersName);
    WriteCount(users, schema::kNumberOfUsers, copy.users.size(), "Error setting Number of Users value");
    for (const UserEntry& user : copy.users) {
        RegistryKey key = Create(users, user.name);
        Write(key, schema::kPassword, user.password, "Error setting Password value");
        Close(key);
    }
    Close(users);
    RegistryKey groups = Create(root, schema::kGroupsName);
    WriteCount(groups, schema::kNumberOfGroups, copy.groups.size(),
               "Error setting Number of Groups value");
    for (const GroupEntry& group : copy.groups) {
        RegistryKey key = Create(groups, group.name);
        WriteCount(key, schema::kNumberOfMembers, group.members.size(),
                   "Error setting Number of Members value");
        // Created even without members: the server reads it in every group.
        RegistryKey members = Create(key, schema::kMembersName);
        for (const auto& member : group.members) Close(Create(members, member));
        Close(members);
        Close(key);
    }
    Close(groups);
}

void SaveMimeTypes(RegistryKey root, const WorkingCopy& copy)
{
    RegistryKey mime = Recreate(root, schema::kMimeName);
    WriteCount(mime, schema::kNumberOfTypes, copy.mimeTypes.size(),
               "Error setting Number of Types value");
    for (const MimeEntry& type : copy.mimeTypes) {
        RegistryKey key = Create(mime, type.extension);
        Write(key, schema::kMimeDescription, type.description, "Error setting MIME Description value");
        Close(key);
    }
    Close(mime);
}

}  // namespace

int Form1::SaveChanges()
{
    if (!copy_.changed) return 0;
    // One transaction: a failure never leaves a table deleted and not rewritten.
    if (BeginRegistryTransaction() != 0) {
        std::string text = "The changes could not be saved: ";
        text += LastRegistryError();
        ShowError(text);
        return -1;
    }
    RegistryKey root = Create(LocalMachineKey(), schema::kRootKey);
    if (copy_.generalChanged) SaveGeneral(root, copy_);
    if (copy_.logsChanged) SaveLogs(root, copy_);
    if (copy_.pathsChanged) SavePaths(root, copy_);
    if (copy_.usersChanged) SaveUsers(root, copy_);
    if (copy_.mimeChanged) SaveMimeTypes(root, copy_);
    Close(root);
    if (CommitRegistryTransaction() != 0) {
        std::string text = "The changes could not be saved: ";
        text += LastRegistryError();
        ShowError(text);
        return -1;
    }
    copy_.ClearChangeFlags();
    return 0;
}

}  // namespace kelvo::panel
