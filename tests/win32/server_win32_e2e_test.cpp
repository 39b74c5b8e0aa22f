// kelvo.exe on a registry written by kelvoreg.exe import, answering over
// loopback: what the Windows build must show end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/password.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/time.h"
#include "tests/e2e/server_harness.h"
#include "tests/support/test_support.h"
#include "platform/win32/windows_api.h"
#include "tests/win32/planted_links.h"

namespace kelvo::test {
namespace {

// Runs a program to its end; its exit code, or -2 when it could not start.
int RunToEnd(const std::vector<std::string>& command, const char* directory = nullptr)
{
    // The pointers borrow from command, so it has to outlive the spawn, and the closing null marks
    // the end of the list.
    std::vector<const char*> arguments;
    for (const std::string& argument : command) arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);
    SpawnOptions options;
    options.arguments = arguments.data();
    options.workingDirectory = directory;
    ProcessHandle process;
    if (SpawnProcess(options, &process) != 0) return -2;
    // The result of ReapProcess is dropped, so -3 is what a caller sees when no exit code was
    // stored. Launch accepts nothing but 0.
    int exitCode = -3;
    static_cast<void>(ReapProcess(&process, &exitCode));
    return exitCode;
}

// A file whose name the ANSI calls may not be able to write.
void WriteWideNamedFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// Takes three bytes as one 24-bit number and writes it as four digits of six bits, with '=' for
// each digit that has no byte behind it. "demo:secret" has 11 bytes: three full groups, then "et",
// which gives three digits and one '=', 16 characters in all. Empty text gives an empty string.
std::string Base64(const std::string& text)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // The cast matters where char is signed: a byte above 127 would otherwise be negative and
        // spoil the bits beside it.
        unsigned value = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) value |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) value |= static_cast<unsigned char>(text[i + 2]);
        out += kDigits[(value >> 18) & 63];
        out += kDigits[(value >> 12) & 63];
        out += i + 1 < text.size() ? kDigits[(value >> 6) & 63] : '=';
        out += i + 2 < text.size() ? kDigits[value & 63] : '=';
    }
    return out;
}

class ServerWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both programs find their registry below HKEY_CURRENT_USER here.
        root_ = "Software\\Kelvo Tests\\e2e-" + std::to_string(GetCurrentProcessId());
        // Process ids are used again, so a run that was cut short may have left keys under this
        // very name. A missing key is the normal case and the result is ignored.
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
        SetEnvironmentVariableA("KELVO_REGISTRY", root_.c_str());
        port_ = FreePort();
        MakeDirectory(dir_.File("www/files"));
        MakeDirectory(dir_.File("www/private"));
        std::string cgi = ScriptFolder("cgi");
        std::string wincgi = ScriptFolder("wincgi");
        MakeDirectory(dir_.File("temp"));
        MakeDirectory(dir_.File("logs"));
        MakeDirectory(dir_.File("work"));
        WriteWholeFile(dir_.File("www/hello.txt"), "hello, world\r\n");
        WriteWholeFile(dir_.File("www/secret.pl"), "SECRET SOURCE");
        WriteWholeFile(dir_.File("www/files/a.txt"), "a");
        WriteWholeFile(dir_.File("www/private/p.txt"), "private");
        // The echo with a dot prints the blank line that ends the header. %1 shows the query as it
        // arrived on the command line, its quotes included.
        WriteWholeFile(cgi + "\\echo.bat",
                       "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho query %1 %REQUEST_METHOD%\r\n");
        CopyFileA(BinaryPath("../tests/wincgi_echo.exe").c_str(), (wincgi + "\\echo.exe").c_str(), FALSE);
        char hash[kPasswordHashCapacity];
        // The hash is made from "Secret" while the test logs in with "secret", so a login has to
        // succeed whatever the letter case.
        ASSERT_EQ(HashPassword("Secret", hash, sizeof hash), 0);
        // These settings reach the registry only in Launch, which writes reg_->Text() to a file
        // and imports it. The user named in the /private/ mapping must match the one added by
        // User.
        reg_ = std::make_unique<HiveBuilder>(port_);
        reg_->Set("HTTPD", "Error Message Path", Windows(dir_.File("error/")))
            .Set("HTTPD", "Temp Directory", Windows(dir_.File("temp/")))
            .Set("Logs", "Log Path", Windows(dir_.File("logs/")))
            .Mapping("/", Windows(dir_.File("www")), true, "None")
            .Mapping("/cgi-bin/", cgi, false, "CGI")
            .Mapping("/wincgi/", wincgi, false, "WinCGI")
            .Mapping("/private/", Windows(dir_.File("www/private")), false, "None", "demo")
            .User("demo", hash);
    }

    void TearDown() override
    {
        // There is nothing to stop when Launch failed before the spawn. Otherwise the server is
        // stopped first and reaped after, since it would not end by itself, and its registry keys
        // are deleted only then.
        if (server_.process != nullptr) {
            static_cast<void>(StopProcessTree(server_));
            static_cast<void>(ReapProcess(&server_, nullptr));
        }
        // A null value removes the variable, so it does not stay set for tests that run later in
        // this process.
        SetEnvironmentVariableA("KELVO_REGISTRY", nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
    }

    // Paths as the configuration on Windows writes them.
    static std::string Windows(std::string path)
    {
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }

    // The script folders are named with their drive, as an administrator
    // names them on Windows: the gateways take that as an absolute path.
    std::string ScriptFolder(const std::string& name)
    {
        std::string folder = Windows(dir_.File(name));
        MakeDirectory(folder);
        return folder;
    }

    // Imports the configuration with kelvoreg.exe and starts kelvo.exe.
    bool Launch()
    {
        // The import has to end with 0 before the server starts, because the server reads its port
        // and folders from what was imported. True means only that the process was created, not
        // that it is listening yet.
        WriteWholeFile(dir_.File("config.reg"), reg_->Text());
        if (RunToEnd({BinaryPath("kelvoreg.exe"), "import", dir_.File("config.reg")}) != 0) return false;
        std::string program = BinaryPath("kelvo.exe");
        const char* arguments[] = {program.c_str(), nullptr};
        SpawnOptions options;
        options.arguments = arguments;
        // ERROR.TXT is looked for in this folder by the tests. The string has a name of its own so
        // that the pointer in options stays valid until the spawn.
        std::string work = dir_.File("work");
        options.workingDirectory = work.c_str();
        return SpawnProcess(options, &server_) == 0;
    }

    // Launches and waits until the port answers.
    bool Start()
    {
        if (!Launch()) return false;
        // The wait also ends when the process does, so a server that fails at once does not cost
        // the whole waiting time. The second HasProcessEnded then tells that case from a port that
        // answered.
        return WaitUntil([this] {
            if (HasProcessEnded(server_)) return true;
            SocketHandle probe = Connect();
            if (probe == kInvalidSocket) return false;
            static_cast<void>(CloseSocket(probe));
            return true;
        }) && !HasProcessEnded(server_);
    }

    // A client; with receiveBytes, a receive buffer that small, set before
    // connecting so it bounds what the server can send ahead.
    SocketHandle Connect(int receiveBytes = 0) const
    {
        SocketHandle client = kInvalidSocket;
        if (CreateTcpSocket(&client) != 0) return kInvalidSocket;
        if (receiveBytes > 0)
            setsockopt(SocketOf(client), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBytes),
                       sizeof receiveBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(port_));
        if (connect(SocketOf(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            static_cast<void>(CloseSocket(client));
            return kInvalidSocket;
        }
        return client;
    }

    // Sends one request on a connection of its own and reads until the server closes it, which is
    // how the end of the answer is known. The text for a failed connection matches no expected
    // status, so the comparison fails and shows it. It only reads port_, so several threads may
    // call it at once.
    std::string Request(const std::string& text, int timeoutMs = 10000) const
    {
        SocketHandle client = Connect();
        if (client == kInvalidSocket) return "<no connection>";
        SendAll(client, text);
        std::string answer = ReadUntilClosed(client, timeoutMs);
        static_cast<void>(CloseSocket(client));
        return answer;
    }

    static std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find_first_of("\r\n")); }
    static std::string Body(const std::string& answer)
    {
        // The header ends at whichever blank line comes first, because the body may hold the other
        // kind. In "A\r\n\r\nB\n\nC" the CRLF pair is at 1 and the LF pair at 6, so the body is
        // "B\n\nC". An answer with no blank line has an empty body.
        std::size_t end = answer.find("\n\n");
        std::size_t crlf = answer.find("\r\n\r\n");
        if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) return answer.substr(crlf + 4);
        return end == std::string::npos ? "" : answer.substr(end + 2);
    }

    TempDir dir_;
    std::string root_;
    int port_ = 0;
    std::unique_ptr<HiveBuilder> reg_;
    ProcessHandle server_;
};

