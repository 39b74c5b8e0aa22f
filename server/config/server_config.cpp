#include "server/config/server_config.h"

#include <array>

#include "platform/files.h"
#include "platform/owners.h"
#include "platform/sockets.h"
#include "server/config/load_causes.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace cap = schema::server;

namespace {

namespace names = schema;

// LoadServerSettings replaces the contents in place, so pointers from GetHostName and the other
// text getters then show the new values.
ServerSettings settings;
std::vector<MimeTypeEntry> mimeTypes;
std::vector<UserAccount> users;
std::vector<UserGroup> groups;
// Longest remote path first once loaded; path resolution relies on that order.
std::vector<DirectoryMapping> mappings;
CredentialCache credentials;

// Each Base64 digit's value by its byte; every other byte decodes as 0.
struct Base64Table {
    std::uint8_t values[256];
};
constexpr Base64Table BuildBase64Table()
{
    // Value-initialisation sets every entry to 0, which is what gives bytes outside the alphabet
    // their value.
    Base64Table table{};
    constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A digit's position is its value: "A" is 0, "a" is 26, "0" is 52.
    for (std::size_t value = 0; value < kDigits.size(); ++value)
        table.values[static_cast<unsigned char>(kDigits[value])] = static_cast<std::uint8_t>(value);
    return table;
}
constexpr Base64Table kBase64Table = BuildBase64Table();
// Checked at compile time: the last digit must land on 63 and the padding character must stay 0,
// which DecodeBasicCredentials needs to end the text.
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
    // The size read counts a stored NUL, so "80" arrives as three bytes; this sets the length back
    // to the two characters before it.
    field.Sync();
    return 0;
}

// Numbers are queried into a small buffer and taken by their leading number.
template <std::size_t N>
int ReadNumber(RegistryKey key, const char* name, std::int32_t* number)
{
    // N bounds the stored text, not the number: a value with more characters than fit makes the
    // read fail instead of giving a cut number.
    FixedText<N> text;
    if (ReadText(key, name, text) != 0) return -1;
    long long value = LeadingNumber(text.view());
    *number = static_cast<std::int32_t>(value);
    return 0;
}

// The sign is not checked here. A negative count makes the callers' index loops run zero times, as
// for an empty table.
int ReadCount(RegistryKey key, const char* name, std::int32_t* count)
{
    return ReadNumber<cap::kCount + 1>(key, name, count);
}

// A directory always ends with the separator; an empty one becomes the root.
template <std::size_t N>
void EndWithSeparator(FixedText<N>& directory)
{
    if (directory.empty() || directory.back() != kPathSeparator) {
        // A full field gives up its last character, or the separator would have no room: with a
        // maximum of 10, ten characters become the first nine and the separator.
        if (directory.size() == directory.kMaxLength) directory.Cut(directory.kMaxLength - 1);
        directory.Append(kPathSeparator);
    }
}

template <std::size_t N>
int EnumName(RegistryKey key, std::uint32_t index, FixedText<N>& name)
{
    if (EnumRegistryKey(key, index, name.buffer(), N) != 0) return -1;
    // The name was written straight into the buffer, so the text must take its length from there
    // before it is used.
    name.Sync();
    return 0;
}

