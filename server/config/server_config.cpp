#include "server/config/server_config.h"

#include <optional>

#include "platform/files.h"
#include "platform/owners.h"
#include "platform/sockets.h"
#include "server/config/load_causes.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace cap = schema::server;

namespace {

namespace names = schema;

ServerSettings settings;
std::vector<MimeTypeEntry> mimeTypes;
std::vector<UserAccount> users;
std::vector<UserGroup> groups;
std::vector<DirectoryMapping> mappings;
CredentialCache credentials;

// Each Base64 digit's value by its byte; every other byte decodes as 0.
struct Base64Table {
    std::uint8_t values[256];
};
constexpr Base64Table BuildBase64Table()
{
    Base64Table table{};
    constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t value = 0; value < kDigits.size(); ++value)
        table.values[static_cast<unsigned char>(kDigits[value])] = static_cast<std::uint8_t>(value);
    return table;
}
constexpr Base64Table kBase64Table = BuildBase64Table();
static_assert(kBase64Table.values['/'] == 63 && kBase64Table.values['='] == 0);

// Reads a value's text into a field; -1 when missing or when its bytes (NUL
// included) do not fit the field.
template <std::size_t N>
int ReadText(RegistryKey key, const char* name, FixedText<N>& field)
{
    char buffer[N];
    std::size_t size = 0;
    if (QueryRegistryValue(key, name, buffer, N, &size, nullptr) != 0) return -1;
    // The bytes are read as text whatever their type; a value without a NUL
    // is cut where the buffer ends.
    field.Assign(std::string_view(buffer, size));
    field.Sync();
    return 0;
}

// Numbers are queried into a small buffer and taken by their leading number.
template <std::size_t N>
int ReadNumber(RegistryKey key, const char* name, std::int32_t* number)
{
    FixedText<N> text;
    if (ReadText(key, name, text) != 0) return -1;
    long long value = LeadingNumber(text.view());
    *number = static_cast<std::int32_t>(value);
    return 0;
}

int ReadCount(RegistryKey key, const char* name, std::int32_t* count)
{
    return ReadNumber<cap::kCount + 1>(key, name, count);
}

// A directory always ends with the separator; an empty one becomes the root.
template <std::size_t N>
void EndWithSeparator(FixedText<N>& directory)
{
    if (directory.empty() || directory.back() != kPathSeparator) {
        if (directory.size() == directory.kMaxLength) directory.Cut(directory.kMaxLength - 1);
        directory.Append(kPathSeparator);
    }
}

template <std::size_t N>
int EnumName(RegistryKey key, std::uint32_t index, FixedText<N>& name)
{
    if (EnumRegistryKey(key, index, name.buffer(), N) != 0) return -1;
    name.Sync();
    return 0;
}

// The close of a key that was read whole is reported; on a failure path the
// owner closes it silently, the failure being what is reported.
void CloseKey(OwnedRegistryKey& key, const char* message)
{
    if (CloseRegistryKey(key.Release()) != 0) LogError(message);
}

// Opens a key below HKEY_LOCAL_MACHINE for reading; reports failure.
bool OpenForReading(const char* path, OwnedRegistryKey& key, const char* message)
{
    if (OpenRegistryKey(LocalMachineKey(), path, kRegistryRead, key.Receive()) == 0) return true;
    CriticalError(message, MissingKeyCause(path));
    return false;
}

// A load's critical error and the line that says why.
int Fail(const char* message, const std::string& cause)
{
    CriticalError(message, cause);
    return -1;
}

std::string SubKeyPath(const char* parent, std::string_view name)
{
    std::string path = parent;
    path.append("\\").append(name);
    return path;
}

