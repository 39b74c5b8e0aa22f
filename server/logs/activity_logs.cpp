#include "server/logs/activity_logs.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "store/profile.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "server/config/server_config.h"
#include "server/logs/common_log.h"
#include "server/logs/host_name_cache.h"
#include "server/logs/thread_counts.h"

namespace kelvo {
namespace {

constexpr const char* kCommonLogName = "HTTPD Common Log.txt";
constexpr const char* kCountLogName = "HTTPD Count Log.txt";
constexpr const char* kReferenceLogName = "HTTPD Reference Log.txt";

constexpr const char* kTotalsSection = "Totals";
constexpr const char* kCommandsSection = "Commands";
constexpr const char* kDirectReferer = "Direct";
// A key ends at its first "=", so one inside a URI or Referer is written
// encoded and the key reads back as written; a key line that begins with
// "[" would read as a section line, so that "[" is written encoded too.
constexpr const char* kEncodedEquals = "%3D";
constexpr const char* kEncodedBracket = "%5B";

constexpr std::size_t kTotalCapacity = 33;    // 32 characters and the NUL
constexpr std::size_t kEntryCapacity = 100;   // 99 characters and the NUL
// Longer than any line an answer makes: the longest host name, user name,
// method and URI the request holds, and the rest.
constexpr std::size_t kCommonLineCapacity = 4096;
constexpr std::size_t kWriterStack = 256 * 1024;

using LogPath = FixedText<kMaxPath>;
using CommonLine = FixedText<kCommonLineCapacity>;

// An increment not yet in the file, kept so it can be added again to a file
// someone else changed meanwhile.
struct PendingCount {
    ProfileTable::Entry entry = 0;  // in the table as it is now
    std::string section;
    std::string key;
    std::size_t capacity = 0;
    std::int32_t amount = 0;
    bool dated = false;
    std::string date;  // of the latest increment
};

// A count or reference log: its table in memory, into which the log writer
// (or the shutdown) takes the counting threads' increments before it writes
// the file.
struct CountedLog {
    CountedLog(const char* fileName, CountedLogIndex tallies) : name(fileName), index(tallies) {}
    const char* name;
    CountedLogIndex index;  // of its increments' tallies
    LogPath path;
    std::mutex writeLock;  // everything below: one writer at a time, the writer or the shutdown
    ProfileTable table;
    std::vector<PendingCount> pending;
    std::unordered_map<ProfileTable::Entry, std::size_t> pendingIndex;
    bool changed = false;
    ProfileFileStamp written;  // the file as the server last read or wrote it
};

CountedLog countLog(kCountLogName, kCountLogIndex);
CountedLog referenceLog(kReferenceLogName, kReferenceLogIndex);

// Read by every worker, set while none runs.
std::atomic<std::int32_t> commonLogEnabled{0};
std::atomic<std::int32_t> commonLogConvertIp{0};
std::atomic<std::int32_t> countLogEnabled{0};
std::atomic<std::int32_t> countLogCountFiles{0};
std::atomic<std::int32_t> countLogCountConnects{0};
std::atomic<std::int32_t> countLogCountKBytes{0};
std::atomic<std::int32_t> referenceLogEnabled{0};

HostNameCache hostNames;

// The log writer: wakes once an interval and writes what changed.
std::mutex writerLock;
std::condition_variable writerWake;
bool writerStopping = false;
ThreadHandle writerThread = nullptr;

void FormLogPath(LogPath& path, const char* directory, const char* name)
{
    // A path that would not fit names some other file: keep none.
    if (!path.Assign(directory) || !path.Append(name)) path.Clear();
}

bool IsControl(unsigned char c)
{
    return c < 32 || c == 127;
}

// Outside text goes into the log with its control characters and double
// quotes as "_", so it can never end a line, start one of its own or end the
// quoted request early. Runs of plain text are copied whole.
void AppendSanitized(CommonLine& line, std::string_view text, bool blanksToo)
{
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!IsControl(static_cast<unsigned char>(c)) && c != '"' && !(blanksToo && c == ' ')) continue;
        line.Append(text.substr(plain, i - plain));
        line.Append('_');
        plain = i + 1;
    }
    line.Append(text.substr(plain));
}

