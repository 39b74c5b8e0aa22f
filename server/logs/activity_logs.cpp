#include "server/logs/activity_logs.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"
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

constexpr std::size_t kTotalCapacity = 33;    // 32 characters and the NUL
constexpr std::size_t kEntryCapacity = 100;   // 99 characters and the NUL
constexpr std::size_t kCommonLineReserve = 2048;

using LogPath = FixedText<kMaxPath>;

// One log's file; an empty path (it would not fit) loses every entry.
struct ActivityLog {
    LogPath path;
    std::mutex lock;
};

ActivityLog commonLog;
ActivityLog countLog;
ActivityLog referenceLog;

std::int32_t commonLogEnabled = 0;
std::int32_t commonLogConvertIp = 0;
std::int32_t countLogEnabled = 0;
std::int32_t countLogCountFiles = 0;
std::int32_t countLogCountConnects = 0;
std::int32_t countLogCountKBytes = 0;
std::int32_t referenceLogEnabled = 0;

HostNameCache hostNames;

void FormLogPath(LogPath& path, const char* directory, const char* name)
{
    // A path that would not fit names some other file: keep none.
    if (!path.Assign(directory) || !path.Append(name)) path.Clear();
}

bool IsControl(unsigned char c)
{
    return c < 32 || c == 127;
}

// Outside text goes into the log with its control characters as "_", so it
// can never end a line or start one of its own.
void AppendSanitized(std::string& line, std::string_view text, bool blanksToo)
{
    for (char c : text) {
        bool replace = IsControl(static_cast<unsigned char>(c)) || (blanksToo && c == ' ');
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
    if (commonLogConvertIp != 0) {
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

std::int32_t ReadCount(ProfileTransaction& file, const char* section, const char* key, std::size_t capacity)
{
    FixedText<kEntryCapacity> value;
    if (capacity > value.kCapacity) capacity = value.kCapacity;
    file.Read(section, key, "0", value.buffer(), capacity);
    value.Sync();
    return static_cast<std::int32_t>(LeadingNumber(value));
}

// Counts wrap as signed 32-bit numbers do.
std::int32_t AddWrapping(std::int32_t count, std::int32_t amount)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(amount));
}

void AddToTotal(ProfileTransaction& file, const char* key, std::int32_t amount)
{
    std::int32_t total = AddWrapping(ReadCount(file, kTotalsSection, key, kTotalCapacity), amount);
    FixedText<24> text;
    text.AppendNumber(total);
    file.Write(kTotalsSection, key, text.c_str());
}

// "count date" for the latest of the entry's sends.
void CountEntry(ProfileTransaction& file, const char* section, const char* key, const char* date)
{
    std::int32_t count = AddWrapping(ReadCount(file, section, key, kEntryCapacity), 1);
    // One buffer per worker, so an entry costs no allocation.
    thread_local std::string value;
    FixedText<24> number;
    number.AppendNumber(count);
    value.assign(number.view()).append(" ").append(OrEmpty(date));
    file.Write(section, key, value.c_str());
}

// Connections counted while a worker held the count log. The accepting
// thread never waits behind the workers' log writes: whoever holds the lock
// next adds them to "Connects", so the total stays exact and reaches the file
// a moment later.
std::atomic<std::int32_t> pendingConnects{0};

// With the count-log lock held.
void FoldPendingConnects(ProfileTransaction& file)
{
    std::int32_t pending = pendingConnects.exchange(0);
    if (pending > 0) AddToTotal(file, "Connects", pending);
}

// After releasing the count-log lock: every holder looks again, so a connect
// counted while it held the lock is never left behind.
void FlushPendingConnects()
{
    while (pendingConnects.load() > 0) {
        std::unique_lock<std::mutex> guard(countLog.lock, std::try_to_lock);
        if (!guard.owns_lock()) return;  // its holder looks again after releasing it
        ProfileTransaction file(countLog.path.c_str());
        FoldPendingConnects(file);
        file.Commit();
    }
}

}  // namespace

void InitActivityLogs()
{
    const char* directory = GetLogPath();
    FormLogPath(commonLog.path, directory, kCommonLogName);
    FormLogPath(countLog.path, directory, kCountLogName);
    FormLogPath(referenceLog.path, directory, kReferenceLogName);
    const ServerSettings& settings = Settings();
    commonLogEnabled = settings.commonLogEnabled;
    commonLogConvertIp = settings.commonLogConvertIp;
    countLogEnabled = settings.countLogEnabled;
    countLogCountFiles = settings.countLogCountFiles;
    countLogCountConnects = settings.countLogCountConnects;
    countLogCountKBytes = settings.countLogCountKBytes;
    referenceLogEnabled = settings.referenceLogEnabled;
    hostNames.Clear();
}

void CloseActivityLogs()
{
    if (!countLog.path.empty()) {
        std::lock_guard<std::mutex> guard(countLog.lock);
        ProfileTransaction file(countLog.path.c_str());
        FoldPendingConnects(file);
        file.Commit();
    }
    // Workers have stopped; anything logged after this is dropped.
    commonLogEnabled = 0;
    countLogEnabled = 0;
    referenceLogEnabled = 0;
    commonLog.path.Clear();
    countLog.path.Clear();
    referenceLog.path.Clear();
}

void WriteCommonLogEntry(const Ipv4SocketAddress& clientAddress, int clientAddressLength, const char* userName,
                         const char* date, const char* method, const char* uri, const char* status,
                         std::int32_t byteCount)
{
    // The address record itself says which address it is; the length adds nothing.
    static_cast<void>(clientAddressLength);
    if (commonLogEnabled == 0 || commonLog.path.empty()) return;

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

    std::lock_guard<std::mutex> guard(commonLog.lock);
    AppendToFile(commonLog.path.c_str(), line.data(), line.size());
}

void CountConnect()
{
    if (countLogEnabled == 0 || countLogCountConnects == 0 || countLog.path.empty()) return;
    pendingConnects.fetch_add(1);
    FlushPendingConnects();
}

void CountFileSent(const char* uri, const char* date, std::int32_t byteCount)
{
    if (countLogEnabled == 0 || countLog.path.empty()) return;
    {
        std::lock_guard<std::mutex> guard(countLog.lock);
        // The entry and both totals change together: the file is replaced once.
        ProfileTransaction file(countLog.path.c_str());
        FoldPendingConnects(file);
        CountEntry(file, kCommandsSection, uri != nullptr ? uri : "", date);
        if (countLogCountFiles == 1) AddToTotal(file, "FilesSentOK", 1);
        if (countLogCountKBytes == 1) {
            // Whole KBytes, and a send below one KByte still counts as one.
            std::int32_t kbytes = byteCount / 1024;
            AddToTotal(file, "KBytesSent", kbytes == 0 ? 1 : kbytes);
        }
        file.Commit();
    }
    FlushPendingConnects();
}

void CountReference(const char* uri, const char* referer, const char* date)
{
    if (referenceLogEnabled == 0 || referenceLog.path.empty()) return;
    const char* key = referer != nullptr && referer[0] != '\0' ? referer : kDirectReferer;
    std::lock_guard<std::mutex> guard(referenceLog.lock);
    ProfileTransaction file(referenceLog.path.c_str());
    CountEntry(file, uri != nullptr ? uri : "", key, date);
    file.Commit();
}

}  // namespace kelvo