int LoadLogFlags(const OwnedRegistryKey& logs)
{
    struct FlagRow {
        const char* name;
        std::int32_t ServerSettings::*field;
        const char* message;
    };
    struct LogKeyRow {
        const char* keyName;
        const char* openMessage;
        const char* closeMessage;
        FlagRow flags[4];
        int flagCount;
    };
    static const LogKeyRow rows[] = {
        {names::kCommonLogName,
         "Couldn't open Common Log registry key",
         "Error closeing Common Log registry key",
         {{names::kEnabled, &ServerSettings::commonLogEnabled, "Couldn't get Common Log Enabled flag from registry"},
          {names::kConvertIp, &ServerSettings::commonLogConvertIp,
           "Couldn't get Common Log Convert IP flag from registry"}},
         2},
        {names::kCountLogName,
         "Couldn't open Count Log registry key",
         "Error closeing Count Log registry key",
         {{names::kEnabled, &ServerSettings::countLogEnabled, "Couldn't get Count Log Enabled flag from registry"},
          {names::kCountFiles, &ServerSettings::countLogCountFiles,
           "Couldn't get Count Log Count Files flag from registry"},
          {names::kCountConnects, &ServerSettings::countLogCountConnects,
           "Couldn't get Count Log Count Connects flag from registry"},
          {names::kCountKBytes, &ServerSettings::countLogCountKBytes,
           "Couldn't get Count Log Count KBytes flag from registry"}},
         4},
        {names::kReferenceLogName,
         "Couldn't open Reference Log registry key",
         "Error closeing Reference Log registry key",
         {{names::kEnabled, &ServerSettings::referenceLogEnabled,
           "Couldn't get Reference Log Enabled flag from registry"}},
         1},
    };
    for (const LogKeyRow& row : rows) {
        OwnedRegistryKey key;
        const std::string path = SubKeyPath(names::kLogsKey, row.keyName);
        if (OpenRegistryKey(logs.get(), row.keyName, kRegistryRead, key.Receive()) != 0)
            return Fail(row.openMessage, MissingKeyCause(path));
        for (int i = 0; i < row.flagCount; ++i) {
            const FlagRow& flag = row.flags[i];
            if (ReadFlagValue(key.get(), flag.name, &(settings.*flag.field)) != 0)
                return Fail(flag.message, ValueCause(key.get(), path, flag.name, cap::kFlag));
        }
        CloseKey(key, row.closeMessage);
    }
    return 0;
}

ScriptingMode ScriptingFromText(std::string_view text)
{
    if (EqualsIgnoringCase(text, names::kScriptingWinCgi)) return kScriptingWinCgi;
    if (EqualsIgnoringCase(text, names::kScriptingCgi)) return kScriptingCgi;
    if (EqualsIgnoringCase(text, names::kScriptingIsapi)) return kScriptingIsapi;
    return kScriptingNone;
}

LocationClass LocationFromText(std::string_view text)
{
    if (EqualsIgnoringCase(text, names::kLocationClassA)) return kLocationClassA;
    if (EqualsIgnoringCase(text, names::kLocationClassB)) return kLocationClassB;
    if (EqualsIgnoringCase(text, names::kLocationClassC)) return kLocationClassC;
    if (EqualsIgnoringCase(text, names::kLocationClassD)) return kLocationClassD;
    return kLocationAnywhere;
}

}  // namespace

ServerSettings& Settings() { return settings; }
std::vector<MimeTypeEntry>& MimeTypes() { return mimeTypes; }
std::vector<UserAccount>& Users() { return users; }
std::vector<UserGroup>& Groups() { return groups; }
std::vector<DirectoryMapping>& Mappings() { return mappings; }
CredentialCache& Credentials() { return credentials; }
const std::uint8_t* Base64DecodingTable() { return kBase64Table.values; }

const char* GetHostName() { return settings.hostName.c_str(); }
int GetPortNumber() { return settings.portNumber; }
int GetThreadCount() { return settings.threadCount; }
const char* GetErrorMessagePath() { return settings.errorMessagePath.c_str(); }
const char* GetTempDirectory() { return settings.tempDirectory.c_str(); }
const char* GetLogPath() { return settings.logPath.c_str(); }

int ReadFlagValue(RegistryKey key, const char* name, std::int32_t* flag)
{
    FixedText<cap::kFlag + 1> text;
    if (ReadText(key, name, text) != 0) return -1;
    *flag = text.view() == names::kFlagOn ? 1 : 0;
    return 0;
}