std::string_view OrEmpty(const char* text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// The client's host name when asked for and known, else its dotted address.
void AppendClient(CommonLine& line, const Ipv4SocketAddress& clientAddress)
{
    if (commonLogConvertIp.load(std::memory_order_relaxed) != 0) {
        // Kept off the worker's small stack, and reused.
        thread_local HostNameText host;
        static_assert(std::is_trivially_destructible_v<HostNameText>, "a thread_local needs nothing at thread end");
        hostNames.Find(clientAddress, host);
        if (!host.empty()) {
            AppendSanitized(line, host, false);
            return;
        }
    }
    FixedText<16> dotted;
    FormatIpv4Address(clientAddress, dotted.buffer());
    dotted.Sync();
    line.Append(dotted.view());
}

// Where a name of the count or reference log may hold a byte it cannot be
// written with.
enum LogNameKind { kSectionName, kKeyName };

bool NeedsEscaping(std::string_view text, LogNameKind kind)
{
    for (char c : text)
        if (IsControl(static_cast<unsigned char>(c)) || (kind == kKeyName && c == '=')) return true;
    return kind == kKeyName && !text.empty() && text.front() == '[';
}

// The name as it is written: control characters as "_", as in the common
// log, so no name holds one; in a key every "=" as "%3D" and a leading "["
// as "%5B", so the key reads back as written.
const char* LogNameText(const char* text, LogNameKind kind)
{
    std::string_view raw(text);
    if (!NeedsEscaping(raw, kind)) return text;
    std::string& escaped = ThreadOwned<std::array<std::string, 2>>()[kind];
    escaped.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (IsControl(static_cast<unsigned char>(c)))
            escaped.push_back('_');
        else if (kind == kKeyName && c == '=')
            escaped.append(kEncodedEquals);
        else if (kind == kKeyName && c == '[' && i == 0)
            escaped.append(kEncodedBracket);
        else
            escaped.push_back(c);
    }
    return escaped.c_str();
}

// Adds amount to the count of section/key: "count" for a total, "count date"
// for an entry. 0 and the key's entry, or -1 when the table refused the names.
int AddToCount(ProfileTable& table, const char* section, const char* key, std::size_t capacity, std::int32_t amount,
               const char* date, ProfileTable::Entry* entry)
{
    ProfileTable::Entry found = 0;
    bool exists = table.Find(section, key, &found) == 0;
    // The count is read as a reader of that capacity would see it.
    std::int32_t count = exists ? static_cast<std::int32_t>(LeadingNumber(table.ValueOf(found).substr(0, capacity - 1)))
                                : 0;
    count = AddWrapping(count, amount);
    // One buffer per thread, so an entry costs no allocation.
    std::string& value = ThreadOwned<std::string, struct CountValueBuffer>();
    FixedText<24> number;
    number.AppendNumber(count);
    value.assign(number.view());
    if (date != nullptr) value.append(" ").append(date);
    if (!exists) return table.Write(section, key, value.c_str(), entry);
    *entry = found;
    return table.SetValue(found, value);
}

// With the log's write lock held: the count in the table, and remembered
// until the file holds it. 0 and the key's entry, or -1 when the table
// refused the names.
int Count(CountedLog& log, const char* section, const char* key, std::size_t capacity, std::int32_t amount,
          const char* date, ProfileTable::Entry* counted)
{
    ProfileTable::Entry entry = 0;
    if (AddToCount(log.table, section, key, capacity, amount, date, &entry) != 0) return -1;
    *counted = entry;
    log.changed = true;
    auto found = log.pendingIndex.find(entry);
    if (found != log.pendingIndex.end()) {
        PendingCount& pending = log.pending[found->second];
        pending.amount = AddWrapping(pending.amount, amount);
        if (date != nullptr) pending.date.assign(date);
        return 0;
    }
    log.pendingIndex.emplace(entry, log.pending.size());
    PendingCount& added = log.pending.emplace_back();
    added.entry = entry;
    added.section.assign(section);
    added.key.assign(key);
    added.capacity = capacity;
    added.amount = amount;
    added.dated = date != nullptr;
    if (date != nullptr) added.date.assign(date);
    return 0;
}

