#include "server/http/directory_listing.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/files.h"
#include "platform/owners.h"
#include "platform/time.h"
#include "server/http/http_dates.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/diagnostics/diagnostics.h"

namespace kelvo {

namespace {

constexpr std::size_t kMaxLinkNameLength = sizeof(DirectoryEntry::linkName) - 1;
constexpr std::size_t kDisplayedNameLength = 30;
constexpr std::size_t kDisplayedColumns = 31;
constexpr std::size_t kDateColumns = 34;
constexpr std::size_t kMaxUriLength = decltype(RequestInfo::uri)::kMaxLength;
// The worst case of each text: every byte of a name percent-encoded (3 bytes)
// or turned into an entity (at most 6 bytes).
constexpr std::size_t kRawLinkCapacity = 9 + kMaxLinkNameLength + 1 + 2 + kDisplayedColumns + 4 + 1;
// One entry's line as sent: the escaped link, the date and the size.
constexpr std::size_t kEntryLineCapacity = 9 + 3 * kMaxLinkNameLength + 1 + 2 + 6 * kDisplayedNameLength + 1 + 4 +
                                           kDisplayedColumns + kDateColumns + 24 + 2 + 1;
constexpr std::size_t kPrologueCapacity = 170 + 2 * 6 * kMaxUriLength + 1;
// The last element of the request path, every byte percent-encoded at worst,
// and its "/".
constexpr std::size_t kLinkPrefixCapacity = 3 * kMaxUriLength + 1 + 1;

constexpr std::string_view kLinkStart = "<A HREF=\"";
constexpr std::string_view kEpilogue = "</PRE><HR></BODY></HTML>";

struct ListingEntry {
    bool isDirectory = false;
    // The link as it reads before escaping: what the entries are sorted by.
    FixedText<kRawLinkCapacity> linkText;
    FixedText<kDateColumns + 1> dateText;
    FixedText<32> sizeText;
    // The escaped link, the date and the size: the bytes sent.
    FixedText<kEntryLineCapacity> line;
    std::size_t lineLength = 0;
    ListingEntry* next = nullptr;
};

// The entries of one listing, released with it on every path.
struct EntryList {
    ListingEntry* head = nullptr;
    ListingEntry* tail = nullptr;
    std::size_t count = 0;

