/*
 * Checks how a request path becomes a local path and an access decision. The tests fill the
 * process-wide mapping, user and group tables, then call ResolveRequestPath through the fixture
 * and compare the decision with the fields left in the resolved path. Paths below /srv exercise
 * the text rules alone, while the link tests build real directories in a temporary folder and open
 * what was granted. The location tests need a live socket, because a client's address is judged
 * against the server's end of the connection. The tables and the link-refusal switch outlive a
 * test, so the fixture resets them before and after it.
 */
#include "server/access/path_resolution.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/config/server_config.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

// Builds the credentials part of a Basic authorization header. Three bytes are packed into a
// 24-bit number and read out as four 6-bit indexes; a short last group is filled up with zero
// bits. For "a", 0x610000 gives the indexes 24 and 16, so "YQ" and then two "=". Empty input gives
// an empty string.
std::string EncodeBase64(const std::string& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
        // The bytes are widened through unsigned char below, because a plain char may be signed
        // and a byte above 0x7F would then set the bits of its neighbours.
        unsigned value = 0;
        for (std::size_t k = 0; k < 3; ++k)
            value = value << 8 | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // A group of count bytes carries count + 1 letters of data: one byte gives two letters and
        // "==", two bytes give three letters and "=".
        for (std::size_t k = 0; k < 4; ++k) out += k <= count ? kAlphabet[(value >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// An aggregate, so that a test names the leading fields in order and leaves the rest at an open
// mapping: any user, any location, no listing, no scripts. The order of the members is therefore
// part of how the tests read. The strings are borrowed; a temporary's c_str() may be passed
// because it lives until the statement calling AddMapping ends.
struct MappingFields {
    const char* remotePath;
    const char* localDirectory;
    const char* authorizedUser = "Anyone";
    LocationClass locationClass = kLocationAnywhere;
    std::int32_t allowDirectoryListing = 0;
    ScriptingMode scriptingMode = kScriptingNone;
};

// Adds one row to the shared table and puts the table back in order at once, so it is ready for
// lookups after every call. The tests can add the root mapping before "/docs" and still expect
// "/docs" to win for paths below it.
void AddMapping(const MappingFields& fields)
{
    DirectoryMapping mapping;
    mapping.remotePath.Assign(fields.remotePath);
    // Measured on the stored text, so it has to follow the Assign.
    mapping.remotePathLength = static_cast<std::int32_t>(mapping.remotePath.size());
    mapping.localDirectory.Assign(fields.localDirectory);
    mapping.authorizedUser.Assign(fields.authorizedUser);
    mapping.locationClass = fields.locationClass;
    mapping.allowDirectoryListing = fields.allowDirectoryListing;
    mapping.scriptingMode = fields.scriptingMode;
    Mappings().push_back(mapping);
    OrderDirectoryMappings(Mappings());
}

class PathResolutionTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Runs before and after each test, so neither leftovers of an earlier test nor an assertion
    // that ends a test halfway can change the next one. Turning link-refusing opens back on
    // matters in the second case, since two tests switch them off in a loop.
    static void Reset()
    {
        Mappings().clear();
        Users().clear();
        Groups().clear();
        ResetAuthenticationState();
        EnableLinkRefusingOpens(true);
    }

    // Starts with a fresh request and a fresh result, so a field seen afterwards was set by this
    // call and not by an earlier row. Both stay in the fixture for the test to inspect. The
    // connection context is not reset: what a test puts there holds until it is changed.
    AccessDecision Resolve(std::string_view path, const std::string& authorization = "")
    {
        request = RequestInfo{};
        request.authorization.Assign(authorization);
        resolved = ResolvedPath{};
        return ResolveRequestPath(path, context, request, resolved);
    }

    ConnectionContext context;
    RequestInfo request;
    ResolvedPath resolved;
};

// The request path and the local path are std::string and not const char* because one row carries
// a NUL inside both, which a C string would cut off.
struct PathRow {
    const char* name;
    std::string requestPath;
    AccessDecision decision;
    const char* remotePath;
    std::string localPath;
};

TEST_F(PathResolutionTest, ChoosesTheMappingOfWholeElementsAndBuildsTheLocalPath)
{
    // The two mappings differ in directory listing and in scripting, so settings taken from the
    // wrong one show up in the checks below.
    AddMapping({"", "/srv/web/", "Anyone", kLocationAnywhere, 1, kScriptingNone});
    AddMapping({"/docs", "/srv/manuals", "Anyone", kLocationAnywhere, 0, kScriptingCgi});
    // The remote path is taken off the front and the rest is appended to the local directory:
    // "//docs//sub///a.html" merges to "/docs/sub/a.html", loses "/docs" and becomes
    // "/srv/manuals/sub/a.html". "/docsarchive" goes to the root mapping because a match has to
    // end where an element ends. The forbidden rows expect a mapping and a complete local path
    // too, as the refusal comes after the path is built. In the NUL row the lengths 16 and 23
    // count the NUL itself.
    const PathRow rows[] = {
        {"root mapping", "/index.html", kAccessGranted, "", "/srv/web/index.html"},
        {"root itself", "/", kAccessGranted, "", "/srv/web/"},
        {"prefix ignores case", "/DOCS/Intro.html", kAccessGranted, "/docs", "/srv/manuals/Intro.html"},
        {"the remote path itself", "/docs", kAccessGranted, "/docs", "/srv/manuals"},
        {"trailing slash kept", "/docs/", kAccessGranted, "/docs", "/srv/manuals/"},
        {"sibling is not under it", "/docsarchive/a.html", kAccessGranted, "", "/srv/web/docsarchive/a.html"},
        {"shorter name", "/doc.html", kAccessGranted, "", "/srv/web/doc.html"},
        {"runs of slashes count as one", "//docs//sub///a.html", kAccessGranted, "/docs", "/srv/manuals/sub/a.html"},
        {"climbing out", "/docs/../boot.ini", kAccessForbidden, "/docs", "/srv/manuals/../boot.ini"},
        {"climbing out at the end", "/docs/..", kAccessForbidden, "/docs", "/srv/manuals/.."},
        {"current directory", "/docs/./a.html", kAccessForbidden, "/docs", "/srv/manuals/./a.html"},
        {"hidden name", "/docs/sub/.hidden", kAccessForbidden, "/docs", "/srv/manuals/sub/.hidden"},
        {"hidden name under the root", "/img/.thumbs", kAccessForbidden, "", "/srv/web/img/.thumbs"},
        {"backslashes copied unchanged", "/docs\\..\\x", kAccessForbidden, "", "/srv/web/docs\\..\\x"},
        {"backslash inside an element", "/docs/a\\.b", kAccessForbidden, "/docs", "/srv/manuals/a\\.b"},
        {"dot inside a name", "/docs/a.b.html", kAccessGranted, "/docs", "/srv/manuals/a.b.html"},
        {"dot inside a directory name", "/docs/1.2/a.html", kAccessGranted, "/docs", "/srv/manuals/1.2/a.html"},
        {"NUL in the path", std::string("/docs/a.pl\0.html", 16), kAccessForbidden, "/docs",
         std::string("/srv/manuals/a.pl\0.html", 23)},
    };
    for (const PathRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Resolve(row.requestPath), row.decision);
        EXPECT_EQ(resolved.matchedRemotePath.view(), row.remotePath);
        EXPECT_EQ(resolved.localPath.view(), row.localPath);
        // Compared as a string, since == on two const char* would compare addresses.
        bool underDocs = std::string(row.remotePath) == "/docs";
        EXPECT_EQ(resolved.allowDirectoryListing, underDocs ? 0 : 1);
        EXPECT_EQ(resolved.scriptingMode, underDocs ? kScriptingCgi : kScriptingNone);
    }
}

TEST_F(PathResolutionTest, ThePathIsDecodedBeforeItIsMatchedAndChecked)
{
    AddMapping({"", "/srv/web/"});
    AddMapping({"/docs", "/srv/manuals"});
    // Matching, merging of slashes and the checks for dots and backslashes see the decoded text:
    // "/docs%2F/%2fa.html" becomes "/docs///a.html" and then "/docs/a.html". Decoding runs once,
    // so "%2541" ends as the text "%41" and not as "A". The literal with \xC3\xBC is split in two
    // because the "be" after it would be read as more hex digits.
    const PathRow rows[] = {
        {"encoded blank", "/a%20b.txt", kAccessGranted, "", "/srv/web/a b.txt"},
        {"plus stays a plus", "/a+b&c(d).txt", kAccessGranted, "", "/srv/web/a+b&c(d).txt"},
        {"non-ASCII letters", "/%C3%BCber.txt", kAccessGranted, "", "/srv/web/\xC3\xBC" "ber.txt"},
        {"decoded once only", "/a%2541.txt", kAccessGranted, "", "/srv/web/a%41.txt"},
        {"encoded remote path", "/%64OCS/a.html", kAccessGranted, "/docs", "/srv/manuals/a.html"},
        {"encoded slash begins an element", "/docs%2Fa.html", kAccessGranted, "/docs", "/srv/manuals/a.html"},
        {"encoded slashes merge", "/docs%2F/%2fa.html", kAccessGranted, "/docs", "/srv/manuals/a.html"},
        {"still whole elements", "/docs%61rchive/a", kAccessGranted, "", "/srv/web/docsarchive/a"},
        {"encoded dots", "/docs/%2E%2e/boot.ini", kAccessForbidden, "/docs", "/srv/manuals/../boot.ini"},
        {"encoded hidden name", "/docs/%2Ehidden", kAccessForbidden, "/docs", "/srv/manuals/.hidden"},
        {"encoded backslash", "/docs/a%5C.b", kAccessForbidden, "/docs", "/srv/manuals/a\\.b"},
    };
    for (const PathRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Resolve(row.requestPath), row.decision);
        EXPECT_EQ(resolved.matchedRemotePath.view(), row.remotePath);
        EXPECT_EQ(resolved.localPath.view(), row.localPath);
    }
    // Refused before any mapping is looked at.
    for (const char* malformed : {"/a%", "/a%2", "/a%2G.txt", "/%zz", "/a%00b", "/docs/%0"}) {
        SCOPED_TRACE(malformed);
        // An encoded zero byte counts as malformed here, whereas the raw NUL of the test above
        // gets as far as a mapping and is forbidden there.
        EXPECT_EQ(Resolve(malformed), kAccessBadRequest);
        EXPECT_EQ(resolved.localPath.view(), "");
    }
}

