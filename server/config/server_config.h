#pragma once
// The server's configuration in memory: loaded once at start-up from the
// registry, read-only while workers run, released at shutdown.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/registry_schema.h"
#include "platform/text.h"
#include "store/registry.h"

namespace kelvo {

enum ScriptingMode : std::int32_t { kScriptingNone = 0, kScriptingWinCgi = 1, kScriptingCgi = 2, kScriptingIsapi = 3 };

enum LocationClass : std::int32_t {
    kLocationAnywhere = 0,
    kLocationClassA = 1,
    kLocationClassB = 2,
    kLocationClassC = 3,
    kLocationClassD = 4,
};

struct ServerSettings {
    FixedText<100> hostName;
    std::int32_t portNumber = 0;
    std::int32_t threadCount = 0;
    FixedText<schema::server::kDirectory + 1> errorMessagePath;  // ends with the separator
    FixedText<schema::server::kDirectory + 1> tempDirectory;     // ends with the separator
    FixedText<schema::server::kDirectory + 1> logPath;           // ends with the separator
    std::int32_t commonLogEnabled = 0;
    std::int32_t commonLogConvertIp = 0;
    std::int32_t countLogEnabled = 0;
    std::int32_t countLogCountFiles = 0;
    std::int32_t countLogCountConnects = 0;
    std::int32_t countLogCountKBytes = 0;
    std::int32_t referenceLogEnabled = 0;
};

struct MimeTypeEntry {
    FixedText<schema::server::kMimeExtension + 1> extension;
    FixedText<schema::server::kMimeDescription + 1> contentType;
};

struct UserAccount {
    FixedText<schema::server::kUserName + 1> name;
    FixedText<schema::server::kPassword + 1> password;  // a password hash, or a legacy plain password
};

struct UserGroup {
    FixedText<schema::server::kGroupName + 1> name;
    std::int32_t memberCount = 0;
    std::vector<FixedText<schema::server::kMemberName + 1>> members;
};

struct DirectoryMapping {
    FixedText<schema::server::kRemotePath + 1> remotePath;  // the sub-key name less one trailing "/"
    std::int32_t remotePathLength = 0;
    FixedText<schema::server::kLocalDirectory + 1> localDirectory;
    std::int32_t allowDirectoryListing = 0;
    ScriptingMode scriptingMode = kScriptingNone;
    FixedText<schema::server::kAuthorizedUser + 1> authorizedUser;
    LocationClass locationClass = kLocationAnywhere;
};

// Capacities include the NUL.
struct CredentialSlot {
    // The whole accepted Authorization value: "Basic " and the Base64 of the
    // longest credentials (244 characters) fit.
    FixedText<256> credentials;
    FixedText<50> authorizedName;  // the mapping's authorized user or group
    FixedText<50> userName;        // the user it authenticated
};

struct CredentialCache {
    static constexpr int kSlotCount = 10;
    CredentialSlot slots[kSlotCount];
    int newest = kSlotCount - 1;
    std::mutex lock;
};

// The process-wide configuration. Tests may fill these directly.
ServerSettings& Settings();
std::vector<MimeTypeEntry>& MimeTypes();
std::vector<UserAccount>& Users();
std::vector<UserGroup>& Groups();
std::vector<DirectoryMapping>& Mappings();
CredentialCache& Credentials();
// Base64 value of each byte; 0 outside the alphabet. Built at compile time.
const std::uint8_t* Base64DecodingTable();

// Each loader reports its first failure through CriticalError and returns -1;
// entries read before it stay loaded.
int LoadServerSettings();
int LoadMimeTypes();
int LoadDirectoryMappings();
int LoadUsersAndGroups();
void FreeMimeTypes();
void FreeDirectoryMappings();
void FreeUsersAndGroups();
// Which of the start-up's loads succeeded.
struct ConfigurationLoad {
    bool settings;
    bool mimeTypes;
    bool mappings;
    bool usersAndGroups;
};
// The start-up's loads in their order. A loader that fails has raised its
// critical error and the later ones still run, so one start reports every
// table the hive spoils.
ConfigurationLoad LoadConfiguration();

inline constexpr int kLowestPort = 1;
inline constexpr int kHighestPort = 65535;
// A configured port outside these would bind one the kernel picks (0) or one
// cut to 16 bits.
[[nodiscard]] bool IsListeningPort(int port);

// Queries a flag into a 3-byte buffer: exactly "1" is on. -1 when missing or
// longer than two characters.
int ReadFlagValue(RegistryKey key, const char* name, std::int32_t* flag);

const char* GetHostName();
int GetPortNumber();
int GetThreadCount();
const char* GetErrorMessagePath();
const char* GetTempDirectory();
const char* GetLogPath();

// The content type of the first entry whose extension equals the given one
// ignoring case; null when none does.
const char* FindContentType(std::string_view extension);
// The extension is the text after the last "." of the whole path (the whole
// path when it has none).
const char* ContentTypeForFile(std::string_view path);

// Orders mappings longest remote path first, keeping the order of equals.
void OrderDirectoryMappings(std::vector<DirectoryMapping>& mappings);
// Empties the credential cache.
void ResetAuthenticationState();

}  // namespace kelvo
