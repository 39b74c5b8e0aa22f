// Profile files on Windows: the same reader and writer as on Linux (so the
// bytes are the same), over the kernel's file calls. The file is replaced
// whole with MoveFileExA.
#include "platform/profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/win32/file_names.h"
#include "platform/win32/windows_api.h"

namespace kelvo {
namespace {

constexpr std::size_t kReadChunk = 65536;

// What tells one state of a file from another without reading it.
struct FileIdentity {
    bool exists = false;
    DWORD volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;

    static FileIdentity Of(const BY_HANDLE_FILE_INFORMATION& info)
    {
        FileIdentity identity;
        identity.exists = true;
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        identity.modified = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                            info.ftLastWriteTime.dwLowDateTime;
        return identity;
    }

    bool SameAs(const FileIdentity& other) const
    {
        if (exists != other.exists) return false;
        if (!exists) return true;
        return volume == other.volume && index == other.index && size == other.size && modified == other.modified;
    }
};

}  // namespace

// One file's lines as last read or written, so an update of one key does not
// reparse a file nobody else changed.
struct ProfileFile {
    std::mutex lock;
    bool loaded = false;
    FileIdentity identity;
    std::vector<std::string> lines;  // without their line ends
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

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool SectionNameOf(std::string_view line, std::string_view* name)
{
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() != '[') return false;
    std::size_t close = trimmed.find(']');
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

void ParseLines(const std::string& content, std::vector<std::string>* lines)
{
    lines->clear();
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::size_t next = end == std::string::npos ? content.size() : end + 1;
        if (end == std::string::npos) end = content.size();
        if (end > start && content[end - 1] == '\r') --end;
        lines->emplace_back(content, start, end - start);
        start = next;
    }
}

int ReadAll(HANDLE handle, std::string* content)
{
    content->clear();
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(handle, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) return -1;
        if (n == 0) return 0;
        content->append(chunk.data(), n);
    }
}

// Opens the file with the look at it the cache compares; a link, a
// directory or anything but a plain disk file counts as missing.
HANDLE OpenExisting(const char* path, BY_HANDLE_FILE_INFORMATION* info)
{
    if (!IsPlainFilePath(path)) return INVALID_HANDLE_VALUE;
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, info)) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Brings the cached lines up to date with the file on disk. A file that
// cannot be read counts as missing.
void Refresh(ProfileFile& file, const char* path)
{
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE handle = OpenExisting(path, &info);
    FileIdentity current;
    if (handle != INVALID_HANDLE_VALUE) current = FileIdentity::Of(info);
    if (file.loaded && file.identity.SameAs(current)) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        return;
    }
    file.lines.clear();
    file.identity = FileIdentity{};
    file.loaded = true;
    if (handle == INVALID_HANDLE_VALUE) return;
    std::string content;
    if (ReadAll(handle, &content) == 0) {
        ParseLines(content, &file.lines);
        file.identity = current;
    }
    CloseHandle(handle);
}

// [begin, end) of the lines of the first section with that name, begin being
// its header; false when there is none.
bool FindSection(const std::vector<std::string>& lines, std::string_view section, std::size_t* begin,
                 std::size_t* end)
{
    std::string_view wanted = Trim(section);
    std::size_t i = 0;
    std::string_view name;
    for (; i < lines.size(); ++i)
        if (SectionNameOf(lines[i], &name) && EqualsIgnoringCase(name, wanted)) break;
    if (i == lines.size()) return false;
    *begin = i;
    for (++i; i < lines.size(); ++i)
        if (SectionNameOf(lines[i], &name)) break;
    *end = i;
    return true;
}

// Index of the key's line within the section's lines, or end.
std::size_t FindKey(const std::vector<std::string>& lines, std::size_t begin, std::size_t end, std::string_view key)
{
    std::string_view wanted = Trim(key);
    std::string_view name;
    for (std::size_t i = begin + 1; i < end; ++i)
        if (KeyNameOf(lines[i], &name) && EqualsIgnoringCase(name, wanted)) return i;
    return end;
}

void CopyCut(std::string_view value, char* out, std::size_t capacity)
{
    if (capacity == 0) return;
    std::size_t count = value.size() < capacity - 1 ? value.size() : capacity - 1;
    std::memcpy(out, value.data(), count);
    out[count] = '\0';
}

