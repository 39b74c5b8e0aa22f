#include "server/logs/activity_logs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "store/profile.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "server/config/server_config.h"
#include "server/logs/host_name_cache.h"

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
constexpr std::size_t kCommonLineReserve = 2048;
constexpr std::size_t kWriterStack = 256 * 1024;

using LogPath = FixedText<kMaxPath>;

// Tries of a taken log lock before the thread sleeps on it.
constexpr int kLogLockSpins = 200;

void PauseForLockHolder()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// A log's lock is held for a table update or one write at most, shorter
// than a worker's sleep and wake-up: a worker that finds it taken tries
// again for about that long first, so the holder, running on another CPU,
// usually gives it back without a wake-up call.
class LogLock {
public:
    void lock()
    {
        for (int spin = 0; spin < kLogLockSpins; ++spin) {
            if (mutex_.try_lock()) return;
            PauseForLockHolder();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// How long lines may go on reaching a common log that was moved away before
// it is opened again by its name.
constexpr std::uint64_t kCommonLogRecheckMs = 1000;

// The common log: one write per line to a descriptor kept open, so a line
// costs no open and close; a log removed meanwhile is created again at once,
// and whether the name still leads to it is looked at once a second, so a
// rotated log is followed.
struct CommonLog {
    LogPath path;
    LogLock lock;
    FileHandle file = kInvalidFile;
    std::uint64_t checkedMs = 0;
};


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

// A count or reference log: its table in memory, changed by the workers
// under lock, and written behind by the log writer.
struct CountedLog {
    explicit CountedLog(const char* fileName) : name(fileName) {}
    const char* name;
    LogPath path;
    LogLock lock;  // the table, the pending counts and changed
    ProfileTable table;
    std::vector<PendingCount> pending;
    std::unordered_map<ProfileTable::Entry, std::size_t> pendingIndex;
    bool changed = false;
    std::mutex writeLock;  // one write at a time: the writer and the shutdown
    ProfileFileStamp written;  // the file as the server last read or wrote it
};

CommonLog commonLog;
CountedLog countLog(kCountLogName);
CountedLog referenceLog(kReferenceLogName);

// Read by every worker, set while none runs.
std::atomic<std::int32_t> commonLogEnabled{0};
std::atomic<std::int32_t> commonLogConvertIp{0};
std::atomic<std::int32_t> countLogEnabled{0};
std::atomic<std::int32_t> countLogCountFiles{0};
std::atomic<std::int32_t> countLogCountConnects{0};
std::atomic<std::int32_t> countLogCountKBytes{0};
std::atomic<std::int32_t> referenceLogEnabled{0};

// Under the common log's lock.
void CloseCommonLogFile()
{
    if (commonLog.file != kInvalidFile) static_cast<void>(CloseFile(commonLog.file));
    commonLog.file = kInvalidFile;
}

// Under the common log's lock: the file the log's name leads to now.
bool HaveCommonLogFile()
{
    const std::uint64_t now = TickCountMs();
    // A removed log is noticed at once (a look at the open file costs no
    // path walk); a moved one within the recheck, by its name.
    if (commonLog.file != kInvalidFile && now - commonLog.checkedMs < kCommonLogRecheckMs &&
        !IsFileRemoved(commonLog.file))
        return true;
    if (commonLog.file != kInvalidFile && !IsFileAtPath(commonLog.file, commonLog.path.c_str())) CloseCommonLogFile();
    if (commonLog.file == kInvalidFile && OpenFileForAppending(commonLog.path.c_str(), &commonLog.file) != 0) {
        commonLog.file = kInvalidFile;
        return false;
    }
    commonLog.checkedMs = now;
    return true;
}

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
// quoted request early.
void AppendSanitized(std::string& line, std::string_view text, bool blanksToo)
{
    for (char c : text) {
        bool replace = IsControl(static_cast<unsigned char>(c)) || c == '"' || (blanksToo && c == ' ');
        line.push_back(replace ? '_' : c);
    }
}

std::string_view OrEmpty(const char* text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// The client's host name when asked for and known, else its dotted address.
void AppendClient(std::string& line, const Ipv4SocketAddress& clientAddress)
{
    if (commonLogConvertIp.load(std::memory_order_relaxed) != 0) {
        // Kept off the worker's small stack, and reused.
        thread_local HostNameText host;
        hostNames.Find(clientAddress, host);
        if (!host.empty()) {
            AppendSanitized(line, host, false);
            return;
        }
    }
    FixedText<16> dotted;
    FormatIpv4Address(clientAddress, dotted.buffer());
    dotted.Sync();
    line.append(dotted.view());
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
    thread_local std::string name[2];
    std::string& escaped = name[kind];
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

// Counts wrap as signed 32-bit numbers do.
std::int32_t AddWrapping(std::int32_t count, std::int32_t amount)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(amount));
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
    thread_local std::string value;
    FixedText<24> number;
    number.AppendNumber(count);
    value.assign(number.view());
    if (date != nullptr) value.append(" ").append(date);
    if (!exists) return table.Write(section, key, value.c_str(), entry);
    *entry = found;
    return table.SetValue(found, value);
}

// With the log's lock held: the count in the table, and remembered until the
// file holds it.
void Count(CountedLog& log, const char* section, const char* key, std::size_t capacity, std::int32_t amount,
           const char* date)
{
    ProfileTable::Entry entry = 0;
    if (AddToCount(log.table, section, key, capacity, amount, date, &entry) != 0) return;
    log.changed = true;
    auto found = log.pendingIndex.find(entry);
    if (found != log.pendingIndex.end()) {
        PendingCount& pending = log.pending[found->second];
        pending.amount = AddWrapping(pending.amount, amount);
        if (date != nullptr) pending.date.assign(date);
        return;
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
}

// Connections counted while another thread held the count log. The accepting
// thread never waits behind a worker or the writer: whoever holds the lock
// next adds them to "Connects", so the total stays exact.
std::atomic<std::int32_t> pendingConnects{0};

// With the count-log lock held.
void FoldPendingConnects()
{
    std::int32_t pending = pendingConnects.exchange(0);
    if (pending > 0) Count(countLog, kTotalsSection, "Connects", kTotalCapacity, pending, nullptr);
}

// After releasing the count-log lock: every holder looks again, so a connect
// counted while it held the lock is never left behind.
void FlushPendingConnects()
{
    while (pendingConnects.load() > 0) {
        std::unique_lock<LogLock> guard(countLog.lock, std::try_to_lock);
        if (!guard.owns_lock()) return;  // its holder looks again after releasing it
        FoldPendingConnects();
    }
}

void ForgetPending(CountedLog& log)
{
    log.pending.clear();
    log.pendingIndex.clear();
}

// With the log's lock held: increments that did not reach the file go back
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
    if (!StampProfileFile(log.path.c_str()).SameAs(log.written)) {
        ProfileTable fresh;
        ProfileFileStamp freshStamp;
        if (LoadProfileFile(log.path.c_str(), &fresh, &freshStamp) != 0) return;
        {
            std::lock_guard<LogLock> guard(log.lock);
            // The entries of the new table replace those of the old.
            log.pendingIndex.clear();
            for (std::size_t i = 0; i < log.pending.size(); ++i) {
                PendingCount& count = log.pending[i];
                AddToCount(fresh, count.section.c_str(), count.key.c_str(), count.capacity, count.amount,
                           count.dated ? count.date.c_str() : nullptr, &count.entry);
                log.pendingIndex.emplace(count.entry, i);
            }
            std::swap(log.table, fresh);  // the old table is freed outside the lock
            log.written = freshStamp;
        }
    }
    std::string content;
    std::vector<PendingCount> unwritten;
    {
        std::lock_guard<LogLock> guard(log.lock);
        if (&log == &countLog) FoldPendingConnects();
        if (!log.changed) return;
        log.table.AppendText(content);
        unwritten.swap(log.pending);
        ForgetPending(log);
        log.changed = false;
    }
    if (&log == &countLog) FlushPendingConnects();
    ProfileFileStamp stamp;
    // A file changed meanwhile keeps the change: it is read again next round.
    if (SaveProfileFile(log.path.c_str(), content, &stamp, &log.written) == 0) {
        log.written = stamp;
        return;
    }
    std::lock_guard<LogLock> guard(log.lock);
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
    std::lock_guard<LogLock> guard(log.lock);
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
    std::lock_guard<LogLock> guard(log.lock);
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
    {
        std::lock_guard<LogLock> guard(commonLog.lock);
        CloseCommonLogFile();
        FormLogPath(commonLog.path, directory, kCommonLogName);
    }
    RemoveStaleTemporaries(directory);
    OpenCountedLog(countLog, directory, settings.countLogEnabled != 0);
    OpenCountedLog(referenceLog, directory, settings.referenceLogEnabled != 0);
    pendingConnects.store(0);
    commonLogEnabled = settings.commonLogEnabled;
    commonLogConvertIp = settings.commonLogConvertIp;
    countLogEnabled = settings.countLogEnabled;
    countLogCountFiles = settings.countLogCountFiles;
    countLogCountConnects = settings.countLogCountConnects;
    countLogCountKBytes = settings.countLogCountKBytes;
    referenceLogEnabled = settings.referenceLogEnabled;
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
    std::lock_guard<LogLock> guard(commonLog.lock);
    CloseCommonLogFile();
    commonLog.path.Clear();
}

void FlushActivityLogs()
{
    WriteCountedLog(countLog);
    WriteCountedLog(referenceLog);
}

void ReopenActivityLogs()
{
    std::lock_guard<LogLock> guard(commonLog.lock);
    CloseCommonLogFile();
    if (commonLog.path.empty() || commonLogEnabled.load() == 0) return;
    // A log that cannot be created now is tried again at the next line.
    static_cast<void>(HaveCommonLogFile());
}

void WriteCommonLogEntry(const Ipv4SocketAddress& clientAddress, int clientAddressLength, const char* userName,
                         const char* date, const char* method, const char* uri, const char* status,
                         std::int32_t byteCount)
{
    // The address record itself says which address it is; the length adds nothing.
    static_cast<void>(clientAddressLength);
    if (commonLogEnabled.load(std::memory_order_relaxed) == 0) return;

    // One buffer per worker, so a line costs no allocation.
    thread_local std::string line;
    line.clear();
    line.reserve(kCommonLineReserve);
    AppendClient(line, clientAddress);
    line.append(" -");
    std::string_view user = OrEmpty(userName);
    if (user.empty()) {
        line.append(" -");
    } else {
        line.push_back(' ');
        AppendSanitized(line, user, true);
    }
    line.append(" [").append(OrEmpty(date)).append("] \"");
    AppendSanitized(line, OrEmpty(method), false);
    line.push_back(' ');
    AppendSanitized(line, OrEmpty(uri), false);
    line.append("\" ").append(OrEmpty(status)).push_back(' ');
    FixedText<24> bytes;
    bytes.AppendNumber(byteCount);
    line.append(bytes.view()).append("\r\n");

    // The whole line in one append, or none of it.
    std::lock_guard<LogLock> guard(commonLog.lock);
    if (commonLog.path.empty() || !HaveCommonLogFile()) return;
    // A failed write loses this line alone; the next one tries the name again.
    if (AppendToOpenFile(commonLog.file, line.data(), line.size()) != 0) CloseCommonLogFile();
}

void CountConnect()
{
    if (countLogEnabled.load(std::memory_order_relaxed) == 0 ||
        countLogCountConnects.load(std::memory_order_relaxed) == 0)
        return;
    pendingConnects.fetch_add(1);
    FlushPendingConnects();
}

void CountFileSent(const char* uri, const char* date, std::int32_t byteCount)
{
    if (countLogEnabled.load(std::memory_order_relaxed) == 0) return;
    const char* key = LogNameText(uri != nullptr ? uri : "", kKeyName);
    {
        std::lock_guard<LogLock> guard(countLog.lock);
        if (countLog.path.empty()) return;
        FoldPendingConnects();
        Count(countLog, kCommandsSection, key, kEntryCapacity, 1, date != nullptr ? date : "");
        if (countLogCountFiles == 1) Count(countLog, kTotalsSection, "FilesSentOK", kTotalCapacity, 1, nullptr);
        if (countLogCountKBytes == 1) {
            // Whole KBytes, and a send below one KByte still counts as one.
            std::int32_t kbytes = byteCount / 1024;
            Count(countLog, kTotalsSection, "KBytesSent", kTotalCapacity, kbytes == 0 ? 1 : kbytes, nullptr);
        }
    }
    FlushPendingConnects();
}

void CountReference(const char* uri, const char* referer, const char* date)
{
    if (referenceLogEnabled.load(std::memory_order_relaxed) == 0) return;
    const char* key = LogNameText(referer != nullptr && referer[0] != '\0' ? referer : kDirectReferer, kKeyName);
    const char* section = LogNameText(uri != nullptr ? uri : "", kSectionName);
    std::lock_guard<LogLock> guard(referenceLog.lock);
    if (referenceLog.path.empty()) return;
    Count(referenceLog, section, key, kEntryCapacity, 1, date != nullptr ? date : "");
}

}  // namespace kelvo