// The path with its links followed, or an empty string where the path cannot be resolved; the
// overload taking an error code reports failure without throwing.
std::string RealPathOf(const std::string& path)
{
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? "" : real.string();
}

TEST_F(PathResolutionTest, LinksAreFollowedOnlyWithinTheirMappingsDirectory)
{
    test::TempDir dir;
    test::MakeDirectory(dir.File("www/sub"));
    test::MakeDirectory(dir.File("private"));
    test::MakeDirectory(dir.File("www/nested"));
    test::WriteWholeFile(dir.File("www/nested/n.txt"), "nested");
    test::WriteWholeFile(dir.File("www/nested-sibling.txt"), "beside");
    test::WriteWholeFile(dir.File("www/in.txt"), "in");
    test::WriteWholeFile(dir.File("www/sub/a.txt"), "a");
    test::WriteWholeFile(dir.File("private/secret.txt"), "secret");
    test::WriteWholeFile(dir.File("outside.txt"), "outside");
    // A relative target is read from the directory that holds the link, not from the temporary
    // folder: "../private" in www leads to the private folder beside www, and "../nested/n.txt" in
    // www/sub leads to www/nested/n.txt.
    const struct {
        const char* target;
        const char* name;
    } links[] = {
        {"in.txt", "www/inside-link"},
        {"sub", "www/sub-link"},
        {"../private", "www/private-link"},
        {"/etc/passwd", "www/passwd-link"},
        {"..", "www/up-link"},
        {"../www-missing", "www/dangling"},
        {"www", "weblink"},
        {"nested", "www/nested-link"},
        {"../nested/n.txt", "www/sub/n-link"},
    };
    for (const auto& link : links) ASSERT_TRUE(test::MakeSymbolicLink(link.target, dir.File(link.name))) << link.name;
    // Made apart from the table because its absolute target depends on where the temporary folder
    // lies.
    ASSERT_TRUE(test::MakeSymbolicLink(dir.File("www/in.txt"), dir.File("www/absolute-inside")));
    AddMapping({"", dir.File("www/").c_str()});
    AddMapping({"/private", dir.File("private").c_str(), "alice"});
    AddMapping({"/linked", dir.File("weblink").c_str()});
    // A mapping inside the root's directory, and one sharing it.
    AddMapping({"/inner", dir.File("www/nested").c_str(), "alice"});
    AddMapping({"/alias", dir.File("www").c_str()});

    // A file belongs to the mapping whose directory really holds it. www/nested is the directory
    // of "/inner", which asks for alice, so reaching it through the root by folder name or by link
    // is forbidden, even for a name that does not exist there. "nested-sibling.txt" only shares
    // its first letters and is granted. A missing name elsewhere is granted as well, as the
    // decision is about access and not about existence.
    struct Row {
        const char* name;
        const char* requestPath;
        AccessDecision decision;
    } rows[] = {
        {"plain file", "/in.txt", kAccessGranted},
        {"link beside its target", "/inside-link", kAccessGranted},
        {"absolute link inside", "/absolute-inside", kAccessGranted},
        {"linked directory inside", "/sub-link/a.txt", kAccessGranted},
        {"missing name", "/nothing.txt", kAccessGranted},
        {"link to nothing", "/dangling", kAccessGranted},
        {"another mapping's file", "/private-link/secret.txt", kAccessForbidden},
        {"another mapping's directory", "/private-link", kAccessForbidden},
        {"missing name behind a link out", "/private-link/nothing.txt", kAccessForbidden},
        {"system file", "/passwd-link", kAccessForbidden},
        {"link to the parent", "/up-link/outside.txt", kAccessForbidden},
        {"mapping directory reached through a link", "/linked/in.txt", kAccessGranted},
        {"a link out below it", "/linked/private-link/secret.txt", kAccessForbidden},
        {"a nested mapping's directory by its folder's name", "/nested/n.txt", kAccessForbidden},
        {"a missing name there", "/nested/none.txt", kAccessForbidden},
        {"the nested mapping's directory itself", "/nested", kAccessForbidden},
        {"a sibling whose name it begins", "/nested-sibling.txt", kAccessGranted},
        {"a link into a nested mapping", "/nested-link/n.txt", kAccessForbidden},
        {"a link to a nested mapping's file", "/sub/n-link", kAccessForbidden},
        {"a link under a mapping sharing the directory", "/alias/inside-link", kAccessGranted},
    };
    // The same answers where the kernel refuses links at the open (plain
    // paths are then told in one walk) and where it cannot, as without openat2.
    for (bool refusing : {true, false}) {
        EnableLinkRefusingOpens(refusing);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (refusing ? "" : ", without the kernel's refusal of links"));
            EXPECT_EQ(Resolve(row.requestPath), row.decision);
            ResolvedFile opened;
            // Asking for the opened file along with the decision must not change the decision.
            EXPECT_EQ(ResolveRequestPath(row.requestPath, context, request, resolved, opened), row.decision);
        }
    }
    // Every regular file granted is opened by its check, a plain one and one
    // behind a link alike: the very file, ready to be sent.
    for (bool refusing : {true, false}) {
        EnableLinkRefusingOpens(refusing);
        for (const char* requestPath : {"/in.txt", "/inside-link", "/linked/in.txt"}) {
            SCOPED_TRACE(std::string(requestPath) + (refusing ? "" : ", without the kernel's refusal of links"));
            ResolvedFile opened;
            ASSERT_EQ(ResolveRequestPath(requestPath, context, request, resolved, opened), kAccessGranted);
            // Stops the test here if nothing was opened, because the handle is read from next.
            ASSERT_FALSE(opened.file.empty());
            // Larger than the two bytes expected, so surplus content would show in the comparison.
            char bytes[8] = {};
            std::size_t count = 0;
            ASSERT_EQ(ReadFromFile(opened.file.get(), bytes, sizeof bytes, &count), 0);
            EXPECT_EQ(std::string(bytes, count), "in");
            EXPECT_EQ(opened.size, 2u);
        }
    }
    EnableLinkRefusingOpens(true);
    Resolve("/linked/in.txt");
    // The two fields differ on purpose: the mapping's directory is kept with its links followed,
    // which is www, while the local path keeps the configured name, weblink.
    EXPECT_EQ(resolved.mappingDirectory.view(), RealPathOf(dir.File("www")));
    EXPECT_EQ(resolved.localPath.view(), dir.File("weblink/in.txt"));
}

