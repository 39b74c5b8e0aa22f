#include "store/hive_format.h"

#include "platform/text.h"
#include "store/registry_types.h"

#include <algorithm>

namespace kelvo {
namespace {

constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHexDigits = "0123456789abcdef";

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

void AppendUtf8(std::uint32_t code, std::string* out)
{
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Converts UTF-16LE to UTF-8; fails on an odd length or a lone surrogate,
// leaving in out what converted before the fault.
int ConvertUtf16(std::string_view bytes, std::string* out)
{
    out->clear();
    auto unitAt = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        if (i + 1 >= bytes.size()) return -1;
        std::uint32_t unit = unitAt(i);
        if (unit >= 0xDC00 && unit <= 0xDFFF) return -1;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return -1;
            std::uint32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return -1;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUtf8(unit, out);
    }
    return 0;
}

std::string QuoteName(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Reads the quoted text starting at *pos; leaves *pos after the closing quote.
int ParseQuoted(std::string_view line, std::size_t* pos, std::string* out)
{
    out->clear();
    for (std::size_t i = *pos + 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            *pos = i + 1;
            return 0;
        }
        if (c == '\\') {
            if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) return -1;
            c = line[++i];
        }
        out->push_back(c);
    }
    return -1;
}

// Reads at most 8 hex digits that make up all of text.
int ParseHexNumber(std::string_view text, std::uint32_t* number)
{
    if (text.empty() || text.size() > 8) return -1;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit = HexDigitValue(c);
        if (digit < 0) return -1;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    *number = value;
    return 0;
}

class RegFileParser {
public:
    RegFileParser(std::string_view text, RegFileUse use) : use_(use)
    {
        // A final line end closes the last line; it opens no new one.
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            start = end + 1;
        }
    }

    // 0, or -1 with the failing line (1-based) and reason.
    int Run(std::vector<RegChange>* changes)
    {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].find('\0') != std::string_view::npos) return Fail(i, "NUL byte in the file");
        }
        std::string_view header = TrimBlanks(lines_[0]);
        if (header == kHeader5) {
            unicode_ = true;
        } else if (header != kHeader4) {
            return Fail(0, "missing REGEDIT4 header");
        }
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            std::string_view line = TrimBlanks(lines_[index_]);
            if (line.empty() || line.front() == ';') continue;
            int result = line.front() == '[' ? ParseKeyLine(line, changes) : ParseValueLine(line, changes);
            if (result != 0) return -1;
        }
        return 0;
    }

    std::size_t failedLine = 0;
    const char* reason = "";

