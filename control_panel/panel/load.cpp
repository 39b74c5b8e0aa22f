// Filling the working copy and the controls from the registry when the window
// opens, writing the defaults of what is missing.
#include <cmath>
#include <string>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/trace.h"
#include "store/registry.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

namespace {

// Longest stored text read at all; anything longer is left as it is.
constexpr std::size_t kLongestRead = 65536;

// Callers that compare only with kReadMissing treat a cut text as a successful read.
enum ReadResult { kReadOk, kReadMissing, kReadTooLong };

// Reads a value's text into out. A value longer than out holds is taken cut
// to its capacity and reported as kReadTooLong, so the caller keeps the
// stored value instead of writing a default over it.
template <std::size_t N>
ReadResult ReadText(RegistryKey key, const char* name, FixedText<N>& out)
{
    // Cleared first so that every kReadMissing leaves out empty. Callers build on this: an absent
    // password stays empty and an absent listing flag reads as off.
    out.Clear();
    // A null key counts as a missing value, so callers can pass on a key that failed to open
    // without testing it themselves.
    if (key == nullptr) return kReadMissing;
    std::string buffer(N, '\0');
    std::size_t size = 0;
    if (QueryRegistryValue(key, name, buffer.data(), N, &size, nullptr) == 0) {
        out.Assign(ConvertCString(std::string_view(buffer.data(), size)));
        return kReadOk;
    }
    // The first read may fail because the value is too long or because it is absent; a second one
    // with a large buffer tells the two apart.
    buffer.assign(kLongestRead, '\0');
    if (QueryRegistryValue(key, name, buffer.data(), kLongestRead, &size, nullptr) != 0)
        return kReadMissing;
    std::string_view text = ConvertCString(std::string_view(buffer.data(), size));
    // Needing the second read does not by itself mean a cut, since bytes after the NUL can make a
    // value large. With N = 32, 31 characters before the NUL give kReadOk and 32 give
    // kReadTooLong.
    out.Assign(text);
    // Cut at the NUL it would have had: the rest of the text did not fit.
    return text.size() < N ? kReadOk : kReadTooLong;
}

template <std::size_t N>
void RemoveTrailingBlanks(FixedText<N>& text)
{
    // Counts back over spaces only and cuts once. Tabs and leading blanks stay, and a text of
    // nothing but spaces becomes empty.
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == ' ') --length;
    text.Cut(length);
}

// Names the sub-key at index; a name longer than out holds is cut. The full
// name, needed to open the key, goes to fullName.
template <std::size_t N>
int EnumText(RegistryKey key, std::uint32_t index, FixedText<N>& out, std::string& fullName)
{
    // Filled with NULs, because no length comes back: ConvertCString finds the end of the name at
    // the first NUL left in the buffer.
    std::string buffer(N, '\0');
    if (EnumRegistryKey(key, index, buffer.data(), N) != 0) {
        buffer.assign(kLongestRead, '\0');
        // Failing with the large buffer too is taken as no sub-key at this index; callers end
        // their loop on -1.
        if (EnumRegistryKey(key, index, buffer.data(), kLongestRead) != 0) return -1;
        Trace("Key name longer than the control panel holds, shown cut");
    }
    fullName = ConvertCString(buffer);
    out.Assign(fullName);
    return 0;
}

void TraceTooLong(const char* name)
{
    std::string line = "Value ";
    line += name;
    line += " longer than the control panel holds, shown cut";
    Trace(line.c_str());
}

// Reads a text that has a default; a missing one gets the default written
// (traced when that fails) and taken.
template <std::size_t N>
void ReadWithDefault(RegistryKey key, const char* name, const char* fallback, const char* trace,
                     FixedText<N>& out)
{
    // Whatever happens, out ends up holding the stored text, its cut form or the fallback, so
    // callers need no result.
    ReadResult result = ReadText(key, name, out);
    if (result == kReadTooLong) TraceTooLong(name);
    if (result != kReadMissing) return;
    // The null test comes first, so a key that could not be created is traced like a failed write
    // and never reaches SetRegistryText.
    if (key == nullptr || SetRegistryText(key, name, fallback) != 0) Trace(trace);
    out.Assign(fallback);
}

// A count: the leading value rounded to an integer, within 0 to 999.
int CountOf(std::string_view text)
{
    // Rounding and clamping are done in double, because converting a value too large for int would
    // be undefined. In the default rounding mode halves go to the even neighbour: "2.5" gives 2
    // and "3.5" gives 4. "-3" and an empty text give 0, "5000" gives kMaxTableEntries.
    double value = std::nearbyint(LeadingValue(text));
    if (value < 0) return 0;
    if (value > kMaxTableEntries) return kMaxTableEntries;
    return static_cast<int>(value);
}