// With the log's write lock held: every thread's increments since the last
// time, into the table in the order they were counted, as if each had been
// counted there at once. A key counted on several threads (or under names
// the table takes for one) keeps the date of its latest increment.
void TakeInCounts(CountedLog& log)
{
    TakeThreadCounts(log.index, [&log](const TakenCounts& counts) {
        // Each entry's dated count with the latest increment so far.
        std::unordered_map<ProfileTable::Entry, const TallyEntry*> latest;
        for (const TallyEntry* count : counts) {
            ProfileTable::Entry entry = 0;
            const char* date = count->dated ? count->date.c_str() : nullptr;
            if (Count(log, count->section.c_str(), count->key.c_str(), count->capacity, count->amount, date,
                      &entry) != 0 ||
                date == nullptr)
                continue;
            auto [found, first] = latest.try_emplace(entry, count);
            if (first || count->lastStamp >= found->second->lastStamp) {
                found->second = count;
                continue;
            }
            // One taken in before was counted later: its date stands.
            static_cast<void>(Count(log, count->section.c_str(), count->key.c_str(), count->capacity, 0,
                                    found->second->date.c_str(), &entry));
        }
    });
}

void ForgetPending(CountedLog& log)
{
    log.pending.clear();
    log.pendingIndex.clear();
}

// With the log's write lock held: increments that did not reach the file go back
// in front of those counted since, as if the write had not been tried.
void RestorePending(CountedLog& log, std::vector<PendingCount>& unwritten)
{
    std::vector<PendingCount> newer;
    newer.swap(log.pending);
    ForgetPending(log);
    log.pending.swap(unwritten);
    for (std::size_t i = 0; i < log.pending.size(); ++i) log.pendingIndex.emplace(log.pending[i].entry, i);
    for (PendingCount& count : newer) {
        auto found = log.pendingIndex.find(count.entry);
        if (found == log.pendingIndex.end()) {
            log.pendingIndex.emplace(count.entry, log.pending.size());
            log.pending.push_back(std::move(count));
            continue;
        }
        PendingCount& older = log.pending[found->second];
        older.amount = AddWrapping(older.amount, count.amount);
        if (count.dated) older.date = std::move(count.date);
    }
    log.changed = true;
}

// Writes the log's file when its table changed. A file that someone else
// changed or removed since the server last wrote it is read first and the
// unwritten increments are added to it. A file that cannot be read or written
// is left as it is and everything is tried again next time.
void WriteCountedLog(CountedLog& log)
{
    std::lock_guard<std::mutex> writing(log.writeLock);
    if (log.path.empty()) return;
    TakeInCounts(log);
    if (!StampProfileFile(log.path.c_str()).SameAs(log.written)) {
        ProfileTable fresh;
        ProfileFileStamp freshStamp;
        if (LoadProfileFile(log.path.c_str(), &fresh, &freshStamp) != 0) return;
        // The entries of the new table replace those of the old.
        log.pendingIndex.clear();
        for (std::size_t i = 0; i < log.pending.size(); ++i) {
            PendingCount& count = log.pending[i];
            AddToCount(fresh, count.section.c_str(), count.key.c_str(), count.capacity, count.amount,
                       count.dated ? count.date.c_str() : nullptr, &count.entry);
            log.pendingIndex.emplace(count.entry, i);
        }
        std::swap(log.table, fresh);
        log.written = freshStamp;
    }
    if (!log.changed) return;
    std::string content;
    log.table.AppendText(content);
    std::vector<PendingCount> unwritten;
    unwritten.swap(log.pending);
    ForgetPending(log);
    log.changed = false;
    ProfileFileStamp stamp;
    // A file changed meanwhile keeps the change: it is read again next round.
    if (SaveProfileFile(log.path.c_str(), content, &stamp, &log.written) == 0) {
        log.written = stamp;
        return;
    }
    RestorePending(log, unwritten);
}