private:
    int Fail(std::size_t index, const char* why)
    {
        failedLine = index + 1;
        reason = why;
        return -1;
    }

    int ParseKeyLine(std::string_view line, std::vector<RegChange>* changes)
    {
        if (line.back() != ']') return Fail(index_, "malformed key line");
        std::string_view path = line.substr(1, line.size() - 2);
        bool deletion = !path.empty() && path.front() == '-';
        if (deletion) path.remove_prefix(1);
        if (deletion && use_ == kRegFileHive) return Fail(index_, "deletion in a hive");
        std::size_t separator = path.find('\\');
        std::string_view rootName = path.substr(0, separator);
        if (!EqualsIgnoringCase(rootName, kRootName)) {
            if (StartsWithIgnoringCase(rootName, "HKEY_")) return Fail(index_, "key outside HKEY_LOCAL_MACHINE");
            return Fail(index_, "malformed key line");
        }
        RegChange change{deletion ? RegChange::kDeleteKey : RegChange::kOpenKey, {}, {}, 0, {}};
        if (separator != std::string_view::npos) {
            if (SplitRegistryPath(path.substr(separator + 1), &change.keyPath) != 0 || change.keyPath.empty())
                return Fail(index_, "empty key name");
        }
        if (deletion && change.keyPath.empty()) return Fail(index_, "cannot delete HKEY_LOCAL_MACHINE");
        state_ = deletion ? kInDeletedKey : kInKey;
        changes->push_back(std::move(change));
        return 0;
    }

    int ParseValueLine(std::string_view line, std::vector<RegChange>* changes)
    {
        if (line.front() != '"' && line.front() != '@') return Fail(index_, "malformed line");
        if (state_ == kNoKey) return Fail(index_, "value outside a key");
        if (state_ == kInDeletedKey) return Fail(index_, "value in a deleted key");
        RegChange change{RegChange::kSetValue, {}, {}, 0, {}};
        std::size_t pos = 1;
        if (line.front() == '"') {
            pos = 0;
            if (ParseQuoted(line, &pos, &change.name) != 0) return Fail(index_, "malformed value name");
        }
        if (pos >= line.size() || line[pos] != '=') return Fail(index_, "malformed value");
        std::string_view data = line.substr(pos + 1);
        if (data == "-") {
            if (use_ == kRegFileHive) return Fail(index_, "deletion in a hive");
            change.kind = RegChange::kDeleteValue;
        } else if (!data.empty() && data.front() == '"') {
            std::size_t end = 0;
            if (ParseQuoted(data, &end, &change.data) != 0 || end != data.size())
                return Fail(index_, "malformed text value");
            change.type = kRegSz;
            change.data.push_back('\0');
        } else if (data.starts_with("dword:")) {
            std::uint32_t number = 0;
            if (ParseHexNumber(data.substr(6), &number) != 0) return Fail(index_, "malformed dword value");
            change.type = kRegDword;
            for (int shift = 0; shift < 32; shift += 8)
                change.data.push_back(static_cast<char>((number >> shift) & 0xFF));
        } else if (data.starts_with("hex:") || data.starts_with("hex(")) {
            if (ParseHexValue(data, &change) != 0) return -1;
        } else {
            return Fail(index_, "malformed value");
        }
        changes->push_back(std::move(change));
        return 0;
    }

    int ParseHexValue(std::string_view data, RegChange* change)
    {
        std::size_t colon = data.find(':');
        change->type = kRegBinary;
        if (data[3] == '(') {
            std::size_t close = data.find(')');
            if (close == std::string_view::npos || close + 1 != colon ||
                ParseHexNumber(data.substr(4, close - 4), &change->type) != 0)
                return Fail(index_, "malformed hex value");
        }
        if (ParseHexBytes(data.substr(colon + 1), &change->data) != 0) return -1;
        // Such an export holds every kind of text as UTF-16LE; the store's texts are 8-bit.
        bool textType = change->type == kRegSz || change->type == kRegExpandSz || change->type == kRegMultiSz;
        std::string converted;
        if (unicode_ && textType && ConvertUtf16(change->data, &converted) == 0) change->data = converted;
        return 0;
    }

    // Bytes as two hex digits each, separated by commas; a "\" at the end of
    // a line continues the list on the next one.
    int ParseHexBytes(std::string_view text, std::string* out)
    {
        bool afterComma = false;
        bool any = false;
        std::size_t i = 0;
        for (;;) {
            while (i < text.size() && IsBlank(text[i])) ++i;
            if (i == text.size()) {
                if (afterComma) return Fail(index_, "malformed hex value");
                return 0;
            }
            if (text[i] == '\\') {
                if (!TrimBlanks(text.substr(i + 1)).empty() || (any && !afterComma))
                    return Fail(index_, "malformed hex value");
                if (index_ + 1 >= lines_.size()) return Fail(index_, "hex value continues past the end of the file");
                text = lines_[++index_];
                i = 0;
                continue;
            }
            if ((any && !afterComma) || i + 1 >= text.size()) return Fail(index_, "malformed hex value");
            int high = HexDigitValue(text[i]);
            int low = HexDigitValue(text[i + 1]);
            if (high < 0 || low < 0) return Fail(index_, "malformed hex value");
            out->push_back(static_cast<char>(high * 16 + low));
            i += 2;
            any = true;
            afterComma = false;
            while (i < text.size() && IsBlank(text[i])) ++i;
            if (i < text.size() && text[i] == ',') {
                afterComma = true;
                ++i;
            }
        }
    }

    enum SectionState { kNoKey, kInKey, kInDeletedKey };

    RegFileUse use_;
    std::vector<std::string_view> lines_;
    std::size_t index_ = 0;
    bool unicode_ = false;
    SectionState state_ = kNoKey;
};

// The value's bytes are a text and its one NUL, and fit one quoted line.
bool IsPlainText(std::string_view data)
{
    if (data.empty() || data.back() != '\0') return false;
    data.remove_suffix(1);
    return data.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

void AppendKey(const HiveKey& key, const std::string& fullPath, bool isRoot, std::string* out)
{
    if (!isRoot || !key.values.empty()) {
        *out += "[" + fullPath + "]\r\n";
        for (const HiveValue& value : key.values) *out += FormatRegValue(value.name, value.type, value.data) + "\r\n";
        *out += "\r\n";
    }
    for (const auto& entry : key.subKeys) AppendKey(*entry.second, fullPath + "\\" + entry.second->name, false, out);
}

// Whether one path lies along the other: the same key, a parent or a sub-key.
bool LiesAlong(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::size_t shared = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shared; ++i)
        if (!EqualsIgnoringCase(a[i], b[i])) return false;
    return true;
}

}  // namespace

int SplitRegistryPath(std::string_view path, std::vector<std::string>* names)
{
    names->clear();
    if (path.empty()) return 0;
    for (;;) {
        std::size_t separator = path.find('\\');
        std::string_view name = path.substr(0, separator);
        if (!IsValidKeyName(name)) return -1;
        names->emplace_back(name);
        if (separator == std::string_view::npos) return 0;
        path.remove_prefix(separator + 1);
    }
}

bool IsValidKeyName(std::string_view name)
{
    return !name.empty() && name.find_first_of("\\\r\n") == std::string_view::npos;
}

bool IsValidValueName(std::string_view name)
{
    return name.find_first_of("\r\n") == std::string_view::npos;
}