// The close of a key that was read whole is reported; on a failure path the
// owner closes it silently, the failure being what is reported.
void CloseKey(OwnedRegistryKey& key, const char* message)
{
    // Release gives up ownership before the close, so the owner's destructor does not close the
    // key a second time. A failed close is logged and does not fail the load, as the values are
    // already read.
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

// ReadText of a value in key, at keyPath, into field; where it cannot be
// read, the load's critical error, with the line that says why.
template <std::size_t N>
int ReadTextOrFail(RegistryKey key, const std::string& keyPath, const char* name, FixedText<N>& field,
                   const char* message)
{
    if (ReadText(key, name, field) == 0) return 0;
    return Fail(message, ValueCause(key, keyPath, name, N - 1));
}

// The same for a flag.
int ReadFlagOrFail(RegistryKey key, const std::string& keyPath, const char* name, std::int32_t* flag,
                   const char* message)
{
    if (ReadFlagValue(key, name, flag) == 0) return 0;
    return Fail(message, ValueCause(key, keyPath, name, cap::kFlag));
}

// What the server reads each log's flags into, and what it says when it
// cannot: the rows of schema::kLogFlags, flag for flag.
struct LogKeyFields {
    const char* openMessage;
    const char* closeMessage;
    struct {
        std::int32_t ServerSettings::*field;
        const char* message;
    } flags[4];
};
constexpr LogKeyFields kLogKeyFields[] = {
    {"Couldn't open Common Log registry key",
     "Error closeing Common Log registry key",
     {{&ServerSettings::commonLogEnabled, "Couldn't get Common Log Enabled flag from registry"},
      {&ServerSettings::commonLogConvertIp, "Couldn't get Common Log Convert IP flag from registry"}}},
    {"Couldn't open Count Log registry key",
     "Error closeing Count Log registry key",
     {{&ServerSettings::countLogEnabled, "Couldn't get Count Log Enabled flag from registry"},
      {&ServerSettings::countLogCountFiles, "Couldn't get Count Log Count Files flag from registry"},
      {&ServerSettings::countLogCountConnects, "Couldn't get Count Log Count Connects flag from registry"},
      {&ServerSettings::countLogCountKBytes, "Couldn't get Count Log Count KBytes flag from registry"}}},
    {"Couldn't open Reference Log registry key",
     "Error closeing Reference Log registry key",
     {{&ServerSettings::referenceLogEnabled, "Couldn't get Reference Log Enabled flag from registry"}}},
};
constexpr bool MatchesLogFlags()
{
    if (std::size(kLogKeyFields) != std::size(names::kLogFlags)) return false;
    for (std::size_t log = 0; log < std::size(kLogKeyFields); ++log) {
        std::size_t count = 0;
        for (const auto& flag : kLogKeyFields[log].flags) count += flag.field != nullptr ? 1 : 0;
        if (count != names::kLogFlags[log].flagCount) return false;
    }
    return true;
}
static_assert(MatchesLogFlags(), "a field and a message for every log flag, log by log");

int LoadLogFlags(const OwnedRegistryKey& logs)
{
    for (std::size_t log = 0; log < std::size(names::kLogFlags); ++log) {
        const names::LogFlags& row = names::kLogFlags[log];
        const LogKeyFields& fields = kLogKeyFields[log];
        OwnedRegistryKey key;
        if (OpenRegistryKey(logs.get(), row.keyName, kRegistryRead, key.Receive()) != 0)
            return Fail(fields.openMessage, MissingKeyCause(row.keyPath));
        for (std::size_t i = 0; i < row.flagCount; ++i) {
            std::int32_t* flag = &(settings.*fields.flags[i].field);
            if (ReadFlagOrFail(key.get(), row.keyPath, row.flags[i].name, flag, fields.flags[i].message) != 0)
                return -1;
        }
        CloseKey(key, fields.closeMessage);
    }
    return 0;
}

// The steps of a table's load, and what it says when each fails.
enum TableStep { kOpenTable, kReadCount, kNameEntry, kOpenEntry, kCloseEntry, kCloseTable, kTableSteps };
using TableMessages = std::array<const char*, kTableSteps>;

// Loads a table: opens its key and reads its count, then names each counted
// sub-key in at most N - 1 characters, opens it, has readEntry(key, path,
// name) read it (0, or -1 once it has said why) and closes it. What was read
// before a failure stays where readEntry put it; the table's key is closed,
// and a failed close reported, only after a whole load.
template <std::size_t N, class ReadEntry>
int LoadTable(const names::CountedKey& table, const TableMessages& messages, ReadEntry readEntry)
{
    OwnedRegistryKey tableKey;
    if (!OpenForReading(table.keyPath, tableKey, messages[kOpenTable])) return -1;
    std::int32_t count = 0;
    if (ReadCount(tableKey.get(), table.countName, &count) != 0)
        return Fail(messages[kReadCount], ValueCause(tableKey.get(), table.keyPath, table.countName, cap::kCount));
    for (std::int32_t index = 0; index < count; ++index) {
        FixedText<N> name;
        if (EnumName(tableKey.get(), static_cast<std::uint32_t>(index), name) != 0)
            return Fail(messages[kNameEntry], SubKeyCause(tableKey.get(), table.keyPath, table.countName, count,
                                                          static_cast<std::uint32_t>(index), N - 1));
        const std::string path = SubKeyPath(table.keyPath, name.view());
        OwnedRegistryKey key;
        if (OpenRegistryKey(tableKey.get(), name.c_str(), kRegistryRead, key.Receive()) != 0)
            return Fail(messages[kOpenEntry], MissingKeyCause(path));
        if (readEntry(key.get(), path, name) != 0) return -1;
        CloseKey(key, messages[kCloseEntry]);
    }
    CloseKey(tableKey, messages[kCloseTable]);
    return 0;
}

ScriptingMode ScriptingFromText(std::string_view text)
{
    if (EqualsIgnoringCase(text, names::kScriptingWinCgi)) return kScriptingWinCgi;
    if (EqualsIgnoringCase(text, names::kScriptingCgi)) return kScriptingCgi;
    if (EqualsIgnoringCase(text, names::kScriptingIsapi)) return kScriptingIsapi;
    // Empty or unknown text leaves scripting off for the mapping instead of failing the load.
    return kScriptingNone;
}

// Classes A to D later make IsClientInLocation compare the first 1, 2, 3 or 4 octets of the
// client's and the server's address.
LocationClass LocationFromText(std::string_view text)
{
    if (EqualsIgnoringCase(text, names::kLocationClassA)) return kLocationClassA;
    if (EqualsIgnoringCase(text, names::kLocationClassB)) return kLocationClassB;
    if (EqualsIgnoringCase(text, names::kLocationClassC)) return kLocationClassC;
    if (EqualsIgnoringCase(text, names::kLocationClassD)) return kLocationClassD;
    return kLocationAnywhere;
}

}  // namespace

