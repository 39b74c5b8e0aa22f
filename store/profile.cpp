// Profile files in memory, and their load and save, the same on every
// system; the file calls under them (stamps, reads, the temporary and its
// rename) are the system's own, in profile_files.cpp.
#include "store/profile.h"

#include <cstring>
#include <mutex>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/profile_files.h"
#include "platform/text.h"

namespace kelvo {
namespace {

// The names of the temporaries a save writes beside its file: the file's
// name, ".", then this many of these letters and digits.
constexpr std::size_t kTemporarySuffixLength = 6;
constexpr char kSuffixLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTemporaryNameAttempts = 100;

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}


// A section name runs to the last "]" of its line, so a name holding "]"
// (a URI with "[]" in its query) is found again.
bool SectionNameOf(std::string_view line, std::string_view* name)
{
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() != '[') return false;
    std::size_t close = trimmed.rfind(']');
    if (close == std::string_view::npos) return false;
    *name = Trim(trimmed.substr(1, close - 1));
    return true;
}

bool KeyNameOf(std::string_view line, std::string_view* name)
{
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    *name = Trim(line.substr(0, equals));
    return true;
}

// Eight bytes at a time with bit 5 set in each, so letters hash alike in
// either case (a few other pairs, such as "[" and "{", do too: only equality
// decides).
std::size_t FoldedHash(std::string_view text, std::size_t seed)
{
    constexpr std::uint64_t kCaseBits = 0x2020202020202020ull;
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t hash = (seed + text.size()) * kMultiplier;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, text.data() + at, 8);
        hash = (hash ^ (chunk | kCaseBits)) * kMultiplier;
        hash ^= hash >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + at, text.size() - at);
    hash = (hash ^ (tail | kCaseBits)) * kMultiplier;
    return static_cast<std::size_t>(hash ^ (hash >> 32));
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    return std::memcmp(a.data(), b.data(), a.size()) == 0 || EqualsIgnoringCase(a, b);
}

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return FoldedHash(name, 0); }
};

struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return SameNameIgnoringCase(a, b); }
};

// A key within one section, by the section's place in the file.
struct KeyName {
    std::uint32_t section;
    std::string name;
};
struct KeyRef {
    std::uint32_t section;
    std::string_view name;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyName& key) const { return FoldedHash(key.name, key.section); }
    std::size_t operator()(const KeyRef& key) const { return FoldedHash(key.name, key.section); }
};

struct KeyEqual {
    using is_transparent = void;
    static KeyRef Ref(const KeyName& key) { return {key.section, key.name}; }
    static KeyRef Ref(const KeyRef& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const
    {
        KeyRef left = Ref(a);
        KeyRef right = Ref(b);
        return left.section == right.section && SameNameIgnoringCase(left.name, right.name);
    }
};

bool HoldsLineBreak(std::string_view text)
{
    return std::memchr(text.data(), '\r', text.size()) != nullptr ||
           std::memchr(text.data(), '\n', text.size()) != nullptr;
}

// A line break would let a name or value start lines of its own. A key line
// that begins with "[" reads as a section line, moving the keys after it into
// another section.
bool IsWritable(const char* section, const char* key, const char* value)
{
    if (section == nullptr || key == nullptr || value == nullptr) return false;
    if (HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value)) return false;
    std::string_view trimmedKey = Trim(key);
    return trimmedKey.empty() || trimmedKey.front() != '[';
}

void CopyCut(std::string_view value, char* out, std::size_t capacity)
{
    if (capacity == 0) return;
    std::size_t count = value.size() < capacity - 1 ? value.size() : capacity - 1;
    std::memcpy(out, value.data(), count);
    out[count] = '\0';
}

}  // namespace

// The lines before the first section line form section 0, which has no
// header and is never found by name. Only the first section of a name, and
// the first key of a name within it, are indexed: those are what a look-up
// finds.
struct ProfileTable::Data {
    struct Section {
        bool hasHeader = false;
        std::string header;
        std::vector<std::string> lines;  // without their line ends
    };
    std::vector<Section> sections;
    std::unordered_map<std::string, std::uint32_t, NameHash, NameEqual> sectionIndex;
    std::unordered_map<KeyName, std::uint32_t, KeyHash, KeyEqual> keyIndex;

    Data() { sections.emplace_back(); }

    bool FindSection(std::string_view name, std::uint32_t* section) const
    {
        auto found = sectionIndex.find(Trim(name));
        if (found == sectionIndex.end()) return false;
        *section = found->second;
        return true;
    }

    bool FindKey(std::uint32_t section, std::string_view key, std::uint32_t* line) const
    {
        auto found = keyIndex.find(KeyRef{section, Trim(key)});
        if (found == keyIndex.end()) return false;
        *line = found->second;
        return true;
    }

    void IndexKey(std::uint32_t section, std::uint32_t line)
    {
        std::string_view name;
        if (KeyNameOf(sections[section].lines[line], &name))
            keyIndex.emplace(KeyName{section, std::string(name)}, line);
    }
};