// Only a leading value of exactly 1 is on: "1", "+1" and "1.0" are, while "2", "yes" and an empty
// text are off.
bool FlagOf(std::string_view text) { return LeadingValue(text) == 1.0; }

// Counts and flags are read whole, so "1000" counts 999 rather than 100.
using NumberText = FixedText<32>;

// A default just written goes through CountOf like a stored count, so this load and the next one
// see the same number.
int ReadCount(RegistryKey key, const char* name, const char* trace)
{
    NumberText text;
    ReadWithDefault(key, name, schema::kDefaultCount, trace, text);
    return CountOf(text);
}

// The fallback is turned into its stored text and parsed back, so the flag returned is the one the
// written value stands for.
bool ReadFlag(RegistryKey key, const char* name, bool fallback, const char* trace)
{
    NumberText text;
    ReadWithDefault(key, name, fallback ? schema::kFlagOn : schema::kFlagOff, trace, text);
    return FlagOf(text);
}

// Returns null on failure, which ReadText, ReadWithDefault and CloseKey all accept; a page whose
// key cannot be created thus still loads, with defaults. The caller owns the key and must pass it
// to CloseKey.
RegistryKey CreateKey(const char* path)
{
    RegistryKey key = nullptr;
    if (CreateRegistryKey(LocalMachineKey(), path, &key) != 0) return nullptr;
    return key;
}

void CloseKey(RegistryKey key)
{
    // A key that was only read has nothing left to lose.
    if (key != nullptr) static_cast<void>(CloseRegistryKey(key));
}

// Loads the entries of a table from its open key (null: none) and its count:
// each counted sub-key in enumeration order while there is one, its name into
// name (cut to what it holds, trailing blanks dropped) and as stored, then its
// values by readEntry(key, entry), key null where the sub-key did not open.
// True when the count named more sub-keys than there were.
template <class Entry, std::size_t N, class ReadEntry>
bool LoadEntries(RegistryKey table, int count, RegistryAccess access, FixedText<N> Entry::*name,
                 std::vector<Entry>& entries, ReadEntry readEntry)
{
    entries.clear();
    for (int i = 1; i <= count && table != nullptr; ++i) {
        Entry entry;
        std::string fullName;
        if (EnumText(table, static_cast<std::uint32_t>(i - 1), entry.*name, fullName) != 0) break;
        RegistryKey key = nullptr;
        if (OpenRegistryKey(table, fullName.c_str(), access, &key) != 0) key = nullptr;
        readEntry(key, entry);
        CloseKey(key);
        RemoveTrailingBlanks(entry.*name);
        entry.stored = fullName;
        entries.push_back(entry);
    }
    return static_cast<int>(entries.size()) < count;
}

// LoadEntries of the table's key, made where it is missing, with its count,
// written as 0 where it is missing (traced when that fails).
template <class Entry, std::size_t N, class ReadEntry>
bool LoadTable(const schema::CountedKey& table, const char* countTrace, RegistryAccess access,
               FixedText<N> Entry::*name, std::vector<Entry>& entries, ReadEntry readEntry)
{
    RegistryKey key = CreateKey(table.keyPath);
    int count = ReadCount(key, table.countName, countTrace);
    bool countAboveStored = LoadEntries(key, count, access, name, entries, readEntry);
    CloseKey(key);
    return countAboveStored;
}

}  // namespace

// root stays null until Load opens the root key, and Load closes it again before the commit.
struct LoadContext {
    RegistryKey root = nullptr;
};

// The result is a view into the caller's buffer, not a copy, so it must be used or copied before
// that buffer changes or goes away.
std::string_view ConvertCString(std::string_view cString)
{
    std::size_t nul = cString.find('\0');
    return nul == std::string_view::npos ? cString : cString.substr(0, nul);
}

// Reading stops at the first character that does not fit, and what follows is ignored: " -12.5x"
// gives -12.5. Exponents are not understood, so "1e3" gives 1.
double LeadingValue(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    double value = 0;
    // The bound ends the loop before a very long run of digits could grow to infinity; CountOf
    // then still gets a finite number to clamp.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1e300)
        value = value * 10 + (text[i++] - '0');
    if (i < text.size() && text[i] == '.') {
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1, then 5 * 0.01.
        double scale = 0.1;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
            value += (text[i] - '0') * scale;
    }
    return negative ? -value : value;
}