// These return the live tables, not copies: a reload or a Free call changes what a holder of the
// reference sees, and invalidates iterators and pointers to entries.
ServerSettings& Settings() { return settings; }
std::vector<MimeTypeEntry>& MimeTypes() { return mimeTypes; }
std::vector<UserAccount>& Users() { return users; }
std::vector<UserGroup>& Groups() { return groups; }
std::vector<DirectoryMapping>& Mappings() { return mappings; }
CredentialCache& Credentials() { return credentials; }
// There is an entry for each of the 256 byte values, so no range check is needed, but a plain char
// may be negative and must be cast to unsigned char before indexing.
const std::uint8_t* Base64DecodingTable() { return kBase64Table.values; }

const char* GetHostName() { return settings.hostName.c_str(); }
int GetPortNumber() { return settings.portNumber; }
int GetThreadCount() { return settings.threadCount; }
const char* GetErrorMessagePath() { return settings.errorMessagePath.c_str(); }
const char* GetTempDirectory() { return settings.tempDirectory.c_str(); }
const char* GetLogPath() { return settings.logPath.c_str(); }

// The comparison is exact: the text kFlagOn gives 1, any other text that fits gives 0. When the
// value is missing or too long the result is -1 and the flag keeps what it held.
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
    if (ReadTextOrFail(httpd.get(), names::kHttpdKey, names::kErrorMessagePath, settings.errorMessagePath,
                       "Couldn't get Error Message Path from registry") != 0)
        return -1;
    EndWithSeparator(settings.errorMessagePath);
    if (ReadTextOrFail(httpd.get(), names::kHttpdKey, names::kTempDirectory, settings.tempDirectory,
                       "Couldn't get Temp Directory from registry") != 0)
        return -1;
    EndWithSeparator(settings.tempDirectory);
    CloseKey(httpd, "Error closeing HTTPD registry key");

    OwnedRegistryKey logs;
    if (!OpenForReading(names::kLogsKey, logs, "Couldn't open Logs registry key")) return -1;
    if (ReadTextOrFail(logs.get(), names::kLogsKey, names::kLogPath, settings.logPath,
                       "Couldn't get Log Path from registry") != 0)
        return -1;
    EndWithSeparator(settings.logPath);
    if (LoadLogFlags(logs) != 0) return -1;
    CloseKey(logs, "Error closeing Logs registry key");
    return 0;
}