// What a name leads to when it is opened, after its path was resolved and
// granted, counts: the file or directory opened is looked at against every
// mapping, not the path as it stood at the check.
TEST_F(PathResolutionTest, WhatIsOpenedAfterTheCheckIsLookedAtAgainstEveryMapping)
{
    test::TempDir dir;
    test::MakeDirectory(dir.File("www/r"));
    test::MakeDirectory(dir.File("www/sub"));
    test::MakeDirectory(dir.File("www/nested"));
    test::MakeDirectory(dir.File("private"));
    test::WriteWholeFile(dir.File("www/r/p"), "public");
    test::WriteWholeFile(dir.File("www/sub/a.txt"), "a");
    test::WriteWholeFile(dir.File("www/nested/n.txt"), "nested");
    test::WriteWholeFile(dir.File("private/secret.txt"), "secret");
    AddMapping({"", dir.File("www").c_str()});
    AddMapping({"/inner", dir.File("www/nested").c_str(), "alice"});
    AddMapping({"/private", dir.File("private").c_str(), "alice"});
    // Someone who may rename entries in the public folder puts one of these
    // where the plain file was.
    struct Row {
        const char* name;
        const char* link;  // the link's text; null: the file as it was
        // The same name is opened once as a file and once as a directory. The wrong kind gives
        // kOpenFailed wherever it lies; the right kind gives kOpenAdmitted or, when it lies
        // outside what the mapping may serve, kOpenRefused. "../nested" thus fails as a file and
        // is refused as a directory.
        OpenResult file;
        OpenResult directory;
    } rows[] = {
        {"the file checked", nullptr, kOpenAdmitted, kOpenFailed},
        {"a link to a file inside", "../sub/a.txt", kOpenAdmitted, kOpenFailed},
        {"a link to a directory inside", "../sub", kOpenFailed, kOpenAdmitted},
        {"a link to a nested mapping's file", "../nested/n.txt", kOpenRefused, kOpenFailed},
        {"a link to a nested mapping's directory", "../nested", kOpenFailed, kOpenRefused},
        {"a link to another mapping's file", "../../private/secret.txt", kOpenRefused, kOpenFailed},
        {"a link to a system file", "/etc/passwd", kOpenRefused, kOpenFailed},
        {"a link to nothing", "../none", kOpenFailed, kOpenFailed},
    };
    for (bool refusing : {true, false}) {
        EnableLinkRefusingOpens(refusing);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (refusing ? "" : ", without the kernel's refusal of links"));
            // The row before may have left a link under this name, and writing through it could
            // overwrite the link's target instead of making a plain file.
            std::remove(dir.File("www/r/p").c_str());
            test::WriteWholeFile(dir.File("www/r/p"), "public");
            // The grant has to be obtained while the name is still a plain file; the swap below
            // comes between this check and the opens.
            ASSERT_EQ(Resolve("/r/p"), kAccessGranted);
            if (row.link != nullptr) {
                // A link cannot be created over an existing name, so it is made beside the file
                // and renamed over it. Both names lie in www/r, so the relative target means the
                // same before and after the rename.
                ASSERT_TRUE(test::MakeSymbolicLink(row.link, dir.File("www/r/p-next")));
                ASSERT_EQ(std::rename(dir.File("www/r/p-next").c_str(), dir.File("www/r/p").c_str()), 0);
            }
            ResolvedFile opened;
            EXPECT_EQ(OpenResolvedFile(resolved, resolved.localPath.c_str(), opened), row.file);
            // The handle is filled exactly when the open is admitted; a refused file is not left
            // open in the caller's hands.
            EXPECT_EQ(opened.file.empty(), row.file != kOpenAdmitted);
            OwnedDirectory directory;
            EXPECT_EQ(OpenResolvedDirectory(resolved, resolved.localPath.c_str(), directory), row.directory);
            EXPECT_EQ(directory.empty(), row.directory != kOpenAdmitted);
        }
    }
    EnableLinkRefusingOpens(true);
    // A default document found below a granted directory is looked at too,
    // also where its path is plain.
    ASSERT_EQ(Resolve("/"), kAccessGranted);
    ResolvedFile opened;
    // The path opened need not be the one resolved: the grant was for the root's directory, yet
    // the file lies in the directory of "/inner" and is refused.
    EXPECT_EQ(OpenResolvedFile(resolved, dir.File("www/nested/n.txt").c_str(), opened), kOpenRefused);
    EXPECT_EQ(OpenResolvedFile(resolved, dir.File("www/sub/a.txt").c_str(), opened), kOpenAdmitted);
}