// Failures are only traced, and each step is tried whatever became of the one before. The count is
// raised before the sub-key is made.
void CreateMIMEType(std::string_view extension, std::string_view description)
{
    RegistryKey mime = nullptr;
    // This opens the key but does not create it, so it must exist beforehand; otherwise the three
    // steps below trace their errors and nothing is written.
    if (OpenRegistryKey(LocalMachineKey(), schema::kMimeKey, kRegistryReadWrite, &mime) != 0)
        mime = nullptr;
    NumberText countText;
    int count = 0;
    if (mime == nullptr || ReadText(mime, schema::kNumberOfTypes, countText) == kReadMissing)
        Trace("Error getting Number of Types value");
    else
        count = CountOf(countText);
    NumberText newCount;
    newCount.AppendNumber(count + 1);
    if (mime == nullptr || SetRegistryText(mime, schema::kNumberOfTypes, newCount.c_str()) != 0)
        Trace("Error setting Number of Types value");
    RegistryKey type = nullptr;
    // The bounded copies hold the texts to the lengths the panel reads back, and give c_str() the
    // closing NUL that a string_view need not have.
    Text<capacity::kMimeExtension> name(extension);
    Text<capacity::kMimeDescription> text(description);
    // The tests run left to right and stop at the first failure, so the description is set only on
    // a sub-key that was really created.
    if (mime == nullptr || CreateRegistryKey(mime, name.c_str(), &type) != 0 ||
        SetRegistryText(type, schema::kMimeDescription, text.c_str()) != 0)
        Trace("Error setting MIME Description value");
    CloseKey(type);
    CloseKey(mime);
}

int Form1::Load()
{
    LoadContext context;
    // The defaults are written in one transaction, which also reads the hive
    // once: a hive that cannot be parsed fails here, before anything is written.
    if (BeginRegistryTransaction() != 0 ||
        CreateRegistryKey(LocalMachineKey(), schema::kRootKey, &context.root) != 0) {
        std::string text = "The configuration cannot be opened: ";
        text += LastRegistryError();
        AbortRegistryTransaction();
        ShowError(text);
        window_.RequestClose();
        return -1;
    }
    LoadGeneral(context);
    LoadLogs(context);
    LoadMappings(context);
    FillPathListView();
    AuthLocationCombo.Clear();
    for (const char* location : {schema::kLocationAnywhere, schema::kLocationClassA,
                                 schema::kLocationClassB, schema::kLocationClassC,
                                 schema::kLocationClassD})
        AuthLocationCombo.AddItem(location);
    ShowSelectedMapping(PathListView.SelectedItem());
    LoadUsersAndGroups(context);
    FillUserControls();
    LoadMimeTypes(context);
    FillMimeListView();
    CloseKey(context.root);
    if (CommitRegistryTransaction() != 0) Trace("Error writing the defaults");
    copy_.ClearChangeFlags();
    loaded_ = copy_;
    ApplyButton.SetEnabled(false);
    MarkCountsToRepair();
    return 0;
}

// A table shown as loaded, whose count the server would refuse, counts as
// changed, so Apply or OK writes the count that matches even when nothing
// else in it is edited.
void Form1::MarkCountsToRepair()
{
    bool memberCounts = false;
    for (const GroupEntry& group : copy_.groups) memberCounts = memberCounts || group.memberCountAboveStored;
    if (copy_.pathCountAboveStored) MarkChanged(&WorkingCopy::pathsChanged);
    if (copy_.userCountAboveStored || copy_.groupCountAboveStored || memberCounts)
        MarkChanged(&WorkingCopy::usersChanged);
    if (copy_.mimeCountAboveStored) MarkChanged(&WorkingCopy::mimeChanged);
}

// Each value goes into copy_ first and from there into its box, so both show the same text even
// when it was cut or defaulted. If the key cannot be created, every value gets its default and a
// trace.
void Form1::LoadGeneral(LoadContext&)
{
    RegistryKey httpd = CreateKey(schema::kHttpdKey);
    ReadWithDefault(httpd, schema::kPortNumber, schema::kDefaultPortNumber,
                    "Error setting Port Number value", copy_.portNumber);
    PortNumberText.SetText(copy_.portNumber);
    ReadWithDefault(httpd, schema::kNumberOfThreads, schema::kDefaultNumberOfThreads,
                    "Error setting Number of Threads value", copy_.numThreads);
    NumThreadsText.SetText(copy_.numThreads);
    ReadWithDefault(httpd, schema::kErrorMessagePath, schema::kDefaultErrorMessagePath,
                    "Error setting Error Message Path value", copy_.errorMsgPath);
    // Trimmed before the box is set, so that copy and box agree. Only the directories are trimmed
    // here; port and threads are shown as stored.
    RemoveTrailingBlanks(copy_.errorMsgPath);
    ErrorMsgPathText.SetText(copy_.errorMsgPath);
    ReadWithDefault(httpd, schema::kTempDirectory, schema::kDefaultTempDirectory,
                    "Error setting Temp Directory value", copy_.tempPath);
    RemoveTrailingBlanks(copy_.tempPath);
    TempPathText.SetText(copy_.tempPath);
    CloseKey(httpd);
}

