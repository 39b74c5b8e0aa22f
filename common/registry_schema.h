#pragma once
// The configuration tree below HKEY_LOCAL_MACHINE that kelvo reads and
// kelvoctl writes: key paths, value names, defaults and the longest text each
// program accepts (characters, NUL not counted). No program spells a registry
// name anywhere else.
#include <cstddef>

namespace kelvo::schema {

// Key paths are relative to HKEY_LOCAL_MACHINE; "\" separates key names.
inline constexpr const char* kRootKey = "Software\\Dravent\\Kelvo Server";
inline constexpr const char* kHttpdKey = "Software\\Dravent\\Kelvo Server\\HTTPD";
inline constexpr const char* kLogsKey = "Software\\Dravent\\Kelvo Server\\Logs";
inline constexpr const char* kCommonLogKey = "Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Common";
inline constexpr const char* kCountLogKey = "Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Count";
inline constexpr const char* kReferenceLogKey = "Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Reference";
inline constexpr const char* kMimeKey = "Software\\Dravent\\Kelvo Server\\MIME";
inline constexpr const char* kUsersKey = "Software\\Dravent\\Kelvo Server\\Users";
inline constexpr const char* kGroupsKey = "Software\\Dravent\\Kelvo Server\\Groups";
inline constexpr const char* kMappingsKey = "Software\\Dravent\\Kelvo Server\\Directory Mappings";

// Sub-key names, relative to their parent.
inline constexpr const char* kHttpdName = "HTTPD";
inline constexpr const char* kLogsName = "Logs";
inline constexpr const char* kCommonLogName = "HTTPD Common";
inline constexpr const char* kCountLogName = "HTTPD Count";
inline constexpr const char* kReferenceLogName = "HTTPD Reference";
inline constexpr const char* kMimeName = "MIME";
inline constexpr const char* kUsersName = "Users";
inline constexpr const char* kGroupsName = "Groups";
inline constexpr const char* kMappingsName = "Directory Mappings";
inline constexpr const char* kMembersName = "Members";

// Value names.
inline constexpr const char* kPortNumber = "Port Number";
inline constexpr const char* kNumberOfThreads = "Number of Threads";
inline constexpr const char* kErrorMessagePath = "Error Message Path";
inline constexpr const char* kTempDirectory = "Temp Directory";
inline constexpr const char* kLogPath = "Log Path";
inline constexpr const char* kEnabled = "Enabled";
inline constexpr const char* kConvertIp = "Convert IP";
inline constexpr const char* kCountFiles = "Count Files";
inline constexpr const char* kCountConnects = "Count Connects";
inline constexpr const char* kCountKBytes = "Count KBytes";
inline constexpr const char* kNumberOfTypes = "Number of Types";
inline constexpr const char* kMimeDescription = "MIME Description";
inline constexpr const char* kNumberOfUsers = "Number of Users";
inline constexpr const char* kPassword = "Password";
inline constexpr const char* kNumberOfGroups = "Number of Groups";
inline constexpr const char* kNumberOfMembers = "Number of Members";
inline constexpr const char* kNumberOfDirectories = "Number of Directories";
inline constexpr const char* kLocalDirectory = "Local Directory";
inline constexpr const char* kAllowDirectoryListings = "Allow Directory Listings";
inline constexpr const char* kScripting = "Scripting";
inline constexpr const char* kAuthorizedUser = "Authorized User";
inline constexpr const char* kAuthorizedLocation = "Authorized Location";

// Texts stored in values.
inline constexpr const char* kFlagOn = "1";
inline constexpr const char* kFlagOff = "0";
inline constexpr const char* kScriptingNone = "None";
inline constexpr const char* kScriptingWinCgi = "WinCGI";
inline constexpr const char* kScriptingCgi = "CGI";
inline constexpr const char* kScriptingIsapi = "ISAPI";
inline constexpr const char* kAnyone = "Anyone";
inline constexpr const char* kLocationAnywhere = "Anywhere";
inline constexpr const char* kLocationClassA = "Class A Subnet";
inline constexpr const char* kLocationClassB = "Class B Subnet";
inline constexpr const char* kLocationClassC = "Class C Subnet";
inline constexpr const char* kLocationClassD = "Class D Subnet";
inline constexpr const char* kLocationUnset = "-";

// Defaults the control panel writes for a missing value.
inline constexpr const char* kDefaultPortNumber = "80";
inline constexpr const char* kDefaultNumberOfThreads = "4";
inline constexpr const char* kDefaultCount = "0";
inline constexpr const char* kDefaultScripting = "None";
inline constexpr bool kDefaultCommonEnabled = true;
inline constexpr bool kDefaultCommonConvertIp = true;
inline constexpr bool kDefaultCountEnabled = true;
inline constexpr bool kDefaultCountFiles = true;
inline constexpr bool kDefaultCountConnects = false;
inline constexpr bool kDefaultCountKBytes = true;
inline constexpr bool kDefaultReferenceEnabled = true;

// The logs' keys below Logs, each with its flags in the order both programs
// read them, and the defaults the control panel writes. A log's first flag,
// Enabled, switches the others.
struct LogFlag {
    const char* name;
    bool defaultOn;
};
struct LogFlags {
    const char* keyName;  // below Logs
    const char* keyPath;
    LogFlag flags[4];
    std::size_t flagCount;
};
inline constexpr LogFlags kLogFlags[] = {
    {kCommonLogName, kCommonLogKey, {{kEnabled, kDefaultCommonEnabled}, {kConvertIp, kDefaultCommonConvertIp}}, 2},
    {kCountLogName,
     kCountLogKey,
     {{kEnabled, kDefaultCountEnabled},
      {kCountFiles, kDefaultCountFiles},
      {kCountConnects, kDefaultCountConnects},
      {kCountKBytes, kDefaultCountKBytes}},
     4},
    {kReferenceLogName, kReferenceLogKey, {{kEnabled, kDefaultReferenceEnabled}}, 1},
};
// Every flag of kLogFlags, log by log: a program's own table of them (what
// it reads each into) has this many rows in that order.
inline constexpr std::size_t kLogFlagCount = [] {
    std::size_t count = 0;
    for (const LogFlags& log : kLogFlags) count += log.flagCount;
    return count;
}();

// The tables: a key with one sub-key per entry, counted by one of its values.
struct CountedKey {
    const char* keyPath;    // below HKEY_LOCAL_MACHINE
    const char* keyName;    // below kRootKey
    const char* countName;  // the value that counts the entries
};
inline constexpr CountedKey kMimeTable{kMimeKey, kMimeName, kNumberOfTypes};
inline constexpr CountedKey kMappingTable{kMappingsKey, kMappingsName, kNumberOfDirectories};
inline constexpr CountedKey kUserTable{kUsersKey, kUsersName, kNumberOfUsers};
inline constexpr CountedKey kGroupTable{kGroupsKey, kGroupsName, kNumberOfGroups};

// Directory defaults: the Windows texts, and the ones written on Linux.
inline constexpr const char* kWindowsDefaultErrorMessagePath = "C:\\KELVO\\ERROR\\";
inline constexpr const char* kWindowsDefaultTempDirectory = "C:\\KELVO\\TEMP\\";
inline constexpr const char* kWindowsDefaultLogPath = "C:\\KELVO\\LOGS\\";
inline constexpr const char* kWindowsDefaultLocalDirectory = "C:\\";
inline constexpr const char* kLinuxDefaultErrorMessagePath = "/var/lib/kelvo/error/";
inline constexpr const char* kLinuxDefaultTempDirectory = "/var/lib/kelvo/temp/";
inline constexpr const char* kLinuxDefaultLogPath = "/var/log/kelvo/";
inline constexpr const char* kLinuxDefaultLocalDirectory = "/";

// The defaults of the system being built for.
#ifdef _WIN32
inline constexpr const char* kDefaultErrorMessagePath = kWindowsDefaultErrorMessagePath;
inline constexpr const char* kDefaultTempDirectory = kWindowsDefaultTempDirectory;
inline constexpr const char* kDefaultLogPath = kWindowsDefaultLogPath;
inline constexpr const char* kDefaultLocalDirectory = kWindowsDefaultLocalDirectory;
#else
inline constexpr const char* kDefaultErrorMessagePath = kLinuxDefaultErrorMessagePath;
inline constexpr const char* kDefaultTempDirectory = kLinuxDefaultTempDirectory;
inline constexpr const char* kDefaultLogPath = kLinuxDefaultLogPath;
inline constexpr const char* kDefaultLocalDirectory = kLinuxDefaultLocalDirectory;
#endif

// The longest password a user may have. Only its hash is stored, so it is
// not bound by the "Password" value's capacity: the server's credential
// buffers hold it, and the control panel and kelvoreg refuse a longer one.
inline constexpr std::size_t kMaxPasswordLength = 127;

// Longest texts accepted, without the NUL: the server's reads ...
namespace server {
inline constexpr std::size_t kPortNumber = 5;
inline constexpr std::size_t kNumberOfThreads = 4;
inline constexpr std::size_t kDirectory = 259;  // Error Message Path, Temp Directory, Log Path
inline constexpr std::size_t kFlag = 2;
inline constexpr std::size_t kCount = 4;
inline constexpr std::size_t kMimeExtension = 14;
inline constexpr std::size_t kMimeDescription = 126;
inline constexpr std::size_t kUserName = 39;
inline constexpr std::size_t kPassword = 127;  // holds a password hash
inline constexpr std::size_t kGroupName = 39;
inline constexpr std::size_t kMemberName = 39;
inline constexpr std::size_t kRemotePath = 259;
inline constexpr std::size_t kLocalDirectory = 259;
inline constexpr std::size_t kScripting = 99;
inline constexpr std::size_t kAuthorizedUser = 99;
inline constexpr std::size_t kAuthorizedLocation = 99;
}  // namespace server

// ... and the control panel's. Port and thread count are kept as typed, so
// the panel holds as much of them as the server reads ("80abc", "0010").
namespace panel {
inline constexpr std::size_t kPortNumber = server::kPortNumber;
inline constexpr std::size_t kNumberOfThreads = server::kNumberOfThreads;
inline constexpr std::size_t kDirectory = 299;
inline constexpr std::size_t kFlag = 4;
inline constexpr std::size_t kCount = 3;
inline constexpr std::size_t kMimeExtension = 9;
inline constexpr std::size_t kMimeDescription = 99;
inline constexpr std::size_t kUserName = 39;
inline constexpr std::size_t kPassword = 127;  // holds a password hash
inline constexpr std::size_t kGroupName = 39;
inline constexpr std::size_t kMemberName = 39;
inline constexpr std::size_t kRemotePath = 199;
inline constexpr std::size_t kLocalDirectory = 299;
inline constexpr std::size_t kAllowDirectoryListings = 2;
inline constexpr std::size_t kScripting = 19;
inline constexpr std::size_t kAuthorizedUser = 100;
inline constexpr std::size_t kAuthorizedLocation = 19;
}  // namespace panel

struct MimeDefault {
    const char* extension;
    const char* description;
};
inline constexpr MimeDefault kDefaultMimeTypes[] = {
    {"HTML", "text/html"},   {"HTM", "text/html"},        {"JPG", "image/jpeg"},
    {"JPEG", "image/jpeg"},  {"GIF", "image/gif"},        {"TXT", "text/plain"},
    {"MOV", "video/quicktime"}, {"MPG", "video/mpeg"},    {"MPEG", "video/mpeg"},
    {"QT", "video/quicktime"},  {"AU", "audio/basic"},    {"WAV", "audio/x-wave"},
};

}  // namespace kelvo::schema