    EntryList() = default;
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;
    ~EntryList()
    {
        while (head != nullptr) {
            ListingEntry* next = head->next;
            delete head;
            head = next;
        }
    }
    void Add(ListingEntry* entry)
    {
        if (tail == nullptr)
            head = entry;
        else
            tail->next = entry;
        tail = entry;
        ++count;
    }
};

template <std::size_t N>
void AppendSpaces(FixedText<N>& text, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) text.Append(' ');
}

// Text shown in the page cannot open markup or end an attribute.
template <std::size_t N>
void AppendHtmlEscaped(FixedText<N>& text, std::string_view raw)
{
    for (char c : raw) {
        switch (c) {
            case '&': text.Append("&amp;"); break;
            case '<': text.Append("&lt;"); break;
            case '>': text.Append("&gt;"); break;
            case '"': text.Append("&quot;"); break;
            case '\'': text.Append("&#39;"); break;
            default: text.Append(c);
        }
    }
}

bool IsUnreservedUriByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A link names exactly the entry, whatever bytes its name holds.
template <std::size_t N>
void AppendPercentEncoded(FixedText<N>& text, std::string_view raw)
{
    constexpr const char* kHexDigits = "0123456789ABCDEF";
    for (char c : raw) {
        if (IsUnreservedUriByte(c)) {
            text.Append(c);
            continue;
        }
        unsigned char byte = static_cast<unsigned char>(c);
        text.Append('%');
        text.Append(kHexDigits[byte >> 4]);
        text.Append(kHexDigits[byte & 0x0F]);
    }
}

// Relative links on a page asked for without its trailing slash ("/files")
// resolve against its parent: each link then starts with the path's last
// element and "/" ("files/logs.txt"), as the client wrote it, so it leads
// where the client's own path did. Its escapes stay; every other byte
// outside the unreserved ones is percent-encoded, so nothing sent can end
// the attribute. Empty when the path ends in "/".
template <std::size_t N>
void BuildLinkPrefix(FixedText<N>& prefix, std::string_view uri)
{
    prefix.Clear();
    std::string_view path = uri.substr(0, uri.find('?'));
    if (path.empty() || path.back() == '/') return;
    std::string_view element = path.substr(path.rfind('/') + 1);
    for (std::size_t i = 0; i < element.size(); ++i) {
        const bool escape = element[i] == '%' && i + 2 < element.size() && HexDigitValue(element[i + 1]) >= 0 &&
                            HexDigitValue(element[i + 2]) >= 0;
        if (escape) {
            prefix.Append(element.substr(i, 3));
            i += 2;
            continue;
        }
        AppendPercentEncoded(prefix, element.substr(i, 1));
    }
    prefix.Append('/');
}

void BuildPrologue(FixedText<kPrologueCapacity>& prologue, std::string_view uri)
{
    prologue.Assign("<HTML><HEAD><TITLE>Directory of ");
    AppendHtmlEscaped(prologue, uri);
    prologue.Append("</TITLE></HEAD>\r\n<BODY><H2>Directory of ");
    AppendHtmlEscaped(prologue, uri);
    prologue.Append("</H2><PRE>Name");
    AppendSpaces(prologue, 31);
    prologue.Append("  Last Modified");
    AppendSpaces(prologue, 14);
    prologue.Append("   Size</PRE><HR>\r\n<PRE>");
}

// The displayed part is cut and padded by the name's own bytes; escaping
// only changes how those bytes are written. The link names the entry in
// UTF-8, as a browser asks for it; where the system's names are UTF-8 that
// is the name itself.
void BuildLinks(ListingEntry& entry, std::string_view name, std::string_view linkName)
{
    std::string_view displayed = name.substr(0, kDisplayedNameLength);
    std::string_view directoryMark = entry.isDirectory ? "/" : "";
    std::size_t displayedColumns = displayed.size() + directoryMark.size();
    std::size_t padding = displayedColumns < kDisplayedColumns ? kDisplayedColumns - displayedColumns : 0;

    entry.linkText.Assign(kLinkStart);
    entry.linkText.Append(linkName);
    entry.linkText.Append(directoryMark);
    entry.linkText.Append("\">");
    entry.linkText.Append(displayed);
    entry.linkText.Append(directoryMark);
    entry.linkText.Append("</A>");
    AppendSpaces(entry.linkText, padding);

    entry.line.Assign(kLinkStart);
    AppendPercentEncoded(entry.line, linkName);
    entry.line.Append(directoryMark);
    entry.line.Append("\">");
    AppendHtmlEscaped(entry.line, displayed);
    entry.line.Append(directoryMark);
    entry.line.Append("</A>");
    AppendSpaces(entry.line, padding);
}

int CountDigits(std::uint64_t value)
{
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Right-aligned in 9 columns: bytes below 1 KiB, whole KiB above. Sizes past
// 9999999K widen the column rather than lose digits.
void BuildSizeText(FixedText<32>& sizeText, bool isDirectory, std::uint64_t size)
{
    if (isDirectory) {
        sizeText.Assign("*Directory");
    } else if (size < 1024) {
        sizeText.Assign(" ");
        AppendSpaces(sizeText, static_cast<std::size_t>(8 - CountDigits(size)));  // at most 4 digits here
        sizeText.AppendNumber(static_cast<long long>(size));
    } else {
        std::uint64_t kilobytes = size / 1024;
        int digits = CountDigits(kilobytes);
        sizeText.Assign(" ");
        AppendSpaces(sizeText, digits < 7 ? static_cast<std::size_t>(7 - digits) : 0);
        sizeText.AppendNumber(static_cast<long long>(kilobytes));
        sizeText.Append('K');
    }
    sizeText.Append("\r\n");
}

// Directories first; then the link texts with ASCII letters upper-cased,
// bytes as signed values, so 8-bit names come before ASCII ones.
int CompareEntries(const ListingEntry& a, const ListingEntry& b)
{
    if (a.isDirectory != b.isDirectory) return a.isDirectory ? -1 : 1;
    const char* left = a.linkText.c_str();
    const char* right = b.linkText.c_str();
    for (std::size_t i = 0;; ++i) {
        signed char l = static_cast<signed char>(ToUpperAscii(left[i]));
        signed char r = static_cast<signed char>(ToUpperAscii(right[i]));
        if (l != r) return l < r ? -1 : 1;
        if (l == 0) return 0;
    }
}

// Equal entries keep their order: the first list wins a tie.
ListingEntry* MergeEntries(ListingEntry* first, ListingEntry* second)
{
    ListingEntry* head = nullptr;
    ListingEntry** link = &head;
    while (first != nullptr && second != nullptr) {
        ListingEntry*& taken = CompareEntries(*first, *second) <= 0 ? first : second;
        *link = taken;
        link = &taken->next;
        taken = taken->next;
    }
    *link = first != nullptr ? first : second;
    return head;
}

// Stable merge sort of a null-terminated list of count entries; the first
// half is the larger one.
ListingEntry* SortEntries(ListingEntry* head, std::size_t count)
{
    if (count < 2) return head;
    std::size_t firstCount = (count + 1) / 2;
    ListingEntry* lastOfFirst = head;
    for (std::size_t i = 1; i < firstCount; ++i) lastOfFirst = lastOfFirst->next;
    ListingEntry* second = lastOfFirst->next;
    lastOfFirst->next = nullptr;
    ListingEntry* sortedFirst = SortEntries(head, firstCount);
    ListingEntry* sortedSecond = SortEntries(second, count - firstCount);
    return MergeEntries(sortedFirst, sortedSecond);
}

bool IsDotEntry(std::string_view name)
{
    return name == "." || name == "..";
}

// Gathers the response in the connection's buffer, which is free once the
// request has been read, and sends it whenever the buffer fills: a few large
// sends instead of one for every entry.
class ResponseWriter {
public:
    explicit ResponseWriter(ConnectionContext& context)
        : context_(context), buffer_(context.buffer),
          capacity_(context.bufferSize > 0 ? static_cast<std::size_t>(context.bufferSize) : 0)
    {
    }
    // False once a send has failed.
    bool Add(std::string_view piece)
    {
        if (capacity_ == 0) return SendAnswerBytes(context_, piece.data(), piece.size()) == 0;
        while (!piece.empty()) {
            if (used_ == capacity_ && !Flush()) return false;
            std::size_t count = piece.size() < capacity_ - used_ ? piece.size() : capacity_ - used_;
            std::memcpy(buffer_ + used_, piece.data(), count);
            used_ += count;
            piece.remove_prefix(count);
        }
        return true;
    }
    bool Flush()
    {
        std::size_t count = used_;
        used_ = 0;
        return count == 0 || SendAnswerBytes(context_, buffer_, count) == 0;
    }

private:
    ConnectionContext& context_;
    char* buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

// The texts every entry of a page shares.
struct PageTexts {
    FixedText<kPrologueCapacity> prologue;
    FixedText<kLinkPrefixCapacity> linkPrefix;
};

enum ReadResult { kReadDone = 0, kReadDateFailed = -1, kReadNoMemory = -2 };

// Builds one entry per directory entry, in the order the directory gives
// them, and adds every line's length to pageLength.
ReadResult ReadEntries(DirectoryHandle directory, EntryList& entries, std::uint64_t& pageLength)
{
    DirectoryEntry found{};
    while (ReadDirectory(directory, &found) == 0) {
        std::string_view name(found.name);
        if (IsDotEntry(name)) continue;
        ListingEntry* entry = new (std::nothrow) ListingEntry;
        if (entry == nullptr) return kReadNoMemory;
        entries.Add(entry);
        entry->isDirectory = found.isDirectory;
        BuildLinks(*entry, name, found.linkName);
        DateRecord lastWrite{};
        if (UnixTimeToDateRecord(found.lastWriteSeconds, &lastWrite) != 0) return kReadDateFailed;
        HttpDateText date;
        FormatDateText(lastWrite, date);
        entry->dateText.Assign(date);
        AppendSpaces(entry->dateText, kDateColumns - date.size());
        BuildSizeText(entry->sizeText, entry->isDirectory, found.size);
        entry->line.Append(entry->dateText);
        entry->line.Append(entry->sizeText);
        entry->lineLength = entry->line.size();
        pageLength += entry->lineLength;
    }
    return kReadDone;
}

}  // namespace

AnswerEnd SendDirectoryListing(OwnedDirectory& directory, ConnectionContext& context, const RequestInfo& request)
{
    HttpDateText logDate;
    FormatCurrentDate(logDate);

    // Kept off the worker's small stack.
    std::unique_ptr<PageTexts> texts(new (std::nothrow) PageTexts);
    if (texts == nullptr) {
        LogError("Out of memory for a directory listing");
        return SendErrorResponse(kStatusInternalError, context, request);
    }
    BuildPrologue(texts->prologue, request.uri);
    BuildLinkPrefix(texts->linkPrefix, request.uri);
    std::uint64_t pageLength = texts->prologue.size();

    if (directory.empty()) {
        LogError("File IO Error");
        return SendErrorResponse(kStatusInternalError, context, request);
    }
    EntryList entries;
    ReadResult read = ReadEntries(directory.get(), entries, pageLength);
    directory.Close();
    if (read == kReadDateFailed) {
        // An entry's time the calendar cannot hold: no status says so, the
        // request is dropped unanswered and the connection ends.
        LogError("Couldn't convert file time to system time");
        return kConnectionEnds;
    }
    if (read == kReadNoMemory) {
        LogError("Out of memory for a directory listing");
        return SendErrorResponse(kStatusInternalError, context, request);
    }
    pageLength += kEpilogue.size() + entries.count * texts->linkPrefix.size();

    ResponseHead head(kStatusOk, context.keepAlive != 0);
    head.Add("Content-Type", "text/html").AddLength(pageLength);
    if (!head.Fits()) return RefuseUnsendableHead(context, request);

    entries.head = SortEntries(entries.head, entries.count);

    ResponseWriter writer(context);
    if (!writer.Add(head.Text())) return kConnectionEnds;
    if (!IsHeadRequest(request)) {
        if (!writer.Add(texts->prologue)) return kConnectionEnds;
        for (const ListingEntry* entry = entries.head; entry != nullptr; entry = entry->next) {
            std::string_view line(entry->line.c_str(), entry->lineLength);
            if (!texts->linkPrefix.empty()) {
                if (!writer.Add(line.substr(0, kLinkStart.size())) || !writer.Add(texts->linkPrefix))
                    return kConnectionEnds;
                line.remove_prefix(kLinkStart.size());
            }
            if (!writer.Add(line)) return kConnectionEnds;
        }
        if (!writer.Add(kEpilogue)) return kConnectionEnds;
    }
    if (!writer.Flush()) return kConnectionEnds;

    LogAnswerOnceSent(context, request, kStatusOk, head.Size() + pageLength, kCountAsFile, &logDate,
                      {.mustSend = AnswerBytesWritten(context)});
    return kConnectionMayGoOn;
}

}  // namespace kelvo