void Form1::LoadLogs(LoadContext&)
{
    RegistryKey logs = CreateKey(schema::kLogsKey);
    ReadWithDefault(logs, schema::kLogPath, schema::kDefaultLogPath, "Error setting Log Path value",
                    copy_.logPath);
    RemoveTrailingBlanks(copy_.logPath);
    LogPathText.SetText(copy_.logPath);

    const std::array<form::CheckBox*, schema::kLogFlagCount> checks = LogFlagChecks();
    std::size_t at = 0;
    for (const schema::LogFlags& log : schema::kLogFlags) {
        RegistryKey key = CreateKey(log.keyPath);
        const std::size_t end = at + log.flagCount;
        for (std::size_t i = 0; i < log.flagCount; ++i, ++at) {
            bool& value = copy_.*kLogFlagFields[at].flag;
            value = ReadFlag(key, log.flags[i].name, log.flags[i].defaultOn, kLogFlagFields[at].trace);
            checks[at]->SetValue(value);
            // A log's Enabled, its first flag, switches the others.
            if (i == 0)
                for (std::size_t other = at + 1; other < end; ++other) checks[other]->SetEnabled(value);
        }
        CloseKey(key);
    }
    CloseKey(logs);
}

void Form1::LoadMappings(LoadContext&)
{
    copy_.pathCountAboveStored = LoadTable(
        schema::kMappingTable, "Error setting Number of Directories value", kRegistryReadWrite, &PathEntry::remote,
        copy_.paths, [](RegistryKey key, PathEntry& entry) {
            // Missing values read as a New Path would set them, less the listing.
            if (ReadText(key, schema::kLocalDirectory, entry.local) == kReadTooLong)
                TraceTooLong(schema::kLocalDirectory);
            RemoveTrailingBlanks(entry.local);
            ReadResult user = ReadText(key, schema::kAuthorizedUser, entry.authUser);
            if (user == kReadTooLong) TraceTooLong(schema::kAuthorizedUser);
            RemoveTrailingBlanks(entry.authUser);
            if (user == kReadMissing) entry.authUser.Assign(schema::kAnyone);
            NumberText listing;
            ReadText(key, schema::kAllowDirectoryListings, listing);
            entry.allowDirList = FlagOf(listing);
            ReadResult scripting = ReadText(key, schema::kScripting, entry.scripting);
            if (scripting == kReadMissing) {
                // The panel shows the default whether or not the hive could take it.
                if (key != nullptr)
                    static_cast<void>(SetRegistryText(key, schema::kScripting, schema::kDefaultScripting));
                entry.scripting.Assign(schema::kDefaultScripting);
            }
            RemoveTrailingBlanks(entry.scripting);
            if (ReadText(key, schema::kAuthorizedLocation, entry.authLocation) == kReadMissing)
                entry.authLocation.Assign(schema::kLocationUnset);
            RemoveTrailingBlanks(entry.authLocation);
        });
}

// Empties the list from the front, then adds one row for each entry. Column 4 must stay the user,
// because FillUserControls reads it back from the selected row.
void Form1::FillPathListView()
{
    while (PathListView.Count() > 0) PathListView.RemoveItem(0);
    for (const PathEntry& entry : copy_.paths) {
        form::ListItem& item = PathListView.AddItem(entry.remote);
        item.SetSubItem(1, entry.local);
        item.SetSubItem(2, entry.allowDirList ? "Y" : "N");
        item.SetSubItem(3, ScriptingCode(entry.scripting));
        item.SetSubItem(4, entry.authUser);
        item.SetSubItem(5, LocationCode(entry.authLocation));
    }
    PathListView.SetSelectedItem(nullptr);
    // Once sorted, the rows need not be in the order of copy_.paths, so a row's index must not be
    // used as an index into the vector.
    PathListView.SetSorted(true);
}

