#pragma once
// The configuration as the control panel holds it while its window is open:
// the stored texts, the log flags, the four tables and the change flags.
#include <iterator>
#include <string>
#include <vector>

#include "common/registry_schema.h"
#include "platform/text.h"

namespace kelvo::panel {

template <std::size_t Length>
using Text = FixedText<Length + 1>;

// Each table holds at most this many entries: a count has three digits.
inline constexpr int kMaxTableEntries = 999;

struct PathEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<schema::panel::kRemotePath> remote;
    Text<schema::panel::kLocalDirectory> local;
    bool allowDirList = false;
    Text<schema::panel::kScripting> scripting;
    Text<schema::panel::kAuthorizedUser> authUser;
    Text<schema::panel::kAuthorizedLocation> authLocation;
};

struct UserEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<schema::panel::kUserName> name;
    Text<schema::panel::kPassword> password;
};

struct GroupEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<schema::panel::kGroupName> name;
    std::vector<Text<schema::panel::kMemberName>> members;
    // Its "Number of Members" names more members than its key holds: the
    // next save writes the members again.
    bool memberCountAboveStored = false;
};

struct MimeEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<schema::panel::kMimeExtension> extension;
    Text<schema::panel::kMimeDescription> description;
};

struct WorkingCopy {
    Text<schema::panel::kPortNumber> portNumber;
    Text<schema::panel::kNumberOfThreads> numThreads;
    Text<schema::panel::kDirectory> errorMsgPath;
    Text<schema::panel::kDirectory> tempPath;
    Text<schema::panel::kDirectory> logPath;

    bool comLogEnabled = false;
    bool comLogConvertIp = false;
    bool cntLogEnabled = false;
    bool cntLogCountFiles = false;
    bool cntLogCountConnects = false;
    bool cntLogCountKBytes = false;
    bool refLogEnabled = false;

    std::vector<PathEntry> paths;
    std::vector<UserEntry> users;
    std::vector<GroupEntry> groups;
    std::vector<MimeEntry> mimeTypes;

    // A table whose count names more sub-keys than it holds, which the
    // server refuses to start with: the next save writes the count it holds.
    bool pathCountAboveStored = false;
    bool userCountAboveStored = false;
    bool groupCountAboveStored = false;
    bool mimeCountAboveStored = false;

    bool changed = false;
    bool generalChanged = false;
    bool logsChanged = false;
    bool pathsChanged = false;
    bool usersChanged = false;
    bool mimeChanged = false;

    void ClearChangeFlags()
    {
        changed = generalChanged = logsChanged = pathsChanged = usersChanged = mimeChanged = false;
    }
};

// Where the panel holds each log flag, and what it traces when it cannot
// write one: the rows of schema::kLogFlags, log by log.
struct LogFlagField {
    bool WorkingCopy::*flag;
    const char* trace;
};
inline constexpr LogFlagField kLogFlagFields[] = {
    {&WorkingCopy::comLogEnabled, "Error setting Common, Enabled value"},
    {&WorkingCopy::comLogConvertIp, "Error setting Common, ConvertIP value"},
    {&WorkingCopy::cntLogEnabled, "Error setting Count, Enabled value"},
    {&WorkingCopy::cntLogCountFiles, "Error setting Count, CountFiles value"},
    {&WorkingCopy::cntLogCountConnects, "Error setting Count, CountConnects value"},
    {&WorkingCopy::cntLogCountKBytes, "Error setting Count, CountKBytes value"},
    {&WorkingCopy::refLogEnabled, "Error setting Reference, Enabled value"},
};
static_assert(std::size(kLogFlagFields) == schema::kLogFlagCount);

}  // namespace kelvo::panel