bool HoldsLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A line break would let a name or value start lines of its own. A key line
// that begins with "[" reads as a section line, moving the keys after it into
// another section; a section name holding "]" ends there, so the section is
// never found again and every write would add another one.
bool IsWritable(const char* section, const char* key, const char* value)
{
    if (section == nullptr || key == nullptr || value == nullptr) return false;
    if (HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value)) return false;
    std::string_view trimmedKey = Trim(key);
    bool keyLooksLikeSection = !trimmedKey.empty() && trimmedKey.front() == '[';
    return std::string_view(section).find(']') == std::string_view::npos && !keyLooksLikeSection;
}

// Writes the lines beside the file and moves them over it, in one write.
int SaveLines(ProfileFile& file, const char* path)
{
    std::string content;
    std::size_t total = 0;
    for (const std::string& line : file.lines) total += line.size() + 2;
    content.reserve(total);
    for (const std::string& line : file.lines) content.append(line).append("\r\n");

    if (!IsPlainFilePath(path)) return -1;
    // A name of its own per process and thread: writers of one file in other
    // processes never share a temporary file.
    std::string temporary = std::string(path) + "." + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetCurrentThreadId()) + ".tmp";
    HANDLE handle = CreateFileA(temporary.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    DWORD written = 0;
    bool ok = content.empty() ||
              (WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
               written == content.size());
    ok = ok && FlushFileBuffers(handle);
    CloseHandle(handle);
    if (!ok || !MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temporary.c_str());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE again = OpenExisting(path, &info);
    if (again == INVALID_HANDLE_VALUE) {
        file.identity = FileIdentity{};
        file.loaded = false;
        return 0;
    }
    file.identity = FileIdentity::Of(info);
    CloseHandle(again);
    return 0;
}

// Sets one key in the lines as a write of that key alone would.
void ApplyUpdate(std::vector<std::string>& lines, const char* section, const char* key, const char* value)
{
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!FindSection(lines, section, &begin, &end)) {
        lines.push_back(std::string("[") + section + "]");
        lines.push_back(std::string(key) + "=" + value);
        return;
    }
    std::size_t found = FindKey(lines, begin, end, key);
    if (found != end) {
        // The key keeps the spelling it was first written with.
        std::string_view existing = lines[found];
        lines[found] = std::string(Trim(existing.substr(0, existing.find('=')))) + "=" + value;
        return;
    }
    // After the section's last line that holds anything, so the blank lines
    // before the next section stay where they are.
    std::size_t at = end;
    while (at > begin + 1 && Trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + value);
}

}  // namespace

int ReadProfileString(const char* path, const char* section, const char* key, const char* defaultValue, char* out,
                      std::size_t capacity)
{
    if (section == nullptr || key == nullptr) {
        CopyCut(defaultValue != nullptr ? defaultValue : "", out, capacity);
        return -1;
    }
    ProfileTransaction transaction(path);
    return transaction.Read(section, key, defaultValue, out, capacity);
}

int WriteProfileString(const char* path, const char* section, const char* key, const char* value)
{
    if (!IsWritable(section, key, value)) return -1;
    ProfileTransaction transaction(path);
    transaction.Write(section, key, value);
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
    if (section != nullptr && key != nullptr) {
        const std::vector<std::string>& lines = file_->lines;
        std::size_t begin = 0;
        std::size_t end = 0;
        if (FindSection(lines, section, &begin, &end)) {
            std::size_t line = FindKey(lines, begin, end, key);
            if (line != end) {
                std::string_view text = lines[line];
                CopyCut(Trim(text.substr(text.find('=') + 1)), out, capacity);
                return 0;
            }
        }
    }
    CopyCut(defaultValue != nullptr ? defaultValue : "", out, capacity);
    return -1;
}

int ProfileTransaction::Write(const char* section, const char* key, const char* value)
{
    if (!IsWritable(section, key, value)) return -1;
    ApplyUpdate(file_->lines, section, key, value);
    changed_ = true;
    return 0;
}

int ProfileTransaction::Commit()
{
    if (!changed_) return 0;
    changed_ = false;
    if (SaveLines(*file_, path_) != 0) {
        // What is on disk no longer matches the lines: read it again next time.
        file_->loaded = false;
        return -1;
    }
    return 0;
}

}  // namespace kelvo