void WriterLoop()
{
    std::unique_lock<std::mutex> guard(writerLock);
    while (!writerStopping) {
        writerWake.wait_for(guard, std::chrono::milliseconds(kActivityLogWriteIntervalMs),
                            [] { return writerStopping; });
        if (writerStopping) break;
        guard.unlock();
        WriteCountedLog(countLog);
        WriteCountedLog(referenceLog);
        guard.lock();
    }
}

void StopWriter()
{
    if (writerThread == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(writerLock);
        writerStopping = true;
    }
    writerWake.notify_all();
    JoinThread(writerThread);
    writerThread = nullptr;
}

// Reads the log's file as it is at start-up.
void OpenCountedLog(CountedLog& log, const char* directory, bool enabled)
{
    std::lock_guard<std::mutex> writing(log.writeLock);
    FormLogPath(log.path, directory, log.name);
    ForgetPending(log);
    log.changed = false;
    log.table = ProfileTable();
    log.written = ProfileFileStamp{};
    // An unreadable log starts empty, as a missing one does.
    if (enabled && !log.path.empty()) static_cast<void>(LoadProfileFile(log.path.c_str(), &log.table, &log.written));
}

void CloseCountedLog(CountedLog& log)
{
    WriteCountedLog(log);
    std::lock_guard<std::mutex> writing(log.writeLock);
    log.path.Clear();
    log.table = ProfileTable();
    ForgetPending(log);
    log.changed = false;
}

// Temporaries of the count and reference logs that a killed server left
// beside them: nothing else writes names of that form.
void RemoveStaleTemporaries(const char* directory)
{
    DirectoryHandle handle{};
    if (directory[0] == '\0' || OpenDirectory(directory, &handle) != 0) return;
    DirectoryEntry entry{};
    LogPath stale;
    while (ReadDirectory(handle, &entry) == 0) {
        if (entry.isDirectory) continue;
        if (!IsProfileTemporaryName(entry.name, kCountLogName) && !IsProfileTemporaryName(entry.name, kReferenceLogName))
            continue;
        // One that cannot be removed now is tried again at the next start.
        if (stale.Assign(directory) && stale.Append(entry.name)) static_cast<void>(RemoveFile(stale.c_str()));
    }
    CloseDirectory(handle);
}

}  // namespace

void InitActivityLogs()
{
    StopWriter();  // of an earlier start that was never closed
    const char* directory = GetLogPath();
    const ServerSettings& settings = Settings();
    LogPath commonPath;
    if (settings.commonLogEnabled != 0) FormLogPath(commonPath, directory, kCommonLogName);
    OpenCommonLog(commonPath.c_str(), directory);
    RemoveStaleTemporaries(directory);
    DiscardThreadCounts();  // counted after an earlier close
    OpenCountedLog(countLog, directory, settings.countLogEnabled != 0);
    OpenCountedLog(referenceLog, directory, settings.referenceLogEnabled != 0);
    // A log whose path would not fit is never written: nothing is made or
    // counted for it.
    commonLogEnabled = commonPath.empty() ? 0 : settings.commonLogEnabled;
    commonLogConvertIp = settings.commonLogConvertIp;
    countLogEnabled = countLog.path.empty() ? 0 : settings.countLogEnabled;
    countLogCountFiles = settings.countLogCountFiles;
    countLogCountConnects = settings.countLogCountConnects;
    countLogCountKBytes = settings.countLogCountKBytes;
    referenceLogEnabled = referenceLog.path.empty() ? 0 : settings.referenceLogEnabled;
    hostNames.Clear();
    if (countLogEnabled != 0 || referenceLogEnabled != 0) {
        writerStopping = false;
        // Without a writer the counts still reach their files at shutdown.
        if (StartThread(WriterLoop, kWriterStack, &writerThread) != 0) writerThread = nullptr;
    }
}

