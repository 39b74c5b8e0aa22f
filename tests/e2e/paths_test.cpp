// What a request path reaches on the real server: links stay within their
// mapping, only regular files are sent and exactly as long as announced,
// encoded paths find their files, and a script runs instead of being sent.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/server_harness.h"
#include "tests/e2e/site_fixture.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

// Cuts at the first CR or LF, because the server ends the lines of its own answers with LF alone
// while script answers use CR LF.
std::string StatusLine(const std::string& response)
{
    return response.substr(0, response.find_first_of("\r\n"));
}

// Finds the blank line of answers with bare LF line ends. CR LF CR LF contains no two adjacent
// LFs, so for a script's answer this gives an empty string, as it does when no header end is
// found.
std::string Body(const std::string& response)
{
    std::size_t end = response.find("\n\n");
    return end == std::string::npos ? "" : response.substr(end + 2);
}

// Connected with a small receive buffer, so a large body stalls in flight.
int ConnectWithSmallWindow(int port)
{
    return ConnectToLoopback(port, 4096);
}

// Reads from fd into data until it holds at least count bytes; false when
// the connection ended or went silent first.
bool ReadAtLeast(int fd, std::string& data, std::size_t count, int timeoutMs = kClientWaitMs)
{
    std::vector<char> chunk(65536);
    while (data.size() < count) {
        if (!WaitReadable(fd, timeoutMs)) return false;
        long n = ReadSome(fd, chunk.data(), chunk.size());
        if (n <= 0) return false;
        data.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return true;
}

// The stream is closed on return, so the caller can rely on the bytes being in the file.
void AppendToFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

class PathsTest : public SiteTest {
protected:
    void SetUp() override
    {
        BuildScriptedSite(true);
        for (const char* folder : {"www/listed", "www/outdoc", "private", "wincgi", "errors"})
            MakeDirectory(dir.File(folder));
        WriteWholeFile(dir.File("www/listed/a.txt"), "a");
        WriteWholeFile(dir.File("private/secret.txt"), "the secret\n");
        hive->Set("HTTPD", "Error Message Path", dir.File("errors/"))
            .Mapping("/private/", dir.File("private"), true, "None", "demo")
            .Mapping("/wincgi/", dir.File("wincgi"), false, "WinCGI")
            .User("demo", "Secret");
    }

    void Link(const std::string& target, const std::string& name)
    {
        ASSERT_TRUE(MakeSymbolicLink(target, dir.File(name))) << name;
    }
    void StartServer() { ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port)) << server.Stderr(); }
    std::string Get(const std::string& path, const std::string& method = "GET")
    {
        return Exchange(port, method + " " + path + " HTTP/1.0\r\n\r\n");
    }
    std::string Simple(const std::string& path) { return Exchange(port, "GET " + path + "\r\n\r\n"); }
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST_F(PathsTest, LinksAreFollowedOnlyWithinTheirMapping)
{
    // Without the check on links, this one would hand out the password-protected folder through
    // the open root mapping.
    Link("../private", "www/private-link");
    Link("/etc/passwd", "www/passwd-link");
    Link("hello.txt", "www/inside-link");
    Link("listed", "www/listed-link");
    // A default document that is a link out, two levels up from www/outdoc.
    Link("../../private/secret.txt", "www/outdoc/index.html");
    WriteScript("outside.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nran outside\\n'\n");
    Link("../outside.sh", "cgi/outside.sh");
    // A mapping's own directory may itself be a link.
    Link("www", "www-link");
    hive->Mapping("/linked/", dir.File("www-link"), true);
    // A protected mapping inside the root's directory, as the demo has one.
    MakeDirectory(dir.File("www/members"));
    WriteWholeFile(dir.File("www/members/list.txt"), "members\n");
    // The target lies inside the root's directory but belongs to the protected mapping nested
    // there. Being below www is therefore not enough: followed blindly, the link would get round
    // the login.
    Link("members", "www/members-link");
    hive->Mapping("/members/", dir.File("www/members"), false, "None", "demo");
    StartServer();

    // The refused rows cover files, listings, missing names, scripts and nested mappings. A
    // missing name behind a link out gives 403 like an existing one, so the answer does not reveal
    // what is there.
    struct Row {
        const char* name;
        const char* path;
        const char* status;
    } rows[] = {
        {"another mapping's file", "/private-link/secret.txt", "HTTP/1.0 403 Forbidden"},
        {"another mapping's listing", "/private-link/", "HTTP/1.0 403 Forbidden"},
        {"a missing name behind a link out", "/private-link/nothing.txt", "HTTP/1.0 403 Forbidden"},
        {"a system file", "/passwd-link", "HTTP/1.0 403 Forbidden"},
        {"a default document out", "/outdoc/index.html", "HTTP/1.0 403 Forbidden"},
        {"a script out", "/cgi-bin/outside.sh?x", "HTTP/1.0 403 Forbidden"},
        {"a link inside", "/inside-link", "HTTP/1.0 200 OK"},
        {"a linked directory inside", "/listed-link/a.txt", "HTTP/1.0 200 OK"},
        {"a linked directory's listing", "/listed-link/", "HTTP/1.0 200 OK"},
        {"a mapping reached through a link", "/linked/hello.txt", "HTTP/1.0 200 OK"},
        {"a link out below it", "/linked/passwd-link", "HTTP/1.0 403 Forbidden"},
        {"a nested protected mapping", "/members/list.txt", "HTTP/1.0 401 Access Denied"},
        {"a link into it", "/members-link/list.txt", "HTTP/1.0 403 Forbidden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StatusLine(Get(row.path)), row.status);
    }
    EXPECT_EQ(Body(Get("/inside-link")), "hello, world\n");
    // A directory request redirects to its default document by name, without opening it. The
    // expected text has 18 characters and 19 are taken, so a status line that continues after
    // "Moved" would fail.
    EXPECT_EQ(StatusLine(Get("/outdoc/")).substr(0, 19), "HTTP/1.0 301 Moved");
    // The listing still names the links.
    std::string listing = Get("/");
    EXPECT_NE(listing.find("<A HREF=\"private-link/\">private-link/</A>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<A HREF=\"passwd-link\">passwd-link</A>"), std::string::npos) << listing;
    // HTTP/0.9 has no status to refuse with; the default document is found
    // as a file there and refused once opened.
    EXPECT_EQ(Simple("/private-link/secret.txt"), "File not found");
    EXPECT_EQ(Simple("/passwd-link"), "File not found");
    EXPECT_EQ(Simple("/outdoc/"), "File not found");
    EXPECT_EQ(Simple("/inside-link"), "hello, world\n");
    EXPECT_EQ(RunCommand("curl -s -0 -o /dev/null -w '%{http_code}' " + Url("/passwd-link")), "403");
    // The login is given in lower case although SetUp sets the password as "Secret"; the test
    // expects it to pass.
    EXPECT_EQ(RunCommand("curl -s -0 -u demo:secret " + Url("/private/secret.txt")), "the secret\n");
    EXPECT_EQ(CommonLog().find("the secret"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

// Makes path each of its entries in turn, again and again: a hard link to a
// file or a symbolic link, made beside it and renamed over it as `mv -T`
// does, until the flipper goes.
class EntryFlipper {
public:
    struct Entry {
        bool symbolic;
        std::string target;  // the link's text, or the file to link to
    };
    EntryFlipper(const std::string& path, std::vector<Entry> entries)
        : thread_([this, path, entries = std::move(entries)] {
              const std::string next = path + "-next";
              for (std::size_t i = 0; !stop_; i = (i + 1) % entries.size()) {
                  std::error_code error;
                  std::filesystem::remove(next, error);
                  if (entries[i].symbolic) std::filesystem::create_symlink(entries[i].target, next, error);
                  else std::filesystem::create_hard_link(entries[i].target, next, error);
                  std::filesystem::rename(next, path, error);
              }
          })
    {
    }
    ~EntryFlipper()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(PathsTest, AnEntrySwappedForALinkMeanwhileServesNoRestrictedByteAndRunsNothingOutside)
{
    // A restricted mapping whose folder lies in the public one, as the demo's
    // /private does; someone who may rename entries in the public folders.
    MakeDirectory(dir.File("www/vault"));
    WriteWholeFile(dir.File("www/vault/secret.txt"), "VAULT-SECRET\n");
    MakeDirectory(dir.File("www/vault/inner"));
    WriteWholeFile(dir.File("www/vault/inner/index.html"), "VAULT-SECRET\n");
    hive->Mapping("/vault/", dir.File("www/vault"), true, "None", "demo");
    MakeDirectory(dir.File("www/r/d"));
    WriteWholeFile(dir.File("www/r/public.txt"), "public\n");
    WriteWholeFile(dir.File("www/r/d-index.html"), "public\n");
    // A script outside every mapping leaves a mark when it runs.
    const std::string mark = dir.File("ran-outside");
    WriteScript("outside.sh", "#!/bin/sh\n: > '" + mark + "'\nprintf 'Content-type: text/plain\\n\\nOUTSIDE\\n'\n");
    WriteScript("cgi/inside.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\ninside\\n'\n");
    ASSERT_NO_FATAL_FAILURE(StartServer());

    struct Row {
        const char* name;
        std::string request;
        std::string flipped;
        std::vector<EntryFlipper::Entry> entries;
        std::string allowed;    // in the answer while the entry is the public one
        std::string forbidden;  // never in any answer
    } rows[] = {
        {"a file", "GET /r/p HTTP/1.0\r\n\r\n", "www/r/p",
         {{false, dir.File("www/r/public.txt")}, {true, "../vault/secret.txt"}}, "\n\npublic\n", "VAULT-SECRET"},
        {"a simple request", "GET /r/p\r\n\r\n", "www/r/p",
         {{false, dir.File("www/r/public.txt")}, {true, "../vault/secret.txt"}}, "public\n", "VAULT-SECRET"},
        {"a simple request's default document", "GET /r/d/\r\n\r\n", "www/r/d/index.html",
         {{false, dir.File("www/r/d-index.html")}, {true, "../../vault/inner/index.html"}}, "public\n",
         "VAULT-SECRET"},
        {"a listing", "GET /r/l/ HTTP/1.0\r\n\r\n", "www/r/l", {{true, "../listed"}, {true, "../vault"}},
         "a.txt</A>", "secret.txt"},
        {"a script", "GET /cgi-bin/s?x HTTP/1.0\r\n\r\n", "cgi/s",
         {{false, dir.File("cgi/inside.sh")}, {true, "../outside.sh"}}, "\r\n\r\ninside\n", "OUTSIDE"},
        {"a script asked for without a query", "GET /cgi-bin/s HTTP/1.0\r\n\r\n", "cgi/s",
         {{false, dir.File("cgi/inside.sh")}, {true, "../outside.sh"}}, "\r\n\r\ninside\n", "OUTSIDE"},
    };
    constexpr int kClients = 4;
    // Long enough for the swap to meet requests both ways many times over;
    // the first restricted byte or mark ends the row.
    constexpr auto kLeast = std::chrono::milliseconds(700);
    constexpr auto kMost = std::chrono::seconds(10);
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(mark.c_str());
        std::atomic<bool> leaked{false};
        std::atomic<int> allowed{0};
        std::atomic<int> refused{0};
        std::string leak;
        std::mutex leakLock;
        {
            EntryFlipper flipper(dir.File(row.flipped), row.entries);
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> clients;
            for (int i = 0; i < kClients; ++i) {
                clients.emplace_back([&] {
                    for (;;) {
                        const auto passed = std::chrono::steady_clock::now() - start;
                        const bool seenBoth = allowed > 0 && refused > 0;
                        if (leaked || passed > kMost || (seenBoth && passed > kLeast)) return;
                        std::string response = Exchange(port, row.request);
                        if (response.find(row.forbidden) != std::string::npos || test::FileExists(mark)) {
                            std::lock_guard<std::mutex> guard(leakLock);
                            leak = response;
                            leaked = true;
                        } else if (response.find(row.allowed) != std::string::npos) {
                            ++allowed;
                        } else {
                            ++refused;
                        }
                    }
                });
            }
            for (std::thread& client : clients) client.join();
        }
        EXPECT_FALSE(leaked) << leak;
        EXPECT_FALSE(test::FileExists(mark));
        // The swap did meet the requests: some got the public entry, some were refused.
        EXPECT_GT(allowed.load(), 0);
        EXPECT_GT(refused.load(), 0);
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(PathsTest, OnlyRegularFilesAreSentAndNoOpenWaits)
{
    // Opening a pipe for reading normally blocks until a writer comes. No writer ever comes here,
    // so a plain open would hold the worker.
    ASSERT_TRUE(MakeFifo(dir.File("www/pipe"), 0644));
    ASSERT_TRUE(MakeFifo(dir.File("www/listed/index.html"), 0644));
    // The error page for 404 is a pipe too: the built-in page answers.
    ASSERT_TRUE(MakeFifo(dir.File("errors/404.HTML"), 0644));
    // A device, under a mapping whose directory holds it.
    hive->Mapping("/devices/", "/dev", false);
    // Every worker's work files are pipes.
    hive->Set("HTTPD", "Number of Threads", "2");
    // The work files carry the worker's number, as in CGIIN0.TXT and CGIIN1.TXT. Both sets are
    // planted because either worker may take the request.
    for (int worker = 0; worker < 2; ++worker) {
        for (const char* name : {"CGIIN", "W_CON"}) {
            std::string path = dir.File("temp/" + std::string(name) + std::to_string(worker) + ".TXT");
            ASSERT_TRUE(MakeFifo(path, 0600));
        }
    }
    WriteScript("cgi/echo.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nran\\n'\n");
    WriteScript("wincgi/run.sh", "#!/bin/sh\nexit 0\n");
    StartServer();

    const std::string error = "HTTP/1.0 500 Internal Server Error";
    // /dev/zero never ends and /dev/null is empty at once, so between them they cover both ways a
    // device differs from a file with a length.
    for (const char* path : {"/pipe", "/devices/zero", "/devices/null", "/listed/index.html"}) {
        SCOPED_TRACE(path);
        std::string response = Get(path);
        EXPECT_EQ(StatusLine(response), error);
        // The built-in page, never the device's bytes.
        EXPECT_LT(response.size(), 1024u);
        EXPECT_EQ(StatusLine(Get(path, "HEAD")), error);
        EXPECT_EQ(Simple(path), "File IO Error");
    }
    // The redirect only names the default document, so the pipe behind it does not matter until
    // the client follows.
    EXPECT_EQ(StatusLine(Get("/listed/")).substr(0, 19), "HTTP/1.0 301 Moved");
    std::string missing = Get("/missing.txt");
    EXPECT_EQ(StatusLine(missing), "HTTP/1.0 404 File Not Found");
    EXPECT_NE(Body(missing).find("Error 404: File Not Found"), std::string::npos) << missing;
    // Both scripts exist and are executable; what fails is opening the worker's own work file,
    // which is a pipe.
    EXPECT_EQ(StatusLine(Get("/cgi-bin/echo.sh?x")), "HTTP/1.0 501 Internal CGI Server Error");
    EXPECT_EQ(StatusLine(Get("/wincgi/run.sh?x")), "HTTP/1.0 501 Internal WinCGI Server Error");
    const std::string errors = ErrorText();
    EXPECT_NE(errors.find("File IO Error\r\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failure to create CGI Stdin file\r\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Failure to create WinCGI Content file\r\n"), std::string::npos) << errors;
    // Every worker is free, and a signal still ends the server.
    EXPECT_EQ(Body(Get("/hello.txt")), "hello, world\n");
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(PathsTest, AFileThatGrowsOrShrinksWhileSentKeepsToItsAnnouncedLength)
{
    // 16 MiB is far more than the small receive buffer takes, so the transfer is still under way
    // when the file changes.
    const std::size_t size = 16u * 1024 * 1024;
    WriteWholeFile(dir.File("www/grow.bin"), std::string(size, 'x'));
    WriteWholeFile(dir.File("www/shrink.bin"), std::string(size, 'x'));
    StartServer();
    // Content-Length is expected as the last header, so this text with its blank line ends exactly
    // where the body starts.
    const std::string head = "Content-Length: " + std::to_string(size) + "\n\n";

    // Grown: the announced bytes, then the next answer on the same connection.
    int fd = ConnectWithSmallWindow(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /grow.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    std::string data;
    // Once bytes have arrived, the length has been announced; changing the file earlier would only
    // change the announcement.
    ASSERT_TRUE(ReadAtLeast(fd, data, 4096));
    // The added bytes are 'y', so they can be told from the announced 'x' bytes.
    AppendToFile(dir.File("www/grow.bin"), std::string(1024 * 1024, 'y'));
    std::size_t bodyStart = data.find(head);
    ASSERT_NE(bodyStart, std::string::npos) << data.substr(0, 300);
    bodyStart += head.size();
    ASSERT_TRUE(ReadAtLeast(fd, data, bodyStart + size));
    ASSERT_TRUE(SendAll(fd, "GET /hello.txt HTTP/1.0\r\n\r\n"));
    // Anything read past the announced length goes in front of the next answer. Had the server
    // sent some of the added bytes, rest would not begin with a status line.
    std::string rest = data.substr(bodyStart + size) + ReadUntilClosed(fd);
    CloseDescriptor(fd);
    EXPECT_EQ(data.substr(bodyStart, size).find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(rest.substr(0, 16), "HTTP/1.0 200 OK\n");
    EXPECT_EQ(Body(rest), "hello, world\n");

    // Shrunk: a short body, and the connection ends.
    fd = ConnectWithSmallWindow(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /shrink.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    // ReadAtLeast counts what data already holds, so the first download would satisfy the next
    // call without a read.
    data.clear();
    ASSERT_TRUE(ReadAtLeast(fd, data, 4096));
    // Cuts the file to 1 MiB while 16 MiB have been announced, so the server runs out of bytes to
    // send.
    ASSERT_TRUE(ResizeFile(dir.File("www/shrink.bin"), 1024 * 1024));
    // The request asked for keep-alive, but the announced length can no longer be met. Closing the
    // connection is how the client learns that the body is short.
    data += ReadUntilClosed(fd, kClientWaitMs);
    CloseDescriptor(fd);
    bodyStart = data.find(head);
    ASSERT_NE(bodyStart, std::string::npos);
    std::string body = data.substr(bodyStart + head.size());
    EXPECT_LT(body.size(), size);
    // Never another answer's bytes. A page the kernel still held for the
    // socket when the file was cut may read as zeros: the file's own bytes
    // leave without a copy, as they are when they leave.
    EXPECT_EQ(body.find_first_not_of(std::string("x\0", 2)), std::string::npos);
    // The short transfer is not logged as a complete one.
    EXPECT_TRUE(WaitUntil([&] { return CommonLog().find("/hello.txt") != std::string::npos; }));
    EXPECT_EQ(CommonLog().find("/shrink.bin"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

// Each link of a folder's listing, resolved against the page's own path as a
// browser resolves it, reaches its entry: with the trailing slash and without.
TEST_F(PathsTest, ListingLinksLeadToTheirEntriesWithOrWithoutTheTrailingSlash)
{
    MakeDirectory(dir.File("www/my files/sub"));
    WriteWholeFile(dir.File("www/my files/logs.txt"), "the logs\n");
    StartServer();

    struct Row {
        const char* page;
        const char* folder;
    };
    const Row rows[] = {{"/my%20files", "www/my files"}, {"/my%20files/", "www/my files"}, {"/listed", "www/listed"}};
    std::regex link("<A HREF=\"([^\"]*)\">");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        const std::string page = row.page;
        std::string listing = Get(page);
        ASSERT_EQ(StatusLine(listing), "HTTP/1.0 200 OK") << listing;
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(listing.begin(), listing.end(), link); it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        ASSERT_FALSE(found.empty()) << listing;
        for (const std::string& href : found) {
            SCOPED_TRACE(href);
            std::string response = Get(page.substr(0, page.rfind('/') + 1) + href);
            EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 OK");
            const std::string name = href.substr(href.rfind('/', href.size() - 2) + 1);
            if (href.back() != '/') {
                EXPECT_EQ(Body(response), ReadWholeFile(dir.File(std::string(row.folder) + "/" + name)));
            }
        }
    }
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(PathsTest, EncodedPathsReachTheirFilesAndStayAsSentForLogsAndScripts)
{
    // The last literal is split because a hex escape takes as many hex digits as follow, and the
    // "be" of "ber" would be read as part of it.
    const std::vector<std::string> names = {"a b.txt", "x&y.txt", "p+q.txt", "(paren).txt", "\xC3\xBC" "ber.txt"};
    MakeDirectory(dir.File("www/names"));
    // Each file contains its own name, so a body shows which file was reached.
    for (const std::string& name : names) WriteWholeFile(dir.File("www/names/" + name), name);
    WriteScript("cgi/name.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n%s %s\\n' \"$SCRIPT_NAME\" \"$1\"\n");
    StartServer();

    // Each link of the listing, sent back as a browser sends it.
    std::string listing = Get("/names/");
    std::regex link("<A HREF=\"([^\"]*)\">");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), link); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    // One link for each file: the listing has no further links, not even to the parent folder.
    ASSERT_EQ(found.size(), names.size()) << listing;
    for (const std::string& href : found) {
        SCOPED_TRACE(href);
        // The link goes back exactly as the listing wrote it, so the listing's encoding and the
        // server's decoding have to agree.
        std::string response = Get("/names/" + href);
        EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 OK");
        EXPECT_NE(std::find(names.begin(), names.end(), Body(response)), names.end()) << response;
    }
    EXPECT_EQ(Simple("/names/a%20b.txt"), "a b.txt");
    EXPECT_EQ(RunCommand("curl -s -0 '" + Url("/names/%28paren%29.txt") + "'"), "(paren).txt");
    // Python's quote turns the first letter into its two UTF-8 bytes, %C3%BC, which must reach the
    // same file.
    const std::string python = "python3 -c \"import http.client, urllib.parse; c = http.client.HTTPConnection('127.0.0.1', " +
                               std::to_string(port) +
                               "); c.request('GET', '/names/' + urllib.parse.quote('\\u00fcber.txt')); "
                               "r = c.getresponse(); print(r.status, r.read().decode())\"";
    EXPECT_EQ(RunCommand(python), "200 \xC3\xBC" "ber.txt\n");

    // An escape that is cut off, one without hex digits, and an encoded zero byte, which would end
    // the name early in a C string.
    for (const char* path : {"/names/a%2", "/names/%zz.txt", "/names/a%00b.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(StatusLine(Get(path)), "HTTP/1.0 400 Bad Request");
        EXPECT_EQ(Simple(path), "File not found");
    }
    // The escapes decode to "..", and the path would then lead to the existing /hello.txt. The
    // test expects a refusal even though the target lies inside the mapping.
    EXPECT_EQ(StatusLine(Get("/names/%2e%2E/hello.txt")), "HTTP/1.0 403 Forbidden");
    // %61 is "a", so name.sh is found by its decoded name, while SCRIPT_NAME and the argument
    // reach the script as they were sent.
    std::string script = Get("/cgi-bin/n%61me.sh?a%20b");
    EXPECT_EQ(script.substr(script.find("\r\n\r\n") + 4), "/cgi-bin/n%61me.sh a%20b\n");
    EXPECT_TRUE(WaitUntil([&] { return CommonLog().find("\"GET /cgi-bin/n%61me.sh?a%20b\" 200") != std::string::npos; }))
        << CommonLog();
    // The 7 is the size of the body "a b.txt"; the path in the log keeps its escape.
    EXPECT_NE(CommonLog().find("\"GET /names/a%20b.txt\" 200 7\r\n"), std::string::npos) << CommonLog();
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(PathsTest, AScriptRunsInsteadOfBeingSent)
{
    WriteScript("cgi/hello.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nhello from %s [%s]\\n' \"$REQUEST_METHOD\" \"$1\"\n");
    // Not executable, yet expected to run under /cgi-bin/, so there the interpreter line is
    // enough.
    WriteScript("cgi/interpreted.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\ninterpreted\\n'\n", 0644);
    // Neither executable nor begun with an interpreter line, so it is sent as an ordinary file.
    WriteScript("cgi/page.html", "<p>beside the scripts</p>", 0644);
    // The script gets the path of a settings file as its argument. It takes the value of the
    // "Output File" line from it, strips the CR and writes a complete response, status line
    // included, to that path.
    WriteScript("wincgi/run.sh",
                "#!/bin/sh\nout=$(sed -n 's/^Output File=//p' \"$1\" | tr -d '\\r' | head -n 1)\n"
                "printf 'HTTP/1.0 200 OK\\r\\n\\r\\nwincgi ran' > \"$out\"\n");
    // WinCGI runs executable files only: this one is a file there.
    WriteScript("wincgi/notes.sh", "#!/bin/sh\n# notes\n", 0644);
    StartServer();

    // The whole answer is compared: the script's LF line ends become CR LF in the header, a status
    // line and the Server line are added, and the empty brackets show that no argument was passed.
    EXPECT_EQ(Get("/cgi-bin/hello.sh"), "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\nhello from GET []\n");
    // The script is run for HEAD as well and its output is passed on with the body; the method
    // reaches it in REQUEST_METHOD.
    EXPECT_EQ(Get("/cgi-bin/hello.sh", "HEAD"),
              "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nServer: Kelvo\r\n\r\nhello from HEAD []\n");
    EXPECT_EQ(RunCommand("curl -s -0 " + Url("/cgi-bin/interpreted.sh")), "interpreted\n");
    EXPECT_EQ(Body(Get("/cgi-bin/page.html")), "<p>beside the scripts</p>");
    EXPECT_EQ(StatusLine(Get("/cgi-bin/hello.sh", "POST")), "HTTP/1.0 405 Method Not Allowed");
    EXPECT_EQ(Get("/wincgi/run.sh"), "HTTP/1.0 200 OK\r\n\r\nwincgi ran");
    // The first line names an interpreter, but the file is not executable, so its text is sent;
    // under /cgi-bin/ such a file runs.
    EXPECT_EQ(Body(Get("/wincgi/notes.sh")), "#!/bin/sh\n# notes\n");
    // An HTTP/0.9 request neither runs a script nor shows its source, while the plain page beside
    // the scripts is still sent.
    for (const char* path : {"/cgi-bin/hello.sh", "/cgi-bin/interpreted.sh", "/wincgi/run.sh"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Simple(path), "File not found");
    }
    EXPECT_EQ(Simple("/cgi-bin/page.html"), "<p>beside the scripts</p>");
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvo::test