TEST_F(PathResolutionTest, TrailingSlashesOfRemotePathsAndLocalDirectoriesMakeNoDifference)
{
    // The four spellings must give the same matched remote path and the same local path, without a
    // doubled slash where the two parts meet.
    struct Row {
        const char* name;
        MappingFields mapping;
    } rows[] = {
        {"plain", {"/docs", "/srv/manuals"}},
        {"remote path with a slash", {"/docs/", "/srv/manuals"}},
        {"local directory with a slash", {"/docs", "/srv/manuals/"}},
        {"both", {"/docs/", "/srv/manuals/"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Leaves the row's mapping as the sole one, so no earlier spelling can answer for it.
        Mappings().clear();
        AddMapping(row.mapping);
        EXPECT_EQ(Resolve("/docs/a.html"), kAccessGranted);
        EXPECT_EQ(resolved.matchedRemotePath.view(), "/docs");
        EXPECT_EQ(resolved.localPath.view(), "/srv/manuals/a.html");
        EXPECT_EQ(Resolve("/docs"), kAccessGranted);
        EXPECT_EQ(resolved.localPath.view(), "/srv/manuals");
        // Dropping the slash of "/docs/" must not turn it into a bare text prefix; with no root
        // mapping there is nothing else to match.
        EXPECT_EQ(Resolve("/docsarchive"), kAccessNoMapping);
    }
    Mappings().clear();
    // Both sides shrink to nothing, so "/etc/motd" stays as it is and does not become
    // "//etc/motd".
    AddMapping({"/", "/"});
    EXPECT_EQ(Resolve("/etc/motd"), kAccessGranted);
    EXPECT_EQ(resolved.matchedRemotePath.view(), "");
    EXPECT_EQ(resolved.localPath.view(), "/etc/motd");
}

TEST_F(PathResolutionTest, WithoutARootMappingUnmatchedPathsHaveNoMapping)
{
    AddMapping({"/docs", "/srv/manuals", "Anyone", kLocationAnywhere, 1, kScriptingCgi});
    for (const char* path : {"/nothing/here", "/docsarchive/a.html", "", "docs"}) {
        SCOPED_TRACE(path);
        request = RequestInfo{};
        resolved = ResolvedPath{};
        // Resolve is bypassed because it would clear the result. The marker texts prove that an
        // unmatched path leaves both strings alone, and the two settings below keep their initial
        // values although the mapping has others.
        resolved.matchedRemotePath.Assign("untouched");
        resolved.localPath.Assign("untouched");
        EXPECT_EQ(ResolveRequestPath(path, context, request, resolved), kAccessNoMapping);
        EXPECT_EQ(resolved.matchedRemotePath.view(), "untouched");
        EXPECT_EQ(resolved.localPath.view(), "untouched");
        EXPECT_EQ(resolved.allowDirectoryListing, 0);
        EXPECT_EQ(resolved.scriptingMode, kScriptingNone);
    }
}

TEST_F(PathResolutionTest, ALocalDirectoryWithADotElementRefusesEverything)
{
    // The dot rule covers the configured directory as well as the requested part, so even "/" is
    // refused.
    AddMapping({"", "/srv/.web"});
    EXPECT_EQ(Resolve("/index.html"), kAccessForbidden);
    EXPECT_EQ(Resolve("/"), kAccessForbidden);
}

TEST_F(PathResolutionTest, APathThatDoesNotBeginAnElementNeverReachesASiblingDirectory)
{
    AddMapping({"", "/srv/web"});
    AddMapping({"/docs", "/srv/manuals/"});
    // The root's empty remote path matches the start of any text, so appending "2/secret.txt" to
    // "/srv/web" would name "/srv/web2/secret.txt", in a sibling directory. A remainder that does
    // not begin with a slash is therefore forbidden, and the local path stays at the mapping's
    // directory. An empty remainder is the directory itself.
    const PathRow rows[] = {
        {"relative path", "2/secret.txt", kAccessForbidden, "", "/srv/web"},
        {"absolute URI", "http://host/index.html", kAccessForbidden, "", "/srv/web"},
        {"relative name", "index.html", kAccessForbidden, "", "/srv/web"},
        {"empty path is the directory", "", kAccessGranted, "", "/srv/web"},
        {"the remote path itself", "/docs", kAccessGranted, "/docs", "/srv/manuals"},
    };
    for (const PathRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Resolve(row.requestPath), row.decision);
        EXPECT_EQ(resolved.matchedRemotePath.view(), row.remotePath);
        EXPECT_EQ(resolved.localPath.view(), row.localPath);
    }
}

TEST_F(PathResolutionTest, LocalPathsThatDoNotFitAreForbidden)
{
    AddMapping({"/docs", "/srv"});
    // "/srv" and the rest: 259 characters fit the local path, 260 do not.
    std::string fits = "/docs/" + std::string(254, 'a');
    EXPECT_EQ(Resolve(fits), kAccessGranted);
    EXPECT_EQ(resolved.localPath.view(), "/srv/" + std::string(254, 'a'));
    // The path that does not fit is not cut short: the local path holds just the mapping's
    // directory.
    EXPECT_EQ(Resolve(fits + "a"), kAccessForbidden);
    EXPECT_EQ(resolved.localPath.view(), "/srv");
    EXPECT_EQ(Resolve("/docs/" + std::string(5000, 'a')), kAccessForbidden);
    // Slashes are merged before the length is measured, so 5000 of them still fit.
    EXPECT_EQ(Resolve("/docs" + std::string(5000, '/') + "a"), kAccessGranted);
    EXPECT_EQ(resolved.localPath.view(), "/srv/a");
}

TEST_F(PathResolutionTest, ProtectedMappingsChallengeBeforeThePathIsChecked)
{
    UserAccount alice;
    alice.name.Assign("alice");
    alice.password.Assign("wonder");
    Users().push_back(alice);
    AddMapping({"", "/srv/web", "alice"});
    // Spelled with a capital on purpose: the account is "alice", and the row with the right
    // password expects the two to match.
    AddMapping({"/private", "/srv/private", "Alice"});
    AddMapping({"/open", "/srv/open"});
    std::string good = "Basic " + EncodeBase64("alice:wonder");
    std::string bad = "Basic " + EncodeBase64("alice:wander");
    // Without valid credentials the answer is a challenge even for a path that would be refused,
    // and the local path is still the bare directory, so the path check comes after the login. The
    // user name is recorded even when the password is wrong, but stays empty on an open mapping,
    // where the header is not used.
    struct Row {
        const char* name;
        const char* path;
        std::string authorization;
        AccessDecision decision;
        const char* remotePath;
        const char* localPath;
        const char* userName;
    } rows[] = {
        {"no credentials", "/private/x", "", kAccessAuthenticationRequired, "/private", "/srv/private", ""},
        {"no credentials, doubled slash", "//private/x", "", kAccessAuthenticationRequired, "/private",
         "/srv/private", ""},
        {"no credentials, refused path", "/private/../x", "", kAccessAuthenticationRequired, "/private",
         "/srv/private", ""},
        {"wrong password", "/private/x", bad, kAccessAuthenticationRequired, "/private", "/srv/private", "alice"},
        {"right password", "//private/x", good, kAccessGranted, "/private", "/srv/private/x", "alice"},
        {"right password, refused path", "/private/../x", good, kAccessForbidden, "/private",
         "/srv/private/../x", "alice"},
        {"root mapping's realm is empty", "/x", "", kAccessAuthenticationRequired, "", "/srv/web", ""},
        {"open mapping ignores credentials", "/open/x", bad, kAccessGranted, "/open", "/srv/open/x", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Resolve(row.path, row.authorization), row.decision);
        EXPECT_EQ(resolved.matchedRemotePath.view(), row.remotePath);
        EXPECT_EQ(resolved.localPath.view(), row.localPath);
        EXPECT_EQ(request.userName.view(), row.userName);
    }
}

Ipv4SocketAddress Address(const char* dotted)
{
    return test::MakeIpv4Address(dotted);
}

TEST(ClientLocation, SubnetClassesCompareLeadingOctets)
{
    struct Row {
        LocationClass locationClass;
        const char* client;
        const char* server;
        bool admitted;
    } rows[] = {
        {kLocationAnywhere, "8.8.8.8", "10.1.2.3", true},
        {kLocationClassA, "10.200.1.1", "10.1.2.3", true},
        {kLocationClassA, "11.1.2.3", "10.1.2.3", false},
        {kLocationClassB, "10.1.99.1", "10.1.2.3", true},
        {kLocationClassB, "10.2.2.3", "10.1.2.3", false},
        {kLocationClassC, "192.168.7.200", "192.168.7.1", true},
        {kLocationClassC, "192.168.8.1", "192.168.7.1", false},
        {kLocationClassD, "192.168.7.1", "192.168.7.1", true},
        {kLocationClassD, "192.168.7.2", "192.168.7.1", false},
        {static_cast<LocationClass>(9), "192.168.7.1", "192.168.7.1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.locationClass) + " " + row.client + " " + row.server);
        EXPECT_EQ(IsClientInLocation(row.locationClass, Address(row.client), Address(row.server)), row.admitted);
    }
    // An address that was never filled in must not pass by comparing equal to a server address of
    // zeros.
    Ipv4SocketAddress unset{};
    EXPECT_FALSE(IsClientInLocation(kLocationClassA, unset, Address("0.0.0.0")));
}

// A real loopback connection: a listener on 127.0.0.1, a client bound to the
// given address.
class LoopbackConnection {
public:
    // An empty string from the helper means success, otherwise it is the reason. EXPECT is used
    // because GoogleTest's ASSERT macros work only in functions returning void, not in
    // constructors.
    explicit LoopbackConnection(const char* clientAddress)
    {
        EXPECT_EQ(test::ConnectOverLoopback(clientAddress, &ends_), "");
        EXPECT_GE(ends_.server, 0);
    }
    ~LoopbackConnection()
    {
        test::CloseDescriptor(ends_.server);
        test::CloseDescriptor(ends_.client);
        test::CloseDescriptor(ends_.listener);
    }
    // Lends the server's end to the context without giving it away: the descriptor is closed by
    // this object, which must outlive every use of the context. The server's own address is not
    // passed, since it is found from the socket.
    void Fill(ConnectionContext& context) const
    {
        context.socket = ends_.server;
        context.clientAddress = ends_.peer;
    }

private:
    test::LoopbackConnectionEnds ends_;
};

TEST_F(PathResolutionTest, LocationClassesAreCheckedOnTheRealConnection)
{
    UserAccount alice;
    alice.name.Assign("alice");
    alice.password.Assign("wonder");
    Users().push_back(alice);
    std::string good = "Basic " + EncodeBase64("alice:wonder");
    LoopbackConnection same("127.0.0.1");
    LoopbackConnection neighbour("127.0.0.2");
    struct Row {
        const char* name;
        // A pointer, since a copy would close the same descriptors a second time.
        const LoopbackConnection* connection;
        LocationClass locationClass;
        const char* authorizedUser;
        std::string authorization;
        AccessDecision decision;
    } rows[] = {
        {"anywhere", &neighbour, kLocationAnywhere, "Anyone", "", kAccessGranted},
        {"same address, class D", &same, kLocationClassD, "Anyone", "", kAccessGranted},
        {"neighbour, class C", &neighbour, kLocationClassC, "Anyone", "", kAccessGranted},
        {"neighbour, class D", &neighbour, kLocationClassD, "Anyone", "", kAccessForbidden},
        {"outside client with credentials", &neighbour, kLocationClassD, "alice", good, kAccessForbidden},
        {"outside client without credentials", &neighbour, kLocationClassD, "alice", "", kAccessForbidden},
        {"inside client without credentials", &same, kLocationClassD, "alice", "", kAccessAuthenticationRequired},
        {"inside client with credentials", &same, kLocationClassA, "alice", good, kAccessGranted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Mappings().clear();
        MappingFields fields{"/lan", "/srv/lan", row.authorizedUser, row.locationClass, 1, kScriptingCgi};
        AddMapping(fields);
        row.connection->Fill(context);
        EXPECT_EQ(Resolve("/lan/a.html", row.authorization), row.decision);
        EXPECT_EQ(resolved.matchedRemotePath.view(), "/lan");
        // The mapping's settings are reported for refused rows too.
        EXPECT_EQ(resolved.allowDirectoryListing, 1);
        EXPECT_EQ(resolved.scriptingMode, kScriptingCgi);
    }

    // A client from another network on the same connection.
    Mappings().clear();
    AddMapping({"/lan", "/srv/lan", "Anyone", kLocationClassA});
    same.Fill(context);
    context.clientAddress = Address("10.0.0.1");
    EXPECT_EQ(Resolve("/lan/a.html"), kAccessForbidden);
}

TEST_F(PathResolutionTest, ASubnetClassIsRefusedWhenTheServerAddressIsUnknown)
{
    AddMapping({"/lan", "/srv/lan", "Anyone", kLocationClassA});
    // The client address would satisfy class A against a loopback server, so the refusal comes
    // from having no server address to compare with.
    context.socket = kInvalidSocket;
    context.clientAddress = Address("127.0.0.1");
    EXPECT_EQ(Resolve("/lan/a.html"), kAccessForbidden);

    int pair[2];
    ASSERT_TRUE(test::MakeSocketPair(&pair[0], &pair[1]));
    // An open socket, but not an IPv4 connection, so it has no address for the comparison either.
    context.socket = pair[0];
    EXPECT_EQ(Resolve("/lan/a.html"), kAccessForbidden);
    test::CloseDescriptor(pair[0]);
    test::CloseDescriptor(pair[1]);
}

}  // namespace
}  // namespace kelvo