namespace {

constexpr ProfileTable::Entry EntryOf(std::uint32_t section, std::uint32_t line)
{
    return (static_cast<ProfileTable::Entry>(section) << 32) | line;
}
constexpr std::uint32_t SectionOf(ProfileTable::Entry entry)
{
    return static_cast<std::uint32_t>(entry >> 32);
}
constexpr std::uint32_t LineOf(ProfileTable::Entry entry)
{
    return static_cast<std::uint32_t>(entry);
}

}  // namespace

ProfileTable::ProfileTable() : data_(std::make_unique<Data>()) {}
ProfileTable::~ProfileTable() = default;
ProfileTable::ProfileTable(ProfileTable&&) noexcept = default;
ProfileTable& ProfileTable::operator=(ProfileTable&&) noexcept = default;

void ProfileTable::Parse(std::string_view content)
{
    data_ = std::make_unique<Data>();
    Data& data = *data_;
    bool indexed = false;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
        if (end == std::string_view::npos) end = content.size();
        if (end > start && content[end - 1] == '\r') --end;
        std::string_view line = content.substr(start, end - start);
        start = next;
        std::string_view name;
        if (SectionNameOf(line, &name)) {
            auto section = static_cast<std::uint32_t>(data.sections.size());
            Data::Section& added = data.sections.emplace_back();
            added.hasHeader = true;
            added.header.assign(line);
            indexed = data.sectionIndex.emplace(std::string(name), section).second;
            continue;
        }
        auto section = static_cast<std::uint32_t>(data.sections.size() - 1);
        std::vector<std::string>& lines = data.sections.back().lines;
        lines.emplace_back(line);
        if (indexed) data.IndexKey(section, static_cast<std::uint32_t>(lines.size() - 1));
    }
}

void ProfileTable::AppendText(std::string& out) const
{
    std::size_t total = out.size();
    for (const Data::Section& section : data_->sections) {
        if (section.hasHeader) total += section.header.size() + 2;
        for (const std::string& line : section.lines) total += line.size() + 2;
    }
    out.reserve(total);
    for (const Data::Section& section : data_->sections) {
        if (section.hasHeader) out.append(section.header).append("\r\n");
        for (const std::string& line : section.lines) out.append(line).append("\r\n");
    }
}

int ProfileTable::Read(const char* section, const char* key, const char* defaultValue, char* out,
                       std::size_t capacity) const
{
    std::uint32_t sectionAt = 0;
    std::uint32_t lineAt = 0;
    if (section != nullptr && key != nullptr && data_->FindSection(section, &sectionAt) &&
        data_->FindKey(sectionAt, key, &lineAt)) {
        std::string_view text = data_->sections[sectionAt].lines[lineAt];
        CopyCut(Trim(text.substr(text.find('=') + 1)), out, capacity);
        return 0;
    }
    CopyCut(defaultValue != nullptr ? defaultValue : "", out, capacity);
    return -1;
}

int ProfileTable::Write(const char* section, const char* key, const char* value)
{
    if (!IsWritable(section, key, value)) return -1;
    Data& data = *data_;
    std::uint32_t sectionAt = 0;
    if (!data.FindSection(section, &sectionAt)) {
        sectionAt = static_cast<std::uint32_t>(data.sections.size());
        Data::Section& added = data.sections.emplace_back();
        added.hasHeader = true;
        added.header.append("[").append(section).append("]");
        added.lines.push_back(std::string(key) + "=" + value);
        data.sectionIndex.emplace(std::string(Trim(section)), sectionAt);
        data.IndexKey(sectionAt, 0);
        return 0;
    }
    std::vector<std::string>& lines = data.sections[sectionAt].lines;
    std::uint32_t lineAt = 0;
    // The key keeps the spelling it was first written with.
    if (data.FindKey(sectionAt, key, &lineAt)) return SetValue(EntryOf(sectionAt, lineAt), value);
    // After the section's last line that holds anything, so the blank lines
    // before the next section stay where they are. Only blank lines move, and
    // no key is indexed by them.
    std::size_t at = lines.size();
    while (at > 0 && Trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + value);
    data.IndexKey(sectionAt, static_cast<std::uint32_t>(at));
    return 0;
}

int ProfileTable::Find(const char* section, const char* key, Entry* entry) const
{
    std::uint32_t sectionAt = 0;
    std::uint32_t lineAt = 0;
    if (section == nullptr || key == nullptr || !data_->FindSection(section, &sectionAt) ||
        !data_->FindKey(sectionAt, key, &lineAt))
        return -1;
    *entry = EntryOf(sectionAt, lineAt);
    return 0;
}

int ProfileTable::Write(const char* section, const char* key, const char* value, Entry* entry)
{
    if (Write(section, key, value) != 0) return -1;
    return Find(section, key, entry);
}

std::string_view ProfileTable::ValueOf(Entry entry) const
{
    std::string_view text = data_->sections[SectionOf(entry)].lines[LineOf(entry)];
    return Trim(text.substr(text.find('=') + 1));
}