void CloseActivityLogs()
{
    // Workers have stopped: the last counts are written once, after the
    // writer has ended, and anything logged after this is dropped.
    StopWriter();
    commonLogEnabled = 0;
    countLogEnabled = 0;
    referenceLogEnabled = 0;
    CloseCountedLog(countLog);
    CloseCountedLog(referenceLog);
    CloseCommonLog();
}

void FlushActivityLogs()
{
    CheckCommonLog();
    WriteCountedLog(countLog);
    WriteCountedLog(referenceLog);
}

void ReopenActivityLogs()
{
    if (commonLogEnabled.load() == 0) return;
    ReopenCommonLog();
}

void WriteCommonLogEntry(const CommonLogEntry& entry)
{
    if (commonLogEnabled.load(std::memory_order_relaxed) == 0) return;

    // One buffer per thread, so a line costs no allocation.
    thread_local CommonLine line;
    static_assert(std::is_trivially_destructible_v<CommonLine>, "a thread_local needs nothing at thread end");
    line.Clear();
    AppendClient(line, entry.client);
    line.Append(" -");
    std::string_view user = OrEmpty(entry.userName);
    if (user.empty()) {
        line.Append(" -");
    } else {
        line.Append(' ');
        AppendSanitized(line, user, true);
    }
    line.Append(" [");
    line.Append(OrEmpty(entry.date));
    line.Append("] \"");
    AppendSanitized(line, OrEmpty(entry.method), false);
    line.Append(' ');
    AppendSanitized(line, OrEmpty(entry.uri), false);
    line.Append("\" ");
    line.Append(OrEmpty(entry.status));
    line.Append(' ');
    line.AppendNumber(entry.byteCount);
    // A line cut short would have no end: none is written.
    if (!line.Append("\r\n")) return;
    AppendCommonLogLine(line.view());
}

void CountConnect()
{
    if (countLogEnabled.load(std::memory_order_relaxed) == 0 ||
        countLogCountConnects.load(std::memory_order_relaxed) == 0)
        return;
    ThreadCounting counting;
    counting.Add(kCountLogIndex, kTotalsSection, "Connects", kTotalCapacity, 1, nullptr);
}

void CountFileSent(const char* uri, const char* date, std::int32_t byteCount)
{
    if (countLogEnabled.load(std::memory_order_relaxed) == 0) return;
    const char* key = LogNameText(uri != nullptr ? uri : "", kKeyName);
    ThreadCounting counting;
    counting.Add(kCountLogIndex, kCommandsSection, key, kEntryCapacity, 1, date != nullptr ? date : "");
    if (countLogCountFiles.load(std::memory_order_relaxed) == 1)
        counting.Add(kCountLogIndex, kTotalsSection, "FilesSentOK", kTotalCapacity, 1, nullptr);
    if (countLogCountKBytes.load(std::memory_order_relaxed) == 1) {
        // Whole KBytes, and a send below one KByte still counts as one.
        std::int32_t kbytes = byteCount / 1024;
        counting.Add(kCountLogIndex, kTotalsSection, "KBytesSent", kTotalCapacity, kbytes == 0 ? 1 : kbytes, nullptr);
    }
}

void CountReference(const char* uri, const char* referer, const char* date)
{
    if (referenceLogEnabled.load(std::memory_order_relaxed) == 0) return;
    const char* key = LogNameText(referer != nullptr && referer[0] != '\0' ? referer : kDirectReferer, kKeyName);
    const char* section = LogNameText(uri != nullptr ? uri : "", kSectionName);
    ThreadCounting counting;
    counting.Add(kReferenceLogIndex, section, key, kEntryCapacity, 1, date != nullptr ? date : "");
}

}  // namespace kelvo