TEST_F(ServerWin32, AnswersFilesListingsPasswordsAndBothGateways)
{
    ASSERT_TRUE(Start());
    std::string file = Request("GET /hello.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(file), "HTTP/1.0 200 OK");
    EXPECT_EQ(Body(file), "hello, world\r\n");

    std::string listing = Request("GET /files/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(listing), "HTTP/1.0 200 OK");
    EXPECT_NE(listing.find("<A HREF=\"a.txt\">a.txt</A>"), std::string::npos) << listing;

    // Twelve characters are the protocol and the status number, which leaves the wording after
    // them open.
    EXPECT_EQ(StatusLine(Request("GET /private/p.txt HTTP/1.0\r\n\r\n")).substr(0, 12), "HTTP/1.0 401");
    std::string allowed =
        Request("GET /private/p.txt HTTP/1.0\r\nAuthorization: Basic " + Base64("demo:secret") + "\r\n\r\n");
    EXPECT_EQ(StatusLine(allowed), "HTTP/1.0 200 OK");
    EXPECT_EQ(Body(allowed), "private");

    std::string cgi = Request("GET /cgi-bin/echo.bat?name=kelvo&x=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(cgi), "HTTP/1.0 200 OK") << cgi;
    // The quotes around the query keep the command interpreter from taking '&' as the start of a
    // second command.
    EXPECT_EQ(Body(cgi), "query \"name=kelvo&x=1\" GET\r\n") << cgi;

    std::string wincgi = Request("GET /wincgi/echo.exe?a=b HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(wincgi), "HTTP/1.0 200 OK") << wincgi;
    EXPECT_EQ(Body(wincgi), "WinCGI GET a=b\r\n") << wincgi;
    // None of the requests above may have made the server report an error.
    EXPECT_EQ(ReadWholeFile(dir_.File("work/ERROR.TXT")), "");
}

// A folder asked for without its trailing slash: its links carry its name,
// so, resolved against the page's path as a browser resolves them, they
// reach the entries.
TEST_F(ServerWin32, ListingLinksLeadToTheirEntriesWithoutTheTrailingSlash)
{
    ASSERT_TRUE(Start());
    std::string listing = Request("GET /files HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(listing), "HTTP/1.0 200 OK");
    EXPECT_NE(listing.find("<A HREF=\"files/a.txt\">a.txt</A>"), std::string::npos) << listing;
    std::string entry = Request("GET /files/a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(entry), "HTTP/1.0 200 OK");
    EXPECT_EQ(Body(entry), "a");
}

TEST_F(ServerWin32, RefusesWhatIsNotAPlainFile)
{
    ASSERT_TRUE(Start());
    struct Row {
        const char* path;
        const char* status;
    };
    // Windows drops a trailing dot or space, so the first two names would open secret.pl. NUL and
    // con.txt are device names, even with a folder or an extension, and ::$DATA names the file's
    // own contents. A backslash, plain or as %5c, separates folders and would climb out of
    // /files/; those rows expect 403 and not 404.
    const Row rows[] = {
        {"/secret.pl.", "HTTP/1.0 404"},       {"/secret.pl%20", "HTTP/1.0 404"}, {"/NUL", "HTTP/1.0 404"},
        {"/files/con.txt", "HTTP/1.0 404"},    {"/secret.pl::$DATA", "HTTP/1.0 404"},
        {"/files/..\\secret.pl", "HTTP/1.0 403"}, {"/files/..%5csecret.pl", "HTTP/1.0 403"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::string answer = Request(std::string("GET ") + row.path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(StatusLine(answer).substr(0, 12), row.status) << answer;
        // The status alone would not show a script's source sent along with an error.
        EXPECT_EQ(answer.find("SECRET SOURCE"), std::string::npos);
    }
}

// Many clients, a new connection for every request, as a page with many
// images makes them: every one is answered, none waits for a time-out.
TEST_F(ServerWin32, SixteenClientsConnectingAgainAndAgainAreAllAnswered)
{
    ASSERT_TRUE(Start());
    constexpr int kClients = 16;
    constexpr int kRequestsEach = 100;
    // Each thread writes only its own element and the vector never grows, so no lock is needed.
    // The counts are read after the joins.
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([this, c, &answered] {
            for (int i = 0; i < kRequestsEach; ++i) {
                // A client gives up at its first bad answer, so its count tells how many requests
                // went well before it.
                if (StatusLine(Request("GET /hello.txt HTTP/1.0\r\n\r\n", 5000)) != "HTTP/1.0 200 OK") return;
                ++answered[static_cast<std::size_t>(c)];
            }
        });
    for (std::thread& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(answered[static_cast<std::size_t>(c)], kRequestsEach) << c;
}

// Workers reporting at the same moment: every line reaches ERROR.TXT whole.
// Each request carries headers too long to keep, one line each.
TEST_F(ServerWin32, ConcurrentErrorLinesAreAllWrittenWhole)
{
    constexpr int kClients = 8;
    constexpr int kRequestsEach = 10;
    constexpr int kCutHeaders = 100;
    reg_->Set("HTTPD", "Number of Threads", std::to_string(kClients));
    ASSERT_TRUE(Start());
    std::string request = "GET /hello.txt HTTP/1.0\r\n";
    for (int i = 0; i < kCutHeaders; ++i) request += "Pragma: " + std::string(130, 'p') + "\r\n";
    request += "\r\n";
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([this, c, &request, &answered] {
            for (int i = 0; i < kRequestsEach; ++i)
                if (StatusLine(Request(request)) == "HTTP/1.0 200 OK") ++answered[static_cast<std::size_t>(c)];
        });
    for (std::thread& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) ASSERT_EQ(answered[static_cast<std::size_t>(c)], kRequestsEach) << c;

    std::string expected;
    for (int i = 0; i < kClients * kRequestsEach * kCutHeaders; ++i) expected += "Error: Pragma field truncated\r\n";
    std::string diagnostics = ReadWholeFile(dir_.File("work/ERROR.TXT"));
    EXPECT_EQ(diagnostics.size(), expected.size());
    EXPECT_TRUE(diagnostics == expected) << "lines written: " << std::count(diagnostics.begin(), diagnostics.end(), '\n');
}

TEST_F(ServerWin32, PortInUseIsReportedInErrorTxtWithStatusOne)
{
    SocketHandle holder = kInvalidSocket;
    ASSERT_EQ(CreateTcpSocket(&holder), 0);
    ASSERT_EQ(BindSocket(holder, port_), 0);
    ASSERT_EQ(ListenOnSocket(holder, 1), 0);
    ASSERT_TRUE(Launch());
    int exitCode = -5;
    ASSERT_EQ(ReapProcess(&server_, &exitCode), 0);
    EXPECT_EQ(exitCode, 1);
    static_cast<void>(CloseSocket(holder));
    // The critical error, then its cause: the port and the system's words.
    std::string diagnostics = ReadWholeFile(dir_.File("work/ERROR.TXT"));
    const std::string head = "Critical Error: Couldn't bind socket\r\nError: port " + std::to_string(port_) + ": ";
    EXPECT_EQ(diagnostics.substr(0, head.size()), head) << diagnostics;
    EXPECT_GT(diagnostics.size(), head.size() + std::string("\r\n-\r\n").size()) << diagnostics;
    EXPECT_TRUE(diagnostics.ends_with("\r\n-\r\n")) << diagnostics;
    EXPECT_EQ(diagnostics.find('\n', head.size()), diagnostics.size() - 4) << diagnostics;
}

// Where the system lets this user make symbolic links and follows them
// (Windows in developer mode or as administrator).
bool MakeFollowedLink(const std::string& link, const std::string& target, const std::string& probe)
{
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), kUnprivileged) &&
        !CreateSymbolicLinkA(link.c_str(), target.c_str(), 0))
        return false;
    return GetFileAttributesA(probe.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An entry of a public folder swapped again and again, by renames, between a
// file of its own and a link to a restricted mapping's file (or, in a script
// folder, a script outside every mapping that leaves a mark): no answer
// holds a restricted byte, and the outside script never runs.
TEST_F(ServerWin32, AnEntrySwappedForALinkMeanwhileServesNoRestrictedByteAndRunsNothingOutside)
{
    MakeDirectory(dir_.File("www/r"));
    WriteWholeFile(dir_.File("www/r/public.txt"), "public");
    WriteWholeFile(dir_.File("www/private/secret.txt"), "PRIVATE-SECRET");
    const std::string cgi = Windows(dir_.File("cgi"));
    const std::string mark = Windows(dir_.File("ran-outside.txt"));
    WriteWholeFile(dir_.File("outside.bat"), "@echo off\r\necho ran> \"" + mark + "\"\r\necho Content-Type: text/plain\r\necho.\r\necho OUTSIDE\r\n");
    WriteWholeFile(cgi + "\\inside.bat", "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho inside\r\n");
    const std::string probe = Windows(dir_.File("www/r/probe"));
    if (!MakeFollowedLink(probe, Windows(dir_.File("www/r/public.txt")), probe))
        GTEST_SKIP() << "symbolic links cannot be made here, or are made but not followed (Wine 8): "
                        "the swap has nothing to lead out with";
    ASSERT_TRUE(Start());
    struct Row {
        const char* name;
        std::string request;
        std::string entry;
        std::string own;     // the file the entry is, in turn
        std::string target;  // where the link leads
        std::string allowed;
        std::string forbidden;
    };
    const Row rows[] = {
        {"a file", "GET /r/p HTTP/1.0\r\n\r\n", Windows(dir_.File("www/r/p")), Windows(dir_.File("www/r/public.txt")),
         Windows(dir_.File("www/private/secret.txt")), "public", "PRIVATE-SECRET"},
        {"a script", "GET /cgi-bin/s.bat?x HTTP/1.0\r\n\r\n", cgi + "\\s.bat", cgi + "\\inside.bat",
         Windows(dir_.File("outside.bat")), "inside", "OUTSIDE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            const std::string next = row.entry + "-next";
            for (bool link = false; !stop; link = !link) {
                DeleteFileA(next.c_str());
                if (link) CreateSymbolicLinkA(next.c_str(), row.target.c_str(), 0x2);
                else CreateHardLinkA(next.c_str(), row.own.c_str(), nullptr);
                MoveFileExA(next.c_str(), row.entry.c_str(), MOVEFILE_REPLACE_EXISTING);
            }
        });
        int allowed = 0;
        int refused = 0;
        bool leaked = false;
        const std::uint64_t start = TickCountMs();
        while (!leaked && TickCountMs() - start < 10000 && (allowed == 0 || refused == 0 || TickCountMs() - start < 1000)) {
            std::string answer = Request(row.request);
            leaked = answer.find(row.forbidden) != std::string::npos || FileExists(mark);
            if (!leaked && answer.find(row.allowed) != std::string::npos) ++allowed;
            else if (!leaked) ++refused;
        }
        stop = true;
        flipper.join();
        EXPECT_FALSE(leaked);
        EXPECT_GT(allowed, 0);
        EXPECT_GT(refused, 0);
    }
}


// cmd.exe expands a "%NAME%" in a batch file's command line, and a client
// fills such a variable through a header: where the probe finds the escape
// does not hold (Wine's cmd.exe expands twice), such a query is refused, and
// nothing the header names ever runs.
TEST_F(ServerWin32, BatchFileQueryHoldingPercentIsRefusedWhereTheInterpreterExpandsIt)
{
    WriteWholeFile(Windows(dir_.File("cgi")) + "\\arg.bat",
                   "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho arg=%1\r\n");
    std::string outside = Windows(dir_.File("outside.txt"));
    WriteWholeFile(outside, "OUTSIDE EVERY MAPPING");
    ASSERT_TRUE(Start());
    const std::string command = "x\"&type " + outside + "&\"";
    struct Row {
        const char* query;
        std::string header;
    };
    const Row rows[] = {
        {"%CONTENT_TYPE%", "Content-Type: " + command},
        {"%User Agent%", "User-Agent: " + command},
    };
    std::size_t refusals = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.query);
        std::string answer =
            Request(std::string("GET /cgi-bin/arg.bat?") + row.query + " HTTP/1.0\r\n" + row.header + "\r\n\r\n");
        EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << answer;
        // Where the escape holds the query arrives as it was written.
        if (!UnderWine() && StatusLine(answer) == "HTTP/1.0 200 OK") {
            EXPECT_EQ(Body(answer), std::string("arg=\"") + row.query + "\"\r\n");
            continue;
        }
        EXPECT_EQ(StatusLine(answer), "HTTP/1.0 400 Bad Request") << answer;
        ++refusals;
    }
    // One line for each refusal, naming why.
    std::string errors = ReadWholeFile(dir_.File("work/ERROR.TXT"));
    std::size_t lines = 0;
    for (std::size_t at = errors.find("Query with % refused for a batch file: the command interpreter expands it\r\n");
         at != std::string::npos; at = errors.find("Query with % refused", at + 1))
        ++lines;
    EXPECT_EQ(lines, refusals) << errors;
    EXPECT_EQ(CountLines(errors), refusals) << errors;

    // Workers asking at once get one answer, and the probe left nothing behind.
    std::vector<std::string> answers(6);
    std::vector<std::thread> clients;
    for (std::string& answer : answers)
        clients.emplace_back([&] {
            answer = Request("GET /cgi-bin/arg.bat?%CONTENT_TYPE% HTTP/1.0\r\nContent-Type: " + command + "\r\n\r\n");
        });
    for (std::thread& client : clients) client.join();
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << answer;
        if (UnderWine()) {
            EXPECT_EQ(StatusLine(answer), "HTTP/1.0 400 Bad Request") << answer;
        }
    }
    EXPECT_FALSE(FileExists(dir_.File("temp/PERCENT.BAT")));
    // A query without "%", and a program that is no batch file, are as before.
    EXPECT_EQ(Body(Request("GET /cgi-bin/arg.bat?a=1 HTTP/1.0\r\n\r\n")), "arg=\"a=1\"\r\n");
    EXPECT_EQ(Body(Request("GET /wincgi/echo.exe?a%20b%OS% HTTP/1.0\r\n\r\n")), "WinCGI GET a%20b%OS%\r\n");
}

// A program is what its image says it is, whatever its name; a file that is
// none is no program, whatever its name, and without a query is a file.
TEST_F(ServerWin32, WinCgiProgramsAreJudgedByTheirImage)
{
    std::string wincgi = Windows(dir_.File("wincgi"));
    ASSERT_TRUE(CopyFileA(BinaryPath("../tests/wincgi_echo.exe").c_str(), (wincgi + "\\w.py").c_str(), FALSE));
    WriteWholeFile(wincgi + "\\fake.exe", "MZ but no program");
    WriteWholeFile(wincgi + "\\notes.txt", "plain notes");
    ASSERT_TRUE(Start());
    struct Row {
        const char* uri;
        const char* status;
        const char* body;  // null: not looked at
    };
    const Row rows[] = {
        {"/wincgi/w.py?a=b", "HTTP/1.0 200 OK", "WinCGI GET a=b\r\n"},
        {"/wincgi/w.py", "HTTP/1.0 200 OK", "WinCGI GET \r\n"},
        {"/wincgi/fake.exe?a=b", "HTTP/1.0 501 Internal WinCGI Server Error", nullptr},
        {"/wincgi/fake.exe", "HTTP/1.0 200 OK", "MZ but no program"},
        {"/wincgi/notes.txt?a=b", "HTTP/1.0 501 Internal WinCGI Server Error", nullptr},
        {"/wincgi/notes.txt", "HTTP/1.0 200 OK", "plain notes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        std::string answer = Request(std::string("GET ") + row.uri + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(StatusLine(answer), row.status) << answer;
        if (row.body != nullptr) {
            EXPECT_EQ(Body(answer), row.body);
        }
    }
}

// A script's path is one path with one separator: an nph- batch file's own
// bytes are the answer, and a script runs in its own folder.
TEST_F(ServerWin32, ScriptsAreSplitFromTheirFolderAtTheRealSeparator)
{
    std::string cgi = Windows(dir_.File("cgi"));
    MakeDirectory(cgi + "\\sub");
    WriteWholeFile(cgi + "\\nph-raw.bat", "@echo off\r\necho X-Raw: 1\r\necho.\r\necho raw body\r\n");
    WriteWholeFile(cgi + "\\sub\\cd.bat", "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho %CD%\r\n");
    ASSERT_TRUE(Start());
    EXPECT_EQ(Request("GET /cgi-bin/nph-raw.bat?x HTTP/1.0\r\n\r\n"), "X-Raw: 1\r\n\r\nraw body\r\n");
    std::string folder = Request("GET /cgi-bin/sub/cd.bat?x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(folder), "HTTP/1.0 200 OK") << folder;
    RealPath expected;
    ASSERT_EQ(GetRealPath((cgi + "\\sub").c_str(), expected), 0);
    RealPath ran;
    std::string shown = Body(folder).substr(0, Body(folder).find('\r'));
    ASSERT_EQ(GetRealPath(shown.c_str(), ran), 0) << folder;
    EXPECT_EQ(ran.view(), expected.view()) << folder;
}

// Names as browsers send them, in UTF-8, and as the listing links them; the
// ANSI code page's form still finds its file.
TEST_F(ServerWin32, NamesAreFoundInUtf8AndListingsLinkThem)
{
    const std::string folder = Windows(dir_.File("www/files")) + "\\";
    const std::wstring files(folder.begin(), folder.end());
    WriteWideNamedFile(files + L"caf\u00e9.txt", "latin");
    WriteWideNamedFile(files + L"\u0436.txt", "cyrillic");
    ASSERT_TRUE(Start());
    struct Row {
        const char* path;
        const char* body;
    };
    const Row rows[] = {{"/files/caf%C3%A9.txt", "latin"}, {"/files/%D0%B6.txt", "cyrillic"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::string answer = Request(std::string("GET ") + row.path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << answer;
        EXPECT_EQ(Body(answer), row.body);
    }
    std::string listing = Request("GET /files/ HTTP/1.0\r\n\r\n");
    EXPECT_NE(listing.find("<A HREF=\"caf%C3%A9.txt\">"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<A HREF=\"%D0%B6.txt\">"), std::string::npos) << listing;
    char ansi[8] = "";
    BOOL lost = FALSE;
    if (WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, ansi, sizeof ansi, nullptr, &lost) != 1 || lost)
        GTEST_SKIP() << "the ANSI code page here has no \u00e9";
    std::string escaped = "%" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(ansi[0]) >> 4]) +
                          "0123456789ABCDEF"[static_cast<unsigned char>(ansi[0]) & 15];
    std::string answer = Request("GET /files/caf" + escaped + ".txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Body(answer), "latin") << answer;
}

// A mapping's key holds up to 255 characters wherever its full path would
// pass 260: the server starts with such mappings and serves. (A request line
// holds 200 characters, so none of their own files can be asked for.)
TEST_F(ServerWin32, MappingsWithTheLongestKeyNamesAreLoaded)
{
    for (std::size_t length : {212u, 255u}) {
        const std::string remote = "/" + std::string(length - 2, 'k') + "/";
        reg_->Mapping(remote, Windows(dir_.File("www/files")), false);
    }
    ASSERT_TRUE(Start()) << ReadWholeFile(dir_.File("work/ERROR.TXT"));
    std::string answer = Request("GET /hello.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Body(answer), "hello, world\r\n") << answer;
    EXPECT_EQ(ReadWholeFile(dir_.File("work/ERROR.TXT")), "");
}

// A link planted in the temp folder at a work file's name is refused, and
// what it leads to is neither emptied nor removed. Wine shows a Unix link as
// the file it leads to, so only what the link leads to can be looked at.
TEST_F(ServerWin32, WorkFileNamesHoldingALinkAreRefusedAndWhatTheyReachIsKept)
{
    reg_->Set("HTTPD", "Number of Threads", "1");
    ASSERT_TRUE(Start());
    const std::string target = Windows(dir_.File("precious.txt"));
    struct Row {
        const char* name;
        const char* request;
        const char* status;
    };
    const Row rows[] = {
        {"CGIIN0.TXT", "POST /cgi-bin/echo.bat HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody",
         "HTTP/1.0 501 Internal CGI Server Error"},
        {"W_CON0.TXT", "GET /wincgi/echo.exe?a=b HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Internal WinCGI Server Error"},
        {"W_DAT0.INI", "GET /wincgi/echo.exe?a=b HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Internal WinCGI Server Error"},
        {"W_OUT0", "GET /wincgi/echo.exe?a=b HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Internal WinCGI Server Error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteWholeFile(target, "precious");
        const std::string link = Windows(dir_.File("temp")) + "\\" + row.name;
        if (!MakeUnixLink(target, link)) GTEST_SKIP() << "no Unix links here: the junction case is this system's";
        std::string answer = Request(row.request);
        EXPECT_EQ(StatusLine(answer), row.status) << answer;
        EXPECT_EQ(ReadWholeFile(target), "precious");
        // The link is left where it was: its name still leads to the file.
        EXPECT_EQ(ReadWholeFile(link), "precious");
        ASSERT_TRUE(RemoveUnixLink(link));
    }
}

TEST_F(ServerWin32, JunctionAtAWorkFileNameIsRefusedAndWhatItReachesIsKept)
{
    reg_->Set("HTTPD", "Number of Threads", "1");
    const std::string folder = Windows(dir_.File("kept"));
    MakeDirectory(folder);
    WriteWholeFile(folder + "\\inside.txt", "inside");
    const std::string junction = Windows(dir_.File("temp")) + "\\CGIIN0.TXT";
    if (!MakeJunction(folder, junction)) GTEST_SKIP() << "no junctions here (Wine makes none)";
    ASSERT_TRUE(Start());
    std::string answer = Request("POST /cgi-bin/echo.bat HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 501 Internal CGI Server Error") << answer;
    EXPECT_EQ(ReadWholeFile(folder + "\\inside.txt"), "inside");
    EXPECT_NE(GetFileAttributesA(junction.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    RemoveDirectoryA(junction.c_str());
}

// --- clients that take their time, beside a visitor ---

// How long a client waits for what the server owes it: far more than an
// answer takes, far less than the limits a stuck server would reach.
constexpr int kPromptMs = 10000;
constexpr const char* kHelloRequest = "GET /hello.txt HTTP/1.0\r\n\r\n";
constexpr const char* kKeepAliveHello = "GET /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
constexpr std::size_t kBigFileBytes = 8 * 1024 * 1024;

// Bytes that tell where in a file they stand.
std::string PatternOf(std::size_t length)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (i / 1024 + i) % 26);
    return bytes;
}

bool ReadableNow(SocketHandle socket)
{
    return WaitForSocket(socket, false, 0) == 1;
}

// One response off a kept-alive connection: the head (its lines end with
// LF) and as many body bytes as it announces. "" when it does not come.
std::string ReadOneResponse(SocketHandle socket, std::string& pending)
{
    for (;;) {
        std::size_t headEnd = pending.find("\n\n");
        if (headEnd != std::string::npos) {
            std::size_t length = 0;
            std::size_t field = pending.find("Content-Length: ");
            if (field != std::string::npos && field < headEnd)
                length = std::stoul(pending.substr(field + 16, headEnd - field - 16));
            if (pending.size() >= headEnd + 2 + length) {
                std::string response = pending.substr(0, headEnd + 2 + length);
                pending.erase(0, response.size());
                return response;
            }
        }
        if (WaitForSocket(socket, false, kPromptMs) != 1) return "";
        char buffer[16384];
        int error = 0;
        long got = SocketReceive(socket, buffer, sizeof buffer, &error);
        if (got <= 0) return "";
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

// Clients on threads of their own, each going on at its own pace until
// told to stop, or to hurry. A client says when it is under way, and when
// it ended by itself (the server answered or closed it) before it was stopped.
class Crowd {
public:
    struct Client {
        const std::atomic<bool>& stop;
        const std::atomic<bool>& hurry;  // take what is there at once
        std::atomic<int>& underWay;
        std::atomic<int>& ended;
        bool counted = false;

        // Says it is under way, the first time only.
        void UnderWay()
        {
            if (!counted) ++underWay;
            counted = true;
        }
        // Ends it, counted as ended by itself unless it was told to stop.
        void End(SocketHandle socket)
        {
            if (!stop) ++ended;
            if (socket != kInvalidSocket) static_cast<void>(CloseSocket(socket));
        }
    };
    using Body = std::function<void(Client&)>;

    ~Crowd() { Stop(); }
    void Add(int count, const Body& body)
    {
        for (int i = 0; i < count; ++i) {
            ++size_;
            threads_.emplace_back([this, body] {
                Client client{stop_, hurry_, underWay_, ended_};
                body(client);
            });
        }
    }
    bool AllUnderWay() { return WaitUntil([this] { return underWay_.load() == size_; }, kPromptMs); }
    bool AllEnded() { return WaitUntil([this] { return ended_.load() == size_; }, kPromptMs); }
    int Ended() const { return ended_.load(); }
    void Hurry() { hurry_ = true; }
    void Stop()
    {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> hurry_{false};
    std::atomic<int> underWay_{0};
    std::atomic<int> ended_{0};
    int size_ = 0;
    std::vector<std::thread> threads_;
};

// Pauses a client takes between its steps: its pace, not a wait for the server.
void Pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

class ServerWin32Crowds : public ServerWin32 {
protected:
    void SetUp() override
    {
        ServerWin32::SetUp();
        WriteWholeFile(dir_.File("www/big.bin"), PatternOf(kBigFileBytes));
        reg_->Set("HTTPD", "Number of Threads", "2");
    }

public:
    // The clients of a crowd, one kind each.

    // A head a byte at a time, every 100 ms, never ending.
    Crowd::Body SlowSender() const
    {
        return [this](Crowd::Client& client) {
            SocketHandle socket = Connect();
            bool sent = socket != kInvalidSocket && SendAll(socket, "GET /hello.txt HTTP/1.0\r\nX-Slow: ");
            if (sent) client.UnderWay();
            while (sent && !client.stop && !ReadableNow(socket)) {
                sent = SendAll(socket, "s");
                Pause(100);
            }
            client.End(socket);
        };
    }

    // The big file through a small window, 1 KiB every 20 ms (16 KiB at
    // once when hurried).
    Crowd::Body SlowReader() const
    {
        return [this](Crowd::Client& client) {
            SocketHandle socket = Connect(4096);
            bool reading = socket != kInvalidSocket && SendAll(socket, "GET /big.bin HTTP/1.0\r\n\r\n");
            while (reading && !client.stop) {
                char buffer[16384];
                int error = 0;
                reading = WaitForSocket(socket, false, kPromptMs) == 1 &&
                          SocketReceive(socket, buffer, client.hurry ? sizeof buffer : 1024, &error) > 0;
                if (reading) client.UnderWay();
                if (!client.hurry) Pause(20);
            }
            client.End(socket);
        };
    }

    // Twenty kept-alive requests at a time, always the next ones sent
    // before the answers to the last are read.
    Crowd::Body Pipeliner() const
    {
        return [this](Crowd::Client& client) {
            SocketHandle socket = Connect();
            std::string batch;
            for (int i = 0; i < 20; ++i) batch += kKeepAliveHello;
            std::string pending;
            bool going = socket != kInvalidSocket && SendAll(socket, batch);
            while (going && !client.stop) {
                going = SendAll(socket, batch);
                for (int i = 0; going && i < 20; ++i)
                    going = StatusLine(ReadOneResponse(socket, pending)) == "HTTP/1.0 200 OK";
                if (going) client.UnderWay();
            }
            client.End(socket);
        };
    }

    // Answered once, then silent until the server closes it.
    Crowd::Body IdleClient() const
    {
        return [this](Crowd::Client& client) {
            SocketHandle socket = Connect();
            std::string pending;
            bool open = socket != kInvalidSocket && SendAll(socket, kKeepAliveHello) &&
                        Body(ReadOneResponse(socket, pending)) == "hello, world\r\n";
            if (open) client.UnderWay();
            while (open && !client.stop && !ReadableNow(socket)) Pause(20);
            client.End(socket);
        };
    }

protected:
    // Starts kelvo.exe on a console this test makes its own, so that Ctrl+C
    // reaches it as it reaches a server started from a command prompt.
    bool LaunchOnOwnConsole()
    {
        WriteWholeFile(dir_.File("config.reg"), reg_->Text());
        if (RunToEnd({BinaryPath("kelvoreg.exe"), "import", dir_.File("config.reg")}) != 0) return false;
        FreeConsole();
        if (!AllocConsole()) return false;
        std::string program = BinaryPath("kelvo.exe");
        std::string line = "\"" + program + "\"";
        std::string work = dir_.File("work");
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, work.c_str(), &startup,
                            &started))
            return false;
        CloseHandle(started.hThread);
        server_.process = started.hProcess;
        // The test itself goes on when Ctrl+C comes. Set only now: a child
        // started after it would ignore Ctrl+C too.
        SetConsoleCtrlHandler(nullptr, TRUE);
        return WaitUntil([this] {
            SocketHandle probe = Connect();
            if (probe == kInvalidSocket) return HasProcessEnded(server_) != 0;
            static_cast<void>(CloseSocket(probe));
            return true;
        }) && !HasProcessEnded(server_);
    }
};

// Each crowd outnumbers the two workers and keeps at it: a visitor is
// answered while every one of them is still under way.
TEST_F(ServerWin32Crowds, VisitorIsAnsweredBesideSlowSendersSlowReadersAndPipeliners)
{
    ASSERT_TRUE(Start());
    struct Row {
        const char* name;
        Crowd::Body (ServerWin32Crowds::*client)() const;
    };
    const Row rows[] = {
        {"clients sending a head a byte at a time", &ServerWin32Crowds::SlowSender},
        {"clients reading a large file at a trickle", &ServerWin32Crowds::SlowReader},
        {"clients that pipeline", &ServerWin32Crowds::Pipeliner},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Crowd crowd;
        crowd.Add(6, (this->*row.client)());
        ASSERT_TRUE(crowd.AllUnderWay());
        for (int visit = 0; visit < 5; ++visit) {
            std::string answer = Request(kHelloRequest, kPromptMs);
            EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << visit;
            EXPECT_EQ(Body(answer), "hello, world\r\n") << visit;
        }
        EXPECT_EQ(crowd.Ended(), 0);
    }
    EXPECT_EQ(ReadWholeFile(dir_.File("work/ERROR.TXT")), "");
}

TEST_F(ServerWin32Crowds, HeadThatTricklesPastTheHeadLimitIsRefused)
{
    SetEnvironmentVariableA("KELVO_REQUEST_HEAD_LIMIT_MS", "1500");
    bool started = Start();
    SetEnvironmentVariableA("KELVO_REQUEST_HEAD_LIMIT_MS", nullptr);
    ASSERT_TRUE(started);
    SocketHandle socket = Connect();
    ASSERT_NE(socket, kInvalidSocket);
    ASSERT_TRUE(SendAll(socket, "GET /hello.txt HTTP/1.0\r\nX-Slow: "));
    // A byte every 100 ms, each well within the idle limit, for at most 20 s.
    for (int byte = 0; byte < 200 && !ReadableNow(socket); ++byte) {
        if (!SendAll(socket, "s")) break;
        Pause(100);
    }
    std::string answer = ReadUntilClosed(socket, kPromptMs);
    static_cast<void>(CloseSocket(socket));
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 400 Bad Request") << answer;
    std::string visitor = Request(kHelloRequest, kPromptMs);
    EXPECT_EQ(Body(visitor), "hello, world\r\n");
}

// More slow readers than workers, each window small: every byte of the
// file arrives, in order, with nothing after it.
TEST_F(ServerWin32Crowds, FileSentToSlowReadersArrivesWholeAndExact)
{
    const std::string file = PatternOf(2 * 1024 * 1024 + 4321);
    WriteWholeFile(dir_.File("www/slow.bin"), file);
    ASSERT_TRUE(Start());
    constexpr int kReaders = 3;
    std::vector<std::string> bodies(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([this, r, &bodies] {
            SocketHandle socket = Connect(4096);
            if (socket == kInvalidSocket || !SendAll(socket, "GET /slow.bin HTTP/1.0\r\n\r\n")) return;
            std::string answer;
            // The server's sends fill the window and wait, then it is taken
            // in pieces with pauses between them.
            Pause(300);
            while (WaitForSocket(socket, false, kPromptMs) == 1) {
                char buffer[32768];
                int error = 0;
                long got = SocketReceive(socket, buffer, sizeof buffer, &error);
                if (got <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(got));
                Pause(2);
            }
            static_cast<void>(CloseSocket(socket));
            bodies[static_cast<std::size_t>(r)] = answer;
        });
    for (std::thread& reader : readers) reader.join();
    for (int r = 0; r < kReaders; ++r) {
        SCOPED_TRACE(r);
        const std::string& answer = bodies[static_cast<std::size_t>(r)];
        EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(file.size()) + "\n"), std::string::npos);
        EXPECT_TRUE(Body(answer) == file) << Body(answer).size() << " of " << file.size() << " bytes";
    }
}

// A body sent in pieces with pauses between them reaches the WinCGI
// program whole: one held in memory, and one past what is held there that
// goes to the script's file as it arrives.
TEST_F(ServerWin32Crowds, BodyThatTricklesInReachesItsScriptWhole)
{
    ASSERT_TRUE(Start());
    struct Row {
        const char* name;
        std::size_t length;
        std::size_t piece;
    };
    const Row rows[] = {
        {"held in memory", 40 * 1024, 1024},
        {"past what memory holds", 1536 * 1024, 64 * 1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string body = PatternOf(row.length);
        SocketHandle socket = Connect();
        ASSERT_NE(socket, kInvalidSocket);
        ASSERT_TRUE(SendAll(socket, "POST /wincgi/echo.exe?t=1 HTTP/1.0\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: " + std::to_string(row.length) + "\r\n\r\n"));
        for (std::size_t sent = 0; sent < body.size(); sent += row.piece) {
            ASSERT_TRUE(SendAll(socket, std::string_view(body).substr(sent, row.piece)));
            Pause(20);
        }
        std::string answer = ReadUntilClosed(socket, kPromptMs);
        static_cast<void>(CloseSocket(socket));
        EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
        EXPECT_TRUE(Body(answer) == "WinCGI POST t=1\r\n" + body) << Body(answer).size() << " bytes";
    }
}

// Ctrl+C with slow senders, slow readers and idle connections open: the
// server closes every one of them and ends in order, with status 0.
TEST_F(ServerWin32Crowds, CtrlCWithSlowClientsAndIdleConnectionsEndsInOrder)
{
    ASSERT_TRUE(LaunchOnOwnConsole());
    Crowd crowd;
    crowd.Add(4, SlowSender());
    crowd.Add(4, SlowReader());
    crowd.Add(8, IdleClient());
    ASSERT_TRUE(crowd.AllUnderWay());
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    // The workers' stop is bounded by 2 s; the rest of the shutdown is quick.
    ASSERT_EQ(WaitForSingleObject(static_cast<HANDLE>(server_.process), 15000), WAIT_OBJECT_0);
    int exitCode = -5;
    ASSERT_EQ(ReapProcess(&server_, &exitCode), 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ReadWholeFile(dir_.File("work/ERROR.TXT")), "-\r\n");
    // What the slow readers' connections still carried is read at once.
    crowd.Hurry();
    EXPECT_TRUE(crowd.AllEnded()) << crowd.Ended() << " of 16 clients saw the server go";
}

}  // namespace
}  // namespace kelvo::test