int LoadServerSettings()
{
    settings = ServerSettings{};
    // Without a name the host name stays empty, as the call leaves it.
    static_cast<void>(GetLocalHostName(settings.hostName.buffer(), settings.hostName.kCapacity));
    settings.hostName.Sync();

    // A hive that cannot be read or parsed says where and why in the cause
    // of each load's critical error.
    OwnedRegistryKey httpd;
    if (!OpenForReading(names::kHttpdKey, httpd, "Couldn't open HTTPD registry key")) return -1;
    auto httpdValue = [&httpd](const char* name, std::size_t longest) {
        return ValueCause(httpd.get(), names::kHttpdKey, name, longest);
    };
    if (ReadNumber<cap::kNumberOfThreads + 1>(httpd.get(), names::kNumberOfThreads, &settings.threadCount) != 0)
        return Fail("Couldn't get number of threads from registry",
                    httpdValue(names::kNumberOfThreads, cap::kNumberOfThreads));
    if (ReadNumber<cap::kPortNumber + 1>(httpd.get(), names::kPortNumber, &settings.portNumber) != 0)
        return Fail("Couldn't get port number from registry", httpdValue(names::kPortNumber, cap::kPortNumber));
    if (ReadText(httpd.get(), names::kErrorMessagePath, settings.errorMessagePath) != 0)
        return Fail("Couldn't get Error Message Path from registry",
                    httpdValue(names::kErrorMessagePath, cap::kDirectory));
    EndWithSeparator(settings.errorMessagePath);
    if (ReadText(httpd.get(), names::kTempDirectory, settings.tempDirectory) != 0)
        return Fail("Couldn't get Temp Directory from registry", httpdValue(names::kTempDirectory, cap::kDirectory));
    EndWithSeparator(settings.tempDirectory);
    CloseKey(httpd, "Error closeing HTTPD registry key");

    OwnedRegistryKey logs;
    if (!OpenForReading(names::kLogsKey, logs, "Couldn't open Logs registry key")) return -1;
    if (ReadText(logs.get(), names::kLogPath, settings.logPath) != 0)
        return Fail("Couldn't get Log Path from registry",
                    ValueCause(logs.get(), names::kLogsKey, names::kLogPath, cap::kDirectory));
    EndWithSeparator(settings.logPath);
    if (LoadLogFlags(logs) != 0) return -1;
    CloseKey(logs, "Error closeing Logs registry key");
    return 0;
}

int LoadMimeTypes()
{
    mimeTypes.clear();
    OwnedRegistryKey mime;
    if (!OpenForReading(names::kMimeKey, mime, "Couldn't open MIME registry key")) return -1;
    std::int32_t count = 0;
    if (ReadCount(mime.get(), names::kNumberOfTypes, &count) != 0)
        return Fail("Couldn't get Number of Types from registry",
                    ValueCause(mime.get(), names::kMimeKey, names::kNumberOfTypes, cap::kCount));
    for (std::int32_t index = 0; index < count; ++index) {
        MimeTypeEntry entry;
        if (EnumName(mime.get(), static_cast<std::uint32_t>(index), entry.extension) != 0)
            return Fail("Couldn't get enumed MIME type from registry",
                        SubKeyCause(mime.get(), names::kMimeKey, names::kNumberOfTypes, count,
                                    static_cast<std::uint32_t>(index), cap::kMimeExtension));
        const std::string path = SubKeyPath(names::kMimeKey, entry.extension.view());
        OwnedRegistryKey type;
        if (OpenRegistryKey(mime.get(), entry.extension.c_str(), kRegistryRead, type.Receive()) != 0)
            return Fail("Couldn't open enumed MIME type registry key", MissingKeyCause(path));
        if (ReadText(type.get(), names::kMimeDescription, entry.contentType) != 0)
            return Fail("Couldn't get MIME Description from registry",
                        ValueCause(type.get(), path, names::kMimeDescription, cap::kMimeDescription));
        CloseKey(type, "Error closeing enumed MIME type registry key");
        mimeTypes.push_back(entry);
    }
    CloseKey(mime, "Error closeing MIME registry key");
    return 0;
}