void Form1::LoadUsersAndGroups(LoadContext&)
{
    copy_.userCountAboveStored = LoadTable(
        schema::kUserTable, "Error setting Number of Users value", kRegistryRead, &UserEntry::name, copy_.users,
        [](RegistryKey key, UserEntry& entry) {
            // A missing password stays empty, which admits nobody.
            if (ReadText(key, schema::kPassword, entry.password) == kReadTooLong) TraceTooLong(schema::kPassword);
            RemoveTrailingBlanks(entry.password);
        });
    copy_.groupCountAboveStored = LoadTable(
        schema::kGroupTable, "Error setting Number of Groups value", kRegistryRead, &GroupEntry::name, copy_.groups,
        [](RegistryKey key, GroupEntry& entry) {
            NumberText countText;
            int members = 0;
            if (key != nullptr && ReadText(key, schema::kNumberOfMembers, countText) != kReadMissing)
                members = CountOf(countText);
            RegistryKey memberKey = nullptr;
            if (members >= 1 && key != nullptr &&
                OpenRegistryKey(key, schema::kMembersName, kRegistryRead, &memberKey) == 0) {
                for (int j = 1; j <= members; ++j) {
                    Text<capacity::kMemberName> member;
                    std::string memberName;
                    if (EnumText(memberKey, static_cast<std::uint32_t>(j - 1), member, memberName) != 0) break;
                    RemoveTrailingBlanks(member);
                    entry.members.push_back(member);
                }
                CloseKey(memberKey);
            }
            entry.memberCountAboveStored = static_cast<int>(entry.members.size()) < members;
        });
}

// Needs copy_.users and copy_.groups loaded and the path list filled. The name and password boxes
// start empty because no user or group is selected yet.
void Form1::FillUserControls()
{
    UserList.Clear();
    for (const UserEntry& user : copy_.users) UserList.AddItem(user.name);
    CurUserNameText.SetText("");
    ShowPassword(nullptr);
    GroupList.Clear();
    for (const GroupEntry& group : copy_.groups) GroupList.AddItem(group.name);
    CurGroupNameText.SetText("");
    MemberList.Clear();
    AuthUserCombo.Clear();
    // The choice for anyone comes first, then all users, then all groups. Users and groups share
    // this one list, with nothing in it to tell them apart.
    AuthUserCombo.AddItem(schema::kAnyone);
    for (const UserEntry& user : copy_.users) AuthUserCombo.AddItem(user.name);
    for (const GroupEntry& group : copy_.groups) AuthUserCombo.AddItem(group.name);
    // The combo follows the selected mapping, whose user is in column 4; with none selected it
    // shows kAnyone.
    form::ListItem* selected = PathListView.SelectedItem();
    AuthUserCombo.SetText(selected == nullptr ? std::string(schema::kAnyone) : selected->SubItem(4));
}

void Form1::LoadMimeTypes(LoadContext&)
{
    RegistryKey mime = CreateKey(schema::kMimeTable.keyPath);
    NumberText countText;
    int count = 0;
    // Without a count, the table starts with the default types.
    if (ReadText(mime, schema::kMimeTable.countName, countText) == kReadMissing) {
        if (mime == nullptr || SetRegistryText(mime, schema::kMimeTable.countName, schema::kDefaultCount) != 0)
            Trace("Error setting Number of Types value");
        CloseKey(mime);
        for (const schema::MimeDefault& type : schema::kDefaultMimeTypes)
            CreateMIMEType(type.extension, type.description);
        mime = CreateKey(schema::kMimeTable.keyPath);
        count = static_cast<int>(std::size(schema::kDefaultMimeTypes));
    } else {
        count = CountOf(countText);
    }
    auto readType = [](RegistryKey key, MimeEntry& entry) {
        if (ReadText(key, schema::kMimeDescription, entry.description) == kReadTooLong)
            TraceTooLong(schema::kMimeDescription);
        RemoveTrailingBlanks(entry.description);
    };
    copy_.mimeCountAboveStored =
        LoadEntries(mime, count, kRegistryRead, &MimeEntry::extension, copy_.mimeTypes, readType);
    CloseKey(mime);
}

// Must run after LoadMimeTypes. The description sits in column 1, from which the box below is
// filled.
void Form1::FillMimeListView()
{
    while (MIMEListView.Count() > 0) MIMEListView.RemoveItem(0);
    for (const MimeEntry& entry : copy_.mimeTypes) {
        form::ListItem& item = MIMEListView.AddItem(entry.extension);
        item.SetSubItem(1, entry.description);
    }
    MIMEListView.SetSorted(true);
    // The selection is read after the sorting, and both boxes are filled from that one row;
    // without a selection each of them gets a single blank.
    form::ListItem* selected = MIMEListView.SelectedItem();
    MIMEFileExtText.SetText(selected == nullptr ? std::string(" ") : selected->text);
    MIMEDescriptionText.SetText(selected == nullptr ? std::string(" ") : selected->SubItem(1));
}

}  // namespace kelvo::panel