namespace {

// An entry that is its sub-key's name and one text value (a MIME type, a
// user): read, and added to entries.
template <class Entry, std::size_t N, std::size_t M>
int ReadNamedText(RegistryKey key, const std::string& path, const FixedText<N>& name, FixedText<M> Entry::*value,
                  const char* valueName, const char* message, std::vector<Entry>& entries)
{
    Entry entry{name, {}};
    if (ReadTextOrFail(key, path, valueName, entry.*value, message) != 0) return -1;
    entries.push_back(entry);
    return 0;
}

constexpr TableMessages kMimeTypeMessages{{
    "Couldn't open MIME registry key", "Couldn't get Number of Types from registry",
    "Couldn't get enumed MIME type from registry", "Couldn't open enumed MIME type registry key",
    "Error closeing enumed MIME type registry key", "Error closeing MIME registry key"}};

}  // namespace

int LoadMimeTypes()
{
    mimeTypes.clear();
    auto readType = [](RegistryKey key, const std::string& path, const auto& name) {
        return ReadNamedText(key, path, name, &MimeTypeEntry::contentType, names::kMimeDescription,
                             "Couldn't get MIME Description from registry", mimeTypes);
    };
    return LoadTable<decltype(MimeTypeEntry::extension)::kCapacity>(names::kMimeTable, kMimeTypeMessages, readType);
}

// ResolvePath stops at the first mapping that covers the path, so "/docs/private" must come before
// "/docs", and the root mapping, whose length is 0, last.
void OrderDirectoryMappings(std::vector<DirectoryMapping>& table)
{
    // Exchange passes that swap a pair only when the first is strictly
    // shorter: longest first, equals in their enumeration order.
    for (std::size_t pass = 0; pass + 1 < table.size(); ++pass) {
        bool swapped = false;
        // Each pass carries the shortest remaining entry to the end, so the last pass entries are
        // settled and left out. Lengths 0, 5, 4 become 5, 0, 4 and then 5, 4, 0 in the first pass.
        for (std::size_t i = 0; i + 1 < table.size() - pass; ++i) {
            if (table[i].remotePathLength < table[i + 1].remotePathLength) {
                std::swap(table[i], table[i + 1]);
                swapped = true;
            }
        }
        // A pass without a swap proves the order; in that example the second pass compares 5 with
        // 4 and stops.
        if (!swapped) break;
    }
}

namespace {

// A mapping's sub-key is named by its remote path.
int ReadMapping(RegistryKey key, const std::string& path, const decltype(DirectoryMapping::remotePath)& name)
{
    DirectoryMapping mapping;
    mapping.remotePath = name;
    if (mapping.remotePath.back() == '/') mapping.remotePath.Cut(mapping.remotePath.size() - 1);
    mapping.remotePathLength = static_cast<std::int32_t>(mapping.remotePath.size());
    FixedText<cap::kScripting + 1> scripting;
    FixedText<cap::kAuthorizedLocation + 1> location;
    if (ReadTextOrFail(key, path, names::kLocalDirectory, mapping.localDirectory,
                       "Couldn't get Local Directory from registry") != 0 ||
        ReadFlagOrFail(key, path, names::kAllowDirectoryListings, &mapping.allowDirectoryListing,
                       "Couldn't get Allow Directory Listings flag from registry") != 0 ||
        ReadTextOrFail(key, path, names::kScripting, scripting, "Couldn't get Scripting from registry") != 0 ||
        ReadTextOrFail(key, path, names::kAuthorizedUser, mapping.authorizedUser,
                       "Couldn't get Authorized User from registry") != 0 ||
        ReadTextOrFail(key, path, names::kAuthorizedLocation, location,
                       "Couldn't get Authorized Location from registry") != 0)
        return -1;
    mapping.scriptingMode = ScriptingFromText(scripting.view());
    mapping.locationClass = LocationFromText(location.view());
    mappings.push_back(mapping);
    return 0;
}

constexpr TableMessages kMappingMessages{{
    "Couldn't open Directory Map registry key", "Couldn't get number of dirs from registry",
    "Couldn't get enumed Directory from registry", "Couldn't open enumed Directory registry key",
    "Error closeing enumed Directory registry key", "Error closeing Directory Map registry key"}};

}  // namespace