void OrderDirectoryMappings(std::vector<DirectoryMapping>& table)
{
    // Exchange passes that swap a pair only when the first is strictly
    // shorter: longest first, equals in their enumeration order.
    for (std::size_t pass = 0; pass + 1 < table.size(); ++pass) {
        bool swapped = false;
        for (std::size_t i = 0; i + 1 < table.size() - pass; ++i) {
            if (table[i].remotePathLength < table[i + 1].remotePathLength) {
                std::swap(table[i], table[i + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

int LoadDirectoryMappings()
{
    mappings.clear();
    OwnedRegistryKey directories;
    if (!OpenForReading(names::kMappingsKey, directories, "Couldn't open Directory Map registry key")) return -1;
    std::int32_t count = 0;
    if (ReadCount(directories.get(), names::kNumberOfDirectories, &count) != 0)
        return Fail("Couldn't get number of dirs from registry",
                    ValueCause(directories.get(), names::kMappingsKey, names::kNumberOfDirectories, cap::kCount));
    int result = 0;
    for (std::int32_t index = 0; index < count; ++index) {
        DirectoryMapping mapping;
        FixedText<cap::kRemotePath + 1> name;
        if (EnumName(directories.get(), static_cast<std::uint32_t>(index), name) != 0) {
            result = Fail("Couldn't get enumed Directory from registry",
                          SubKeyCause(directories.get(), names::kMappingsKey, names::kNumberOfDirectories, count,
                                      static_cast<std::uint32_t>(index), cap::kRemotePath));
            break;
        }
        const std::string path = SubKeyPath(names::kMappingsKey, name.view());
        OwnedRegistryKey key;
        if (OpenRegistryKey(directories.get(), name.c_str(), kRegistryRead, key.Receive()) != 0) {
            result = Fail("Couldn't open enumed Directory registry key", MissingKeyCause(path));
            break;
        }
        mapping.remotePath = name;
        if (mapping.remotePath.back() == '/') mapping.remotePath.Cut(mapping.remotePath.size() - 1);
        mapping.remotePathLength = static_cast<std::int32_t>(mapping.remotePath.size());
        FixedText<cap::kScripting + 1> scripting;
        FixedText<cap::kAuthorizedLocation + 1> location;
        struct Failure {
            const char* message;
            const char* value;
            std::size_t longest;
        };
        std::optional<Failure> failure;
        if (ReadText(key.get(), names::kLocalDirectory, mapping.localDirectory) != 0)
            failure = {"Couldn't get Local Directory from registry", names::kLocalDirectory, cap::kLocalDirectory};
        else if (ReadFlagValue(key.get(), names::kAllowDirectoryListings, &mapping.allowDirectoryListing) != 0)
            failure = {"Couldn't get Allow Directory Listings flag from registry", names::kAllowDirectoryListings,
                       cap::kFlag};
        else if (ReadText(key.get(), names::kScripting, scripting) != 0)
            failure = {"Couldn't get Scripting from registry", names::kScripting, cap::kScripting};
        else if (ReadText(key.get(), names::kAuthorizedUser, mapping.authorizedUser) != 0)
            failure = {"Couldn't get Authorized User from registry", names::kAuthorizedUser, cap::kAuthorizedUser};
        else if (ReadText(key.get(), names::kAuthorizedLocation, location) != 0)
            failure = {"Couldn't get Authorized Location from registry", names::kAuthorizedLocation,
                       cap::kAuthorizedLocation};
        if (failure) {
            result = Fail(failure->message, ValueCause(key.get(), path, failure->value, failure->longest));
            break;
        }
        mapping.scriptingMode = ScriptingFromText(scripting.view());
        mapping.locationClass = LocationFromText(location.view());
        CloseKey(key, "Error closeing enumed Directory registry key");
        mappings.push_back(mapping);
    }
    // What was loaded before a failure stays, in its proper order.
    OrderDirectoryMappings(mappings);
    if (result == 0) CloseKey(directories, "Error closeing Directory Map registry key");
    return result;
}

void ResetAuthenticationState()
{
    std::lock_guard<std::mutex> lock(credentials.lock);
    for (CredentialSlot& slot : credentials.slots) {
        slot.credentials.Clear();
        slot.authorizedName.Clear();
        slot.userName.Clear();
    }
    credentials.newest = CredentialCache::kSlotCount - 1;
}

namespace {

int LoadUsers()
{
    OwnedRegistryKey usersKey;
    if (!OpenForReading(names::kUsersKey, usersKey, "Couldn't open Users registry key")) return -1;
    std::int32_t count = 0;
    if (ReadCount(usersKey.get(), names::kNumberOfUsers, &count) != 0)
        return Fail("Couldn't get Number of Users from registry",
                    ValueCause(usersKey.get(), names::kUsersKey, names::kNumberOfUsers, cap::kCount));
    for (std::int32_t index = 0; index < count; ++index) {
        UserAccount user;
        if (EnumName(usersKey.get(), static_cast<std::uint32_t>(index), user.name) != 0)
            return Fail("Couldn't get enumed User Name from registry",
                        SubKeyCause(usersKey.get(), names::kUsersKey, names::kNumberOfUsers, count,
                                    static_cast<std::uint32_t>(index), cap::kUserName));
        const std::string path = SubKeyPath(names::kUsersKey, user.name.view());
        OwnedRegistryKey key;
        if (OpenRegistryKey(usersKey.get(), user.name.c_str(), kRegistryRead, key.Receive()) != 0)
            return Fail("Couldn't open enumed User registry key", MissingKeyCause(path));
        if (ReadText(key.get(), names::kPassword, user.password) != 0)
            return Fail("Couldn't get Password from registry",
                        ValueCause(key.get(), path, names::kPassword, cap::kPassword));
        CloseKey(key, "Error closeing enumed User registry key");
        users.push_back(user);
    }
    CloseKey(usersKey, "Error closeing Users registry key");
    return 0;
}

int LoadGroupMembers(const OwnedRegistryKey& groupKey, const std::string& groupPath, UserGroup& group)
{
    const std::string path = SubKeyPath(groupPath.c_str(), names::kMembersName);
    OwnedRegistryKey members;
    if (OpenRegistryKey(groupKey.get(), names::kMembersName, kRegistryRead, members.Receive()) != 0)
        return Fail("Couldn't open Members registry key for enumed Group", MissingKeyCause(path));
    for (std::int32_t index = 0; index < group.memberCount; ++index) {
        FixedText<cap::kMemberName + 1> member;
        if (EnumName(members.get(), static_cast<std::uint32_t>(index), member) != 0)
            return Fail("Couldn't get enumed Group Member from registry",
                        SubKeyCause(members.get(), path, names::kNumberOfMembers, group.memberCount,
                                    static_cast<std::uint32_t>(index), cap::kMemberName));
        group.members.push_back(member);
    }
    CloseKey(members, "Error closeing enumed Group registry key");
    return 0;
}

int LoadGroups()
{
    OwnedRegistryKey groupsKey;
    if (!OpenForReading(names::kGroupsKey, groupsKey, "Couldn't open Groups registry key")) return -1;
    std::int32_t count = 0;
    if (ReadCount(groupsKey.get(), names::kNumberOfGroups, &count) != 0)
        return Fail("Couldn't get Number of Groups from registry",
                    ValueCause(groupsKey.get(), names::kGroupsKey, names::kNumberOfGroups, cap::kCount));
    for (std::int32_t index = 0; index < count; ++index) {
        UserGroup group;
        if (EnumName(groupsKey.get(), static_cast<std::uint32_t>(index), group.name) != 0)
            return Fail("Couldn't get enumed Group Name from registry",
                        SubKeyCause(groupsKey.get(), names::kGroupsKey, names::kNumberOfGroups, count,
                                    static_cast<std::uint32_t>(index), cap::kGroupName));
        const std::string path = SubKeyPath(names::kGroupsKey, group.name.view());
        OwnedRegistryKey key;
        if (OpenRegistryKey(groupsKey.get(), group.name.c_str(), kRegistryRead, key.Receive()) != 0)
            return Fail("Couldn't open enumed Group registry key", MissingKeyCause(path));
        if (ReadCount(key.get(), names::kNumberOfMembers, &group.memberCount) != 0)
            return Fail("Couldn't get Number of Members from registry",
                        ValueCause(key.get(), path, names::kNumberOfMembers, cap::kCount));
        if (group.memberCount < 0) group.memberCount = 0;
        if (LoadGroupMembers(key, path, group) != 0) {
            // The members read so far stay with their group.
            group.memberCount = static_cast<std::int32_t>(group.members.size());
            groups.push_back(group);
            return -1;
        }
        CloseKey(key, "Error closeing enumed Group registry key");
        groups.push_back(group);
    }
    CloseKey(groupsKey, "Error closeing Groups registry key");
    return 0;
}

}  // namespace

int LoadUsersAndGroups()
{
    users.clear();
    groups.clear();
    if (LoadUsers() != 0) return -1;
    if (LoadGroups() != 0) return -1;
    ResetAuthenticationState();
    return 0;
}

ConfigurationLoad LoadConfiguration()
{
    ConfigurationLoad loaded{};
    loaded.settings = LoadServerSettings() == 0;
    loaded.mimeTypes = LoadMimeTypes() == 0;
    loaded.mappings = LoadDirectoryMappings() == 0;
    loaded.usersAndGroups = LoadUsersAndGroups() == 0;
    return loaded;
}

bool IsListeningPort(int port)
{
    return port >= kLowestPort && port <= kHighestPort;
}

void FreeMimeTypes() { mimeTypes.clear(); }
void FreeDirectoryMappings() { mappings.clear(); }
void FreeUsersAndGroups()
{
    users.clear();
    groups.clear();
}

const char* FindContentType(std::string_view extension)
{
    for (const MimeTypeEntry& entry : mimeTypes)
        if (EqualsIgnoringCase(entry.extension.view(), extension)) return entry.contentType.c_str();
    return nullptr;
}

const char* ContentTypeForFile(std::string_view path)
{
    std::size_t dot = path.rfind('.');
    return FindContentType(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

}  // namespace kelvo