HiveKey* FindKeyByPath(HiveKey& root, const std::vector<std::string>& names)
{
    HiveKey* key = &root;
    for (const std::string& name : names) {
        key = FindSubKey(*key, name);
        if (key == nullptr) return nullptr;
    }
    return key;
}

int RemoveKeyByPath(HiveKey& root, const std::vector<std::string>& names)
{
    if (names.empty()) return -1;
    std::vector<std::string> parentNames(names.begin(), names.end() - 1);
    HiveKey* parent = FindKeyByPath(root, parentNames);
    if (parent == nullptr) return -1;
    return parent->subKeys.erase(FoldRegistryName(names.back())) == 1 ? 0 : -1;
}

HiveValue* FindValue(HiveKey& key, std::string_view name)
{
    for (HiveValue& value : key.values) {
        if (EqualsIgnoringCase(value.name, name)) return &value;
    }
    return nullptr;
}

void StoreValue(HiveKey& key, std::string_view name, std::uint32_t type, std::string_view data)
{
    HiveValue* value = FindValue(key, name);
    if (value == nullptr) {
        key.values.push_back(HiveValue{std::string(name), type, std::string(data)});
        return;
    }
    value->type = type;
    value->data.assign(data);
}

void RemoveValue(HiveKey& key, std::string_view name)
{
    for (auto it = key.values.begin(); it != key.values.end(); ++it) {
        if (EqualsIgnoringCase(it->name, name)) {
            key.values.erase(it);
            return;
        }
    }
}

int ParseRegFile(std::string_view bytes, RegFileUse use, const std::string& fileName,
                 std::vector<RegChange>* changes, std::string* error)
{
    changes->clear();
    // An empty file is an empty hive: what touch leaves is no error. Many
    // Windows editors put a UTF-8 byte-order mark before the header.
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    if (bytes.starts_with(kUtf8Mark)) bytes.remove_prefix(kUtf8Mark.size());
    if (use == kRegFileHive && bytes.empty()) return 0;
    std::string converted;
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        if (ConvertUtf16(bytes.substr(2), &converted) != 0) {
            // converted ends where the fault is: name its line.
            std::size_t line = 1;
            for (char c : converted) line += c == '\n';
            *error = fileName + ":" + std::to_string(line) + ": malformed UTF-16";
            return -1;
        }
        bytes = converted;
    }
    RegFileParser parser(bytes, use);
    if (parser.Run(changes) != 0) {
        *error = fileName + ":" + std::to_string(parser.failedLine) + ": " + parser.reason;
        changes->clear();
        return -1;
    }
    return 0;
}

void ApplyRegChanges(HiveKey& root, const std::vector<RegChange>& changes, const std::vector<std::string>* along)
{
    // Null while the last key line was skipped or deleted: its values go with it.
    HiveKey* current = nullptr;
    for (const RegChange& change : changes) {
        bool wanted = along == nullptr || LiesAlong(change.keyPath, *along);
        switch (change.kind) {
        case RegChange::kOpenKey:
            current = wanted ? &CreateKeyByPath(root, change.keyPath) : nullptr;
            break;
        case RegChange::kDeleteKey:
            // Deleting a missing key is no error.
            if (wanted) static_cast<void>(RemoveKeyByPath(root, change.keyPath));
            current = nullptr;
            break;
        case RegChange::kSetValue:
            if (current != nullptr) StoreValue(*current, change.name, change.type, change.data);
            break;
        case RegChange::kDeleteValue:
            if (current != nullptr) RemoveValue(*current, change.name);
            break;
        }
    }
}

std::string FormatRegData(std::uint32_t type, std::string_view data)
{
    if (type == kRegSz && IsPlainText(data)) return QuoteName(data.substr(0, data.size() - 1));
    std::string out;
    if (type == kRegDword && data.size() == 4) {
        out = "dword:";
        for (int i = 3; i >= 0; --i) {
            unsigned char byte = static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
            out.push_back(kHexDigits[byte >> 4]);
            out.push_back(kHexDigits[byte & 0xF]);
        }
        return out;
    }
    if (type == kRegBinary) {
        out = "hex:";
    } else {
        std::string number;
        for (std::uint32_t rest = type; number.empty() || rest != 0; rest /= 16)
            number.insert(number.begin(), kHexDigits[rest % 16]);
        out = "hex(" + number + "):";
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(data[i]);
        if (i > 0) out.push_back(',');
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
    return out;
}

std::string FormatRegValue(std::string_view name, std::uint32_t type, std::string_view data)
{
    return (name.empty() ? std::string("@") : QuoteName(name)) + "=" + FormatRegData(type, data);
}

std::string FormatRegFile(const HiveKey& key, std::string_view keyPath)
{
    std::string out = "REGEDIT4\r\n\r\n";
    std::string fullPath(kRootName);
    if (!keyPath.empty()) {
        fullPath += '\\';
        fullPath.append(keyPath);
    }
    AppendKey(key, fullPath, keyPath.empty(), &out);
    return out;
}

}  // namespace kelvo