int LoadDirectoryMappings()
{
    mappings.clear();
    using RemotePath = decltype(DirectoryMapping::remotePath);
    int result = LoadTable<RemotePath::kCapacity>(names::kMappingTable, kMappingMessages, ReadMapping);
    // What was loaded before a failure stays, in its proper order.
    OrderDirectoryMappings(mappings);
    return result;
}

// Needed whenever users or groups change: a cached login is accepted without looking at either
// list.
void ResetAuthenticationState()
{
    // The same lock that lookups and stores take, so a request sees the cache before or after the
    // reset, never half cleared.
    std::lock_guard<std::mutex> lock(credentials.lock);
    for (CredentialSlot& slot : credentials.slots) {
        slot.credentials.Clear();
        slot.authorizedName.Clear();
        slot.userName.Clear();
    }
    // With the last slot as newest, the next store goes to slot 0.
    credentials.newest = CredentialCache::kSlotCount - 1;
}

namespace {

constexpr TableMessages kUserMessages{{
    "Couldn't open Users registry key", "Couldn't get Number of Users from registry",
    "Couldn't get enumed User Name from registry", "Couldn't open enumed User registry key",
    "Error closeing enumed User registry key", "Error closeing Users registry key"}};

int LoadUsers()
{
    auto readUser = [](RegistryKey key, const std::string& path, const auto& name) {
        return ReadNamedText(key, path, name, &UserAccount::password, names::kPassword,
                             "Couldn't get Password from registry", users);
    };
    return LoadTable<decltype(UserAccount::name)::kCapacity>(names::kUserTable, kUserMessages, readUser);
}

int LoadGroupMembers(RegistryKey groupKey, const std::string& groupPath, UserGroup& group)
{
    const std::string path = SubKeyPath(groupPath.c_str(), names::kMembersName);
    OwnedRegistryKey members;
    if (OpenRegistryKey(groupKey, names::kMembersName, kRegistryRead, members.Receive()) != 0)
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

int ReadGroup(RegistryKey key, const std::string& path, const decltype(UserGroup::name)& name)
{
    UserGroup group;
    group.name = name;
    if (ReadCount(key, names::kNumberOfMembers, &group.memberCount) != 0)
        return Fail("Couldn't get Number of Members from registry",
                    ValueCause(key, path, names::kNumberOfMembers, cap::kCount));
    if (group.memberCount < 0) group.memberCount = 0;
    int result = LoadGroupMembers(key, path, group);
    // The members read so far stay with their group.
    if (result != 0) group.memberCount = static_cast<std::int32_t>(group.members.size());
    groups.push_back(group);
    return result;
}

constexpr TableMessages kGroupMessages{{
    "Couldn't open Groups registry key", "Couldn't get Number of Groups from registry",
    "Couldn't get enumed Group Name from registry", "Couldn't open enumed Group registry key",
    "Error closeing enumed Group registry key", "Error closeing Groups registry key"}};

int LoadGroups()
{
    return LoadTable<decltype(UserGroup::name)::kCapacity>(names::kGroupTable, kGroupMessages, ReadGroup);
}

}  // namespace

int LoadUsersAndGroups()
{
    // Both lists are emptied before either is read, so a failure among the users leaves no groups
    // from an earlier load.
    users.clear();
    groups.clear();
    if (LoadUsers() != 0) return -1;
    if (LoadGroups() != 0) return -1;
    // Logins cached so far were accepted under the old lists, so they must be checked again
    // against the new ones.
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

// Returns the first match ignoring case, or null for an unknown extension, which the caller must
// handle. The pointer leads into the table entry and is valid until the table is reloaded or
// freed.
const char* FindContentType(std::string_view extension)
{
    for (const MimeTypeEntry& entry : mimeTypes)
        if (EqualsIgnoringCase(entry.extension.view(), extension)) return entry.contentType.c_str();
    return nullptr;
}

const char* ContentTypeForFile(std::string_view path)
{
    std::size_t dot = path.rfind('.');
    // The last dot counts: "a.tar.gz" is looked up as "gz". A path without a dot is looked up
    // whole, and one ending in a dot as the empty extension.
    return FindContentType(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

}  // namespace kelvo
