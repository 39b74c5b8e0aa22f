#pragma once
// The configuration as the control panel holds it while its window is open:
// the stored texts, the log flags, the four tables and the change flags.
#include <string>
#include <vector>

#include "common/registry_schema.h"
#include "platform/text.h"

namespace kelvo::panel {

namespace capacity = kelvo::schema::panel;

template <std::size_t Length>
using Text = FixedText<Length + 1>;

// Each table holds at most this many entries: a count has three digits.
inline constexpr int kMaxTableEntries = 999;

struct PathEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<capacity::kRemotePath> remote;
    Text<capacity::kLocalDirectory> local;
    bool allowDirList = false;
    Text<capacity::kScripting> scripting;
    Text<capacity::kAuthorizedUser> authUser;
    Text<capacity::kAuthorizedLocation> authLocation;
};

struct UserEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<capacity::kUserName> name;
    Text<capacity::kPassword> password;
};

struct GroupEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<capacity::kGroupName> name;
    std::vector<Text<capacity::kMemberName>> members;
};

struct MimeEntry {
    // The name of the sub-key the entry was loaded from or last saved as,
    // exactly as stored; empty for an entry not saved yet.
    std::string stored;
    Text<capacity::kMimeExtension> extension;
    Text<capacity::kMimeDescription> description;
};

struct WorkingCopy {
    Text<capacity::kPortNumber> portNumber;
    Text<capacity::kNumberOfThreads> numThreads;
    Text<capacity::kDirectory> errorMsgPath;
    Text<capacity::kDirectory> tempPath;
    Text<capacity::kDirectory> logPath;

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

}  // namespace kelvo::panel