int ProfileTable::SetValue(Entry entry, std::string_view value)
{
    if (HoldsLineBreak(value)) return -1;
    std::string& line = data_->sections[SectionOf(entry)].lines[LineOf(entry)];
    std::string_view kept = Trim(std::string_view(line).substr(0, line.find('=')));
    std::size_t offset = static_cast<std::size_t>(kept.data() - line.data());
    line.erase(offset + kept.size());
    line.erase(0, offset);
    line.append("=").append(value);
    return 0;
}

bool IsProfileTemporaryName(std::string_view name, std::string_view fileName)
{
    if (name.size() != fileName.size() + 1 + kTemporarySuffixLength) return false;
    if (name.substr(0, fileName.size()) != fileName || name[fileName.size()] != '.') return false;
    for (char c : name.substr(fileName.size() + 1))
        if (std::strchr(kSuffixLetters, c) == nullptr || c == '\0') return false;
    return true;
}

int LoadProfileFile(const char* path, ProfileTable* table, ProfileFileStamp* stamp)
{
    *table = ProfileTable();
    *stamp = StampProfileFile(path);
    if (!stamp->exists) return 0;
    std::string content;
    if (ReadProfileFile(path, &content, stamp) != 0) {
        *stamp = MissingProfileStamp();
        return -1;
    }
    table->Parse(content);
    return 0;
}

int SaveProfileFile(const char* path, const std::string& content, ProfileFileStamp* stamp,
                    const ProfileFileStamp* expected)
{
    if (path == nullptr) return -1;
    // A replaced file keeps its rights.
    ProfileFileStamp replaced = StampProfileFile(path);
    thread_local std::minstd_rand random(std::random_device{}());
    static_assert(std::is_trivially_destructible_v<std::minstd_rand>, "a thread_local needs nothing at thread end");
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kSuffixLetters - 2);
    std::string temporary;
    ProfileFileStamp written;
    int result = kProfileTemporaryTaken;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && result == kProfileTemporaryTaken; ++attempt) {
        temporary.assign(path).push_back('.');
        for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) temporary.push_back(kSuffixLetters[letter(random)]);
        result = WriteProfileTemporary(path, temporary, content, replaced, &written);
    }
    if (result != 0) return -1;
    // Looked at again last, so an edit made while the content was written is
    // not replaced: the window left is the rename's own.
    if ((expected != nullptr && !StampProfileFile(path).SameAs(*expected)) || ReplaceProfileFile(temporary, path) != 0) {
        RemoveProfileTemporary(temporary);
        return -1;
    }
    *stamp = written;
    return 0;
}

// One file's table as last read or written, so an update of one key does not
// reparse a file nobody else changed.
struct ProfileFile {
    std::mutex lock;
    bool loaded = false;
    ProfileFileStamp stamp;
    ProfileTable table;
};

namespace {

std::mutex cacheLock;
std::unordered_map<std::string, std::unique_ptr<ProfileFile>> cache;

ProfileFile& FileFor(const char* path)
{
    std::lock_guard<std::mutex> guard(cacheLock);
    std::unique_ptr<ProfileFile>& file = cache[path];
    if (!file) file = std::make_unique<ProfileFile>();
    return *file;
}

// Brings the cached table up to date with the file on disk. A file that
// cannot be read counts as missing.
void Refresh(ProfileFile& file, const char* path)
{
    if (file.loaded && file.stamp.SameAs(StampProfileFile(path))) return;
    // An unreadable file reads as empty: every key gives its default.
    static_cast<void>(LoadProfileFile(path, &file.table, &file.stamp));
    file.loaded = true;
}

}  // namespace

int ReadProfileValue(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                      std::size_t capacity)
{
    if (section == nullptr || key == nullptr) {
        CopyCut(defaultValue != nullptr ? defaultValue : "", out, capacity);
        return -1;
    }
    ProfileTransaction transaction(path);
    return transaction.Read(section, key, defaultValue, out, capacity);
}

int WriteProfileValue(const char* path, const char* section, const char* key, const char* value)
{
    if (!IsWritable(section, key, value)) return -1;
    ProfileTransaction transaction(path);
    if (transaction.Write(section, key, value) != 0) return -1;
    return transaction.Commit();
}

ProfileTransaction::ProfileTransaction(const char* path) : path_(path), file_(&FileFor(path))
{
    file_->lock.lock();
    Refresh(*file_, path_);
}

ProfileTransaction::~ProfileTransaction()
{
    file_->lock.unlock();
}

int ProfileTransaction::Read(const char* section, const char* key, const char* defaultValue, char* out,
                             std::size_t capacity)
{
    return file_->table.Read(section, key, defaultValue, out, capacity);
}

int ProfileTransaction::Write(const char* section, const char* key, const char* value)
{
    if (file_->table.Write(section, key, value) != 0) return -1;
    changed_ = true;
    return 0;
}

int ProfileTransaction::Commit()
{
    if (!changed_) return 0;
    changed_ = false;
    std::string content;
    file_->table.AppendText(content);
    if (SaveProfileFile(path_, content, &file_->stamp) != 0) {
        // What is on disk no longer matches the table: read it again next time.
        file_->loaded = false;
        return -1;
    }
    return 0;
}

}  // namespace kelvo
