/*
 * Checks how server settings, MIME types, directory mappings, users and groups are loaded from a
 * registry export kept as a text file. HiveParts builds a complete export in sections; a test
 * writes it, whole or with one section broken, into a temporary directory, runs the loads and
 * compares the records and the diagnostic file with what it expects. The records and both file
 * paths are global state, so the fixture points the paths at its own directory before a test and
 * frees the loaded tables after it. The last test uses no hive and fills the MIME table directly.
 */
#include "server/config/server_config.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "server/diagnostics/diagnostics.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::RemoveEmptyDirectory;
using test::WriteWholeFile;

// The bracket stays open on purpose: Key appends a sub-key path and the closing "]", and the
// broken-hive test joins this text to causes that start inside the brackets, such as "\HTTPD]".
const std::string kRoot = "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server";

// An empty path names the root key itself and must not add a backslash: Key("") ends in "Kelvo
// Server]", Key("MIME") in "Kelvo Server\MIME]".
std::string Key(const std::string& path)
{
    return kRoot + (path.empty() ? "" : "\\" + path) + "]\r\n";
}

// Name and text are inserted without escaping, so neither may hold a quote or a backslash.
std::string Value(const std::string& name, const std::string& text)
{
    return "\"" + name + "\"=\"" + text + "\"\r\n";
}

// Each section is a member of its own, so a test can replace or cut one and leave the others
// valid. Text joins them when it is called, so changes have to come before that call.
struct HiveParts {
    // These values exercise the conversions: "4x" has to give 4 threads, the error path lacks the
    // final slash that the loaded record has, and the empty temporary directory has to become "/".
    std::string httpd = Key("HTTPD") + Value("Port Number", "8080") + Value("Number of Threads", "4x") +
                        Value("Error Message Path", "/srv/error") + Value("Temp Directory", "") + "\r\n";
    // "1 " and "01" fit the two characters a flag may have but are not exactly "1", so the first
    // test expects both to load as 0.
    std::string logs = Key("Logs") + Value("Log Path", "/var/log/kelvo/") + "\r\n" + Key("Logs\\HTTPD Common") +
                       Value("Enabled", "1") + Value("Convert IP", "1 ") + "\r\n" + Key("Logs\\HTTPD Count") +
                       Value("Enabled", "1") + Value("Count Files", "01") + Value("Count Connects", "0") +
                       Value("Count KBytes", "1") + "\r\n" + Key("Logs\\HTTPD Reference") + Value("Enabled", "1") +
                       "\r\n";
    // The declared number has to agree with the sub-keys that follow. A test that adds a third
    // type must also change the 2 to 3.
    std::string mime = Key("MIME") + Value("Number of Types", "2") + "\r\n" + Key("MIME\\HTML") +
                       Value("MIME Description", "text/html") + "\r\n" + Key("MIME\\TXT") +
                       Value("MIME Description", "text/plain") + "\r\n";
    // The four entries cover the normalising of mappings: "/" is stored as an empty path of length
    // 0, "/bb/" loses its last slash, "Perl" gives no scripting mode, "-" counts as anywhere, and
    // the subnet names are recognised in either letter case.
    std::string mappings = Key("Directory Mappings") + Value("Number of Directories", "4") + "\r\n" +
                           Mapping("/", "/srv/www", "1", "cgi", "Anyone", "class c subnet") +
                           Mapping("/a", "/srv/a", "0", "Perl", "bob", "-") +
                           Mapping("/bb/", "/srv/bb", "1", "WinCGI", "staff", "Anywhere") +
                           Mapping("/c", "/srv/c", "0", "ISAPI", "Anyone", "Class A Subnet");
    std::string users = Key("Users") + Value("Number of Users", "2") + "\r\n" + Key("Users\\alice") +
                        Value("Password", "secret") + "\r\n" + Key("Users\\bob") + Value("Password", "pw") + "\r\n";
    // bob is written before alice, yet the first test expects alice as the first member, so it
    // would notice members being taken in file order.
    std::string groups = Key("Groups") + Value("Number of Groups", "1") + "\r\n" + Key("Groups\\staff") +
                         Value("Number of Members", "2") + "\r\n" + Key("Groups\\staff\\Members") + "\r\n" +
                         Key("Groups\\staff\\Members\\bob") + "\r\n" + Key("Groups\\staff\\Members\\alice") + "\r\n";

    // The remote path becomes the last part of the key name. Its forward slashes are ordinary
    // characters there, since only the backslash separates keys.
    static std::string Mapping(const std::string& remote, const std::string& local, const std::string& listing,
                               const std::string& scripting, const std::string& user, const std::string& location)
    {
        return Key("Directory Mappings\\" + remote) + Value("Local Directory", local) +
               Value("Allow Directory Listings", listing) + Value("Scripting", scripting) +
               Value("Authorized User", user) + Value("Authorized Location", location) + "\r\n";
    }

    std::string Text() const
    {
        return "REGEDIT4\r\n\r\n" + Key("") + "\r\n" + httpd + logs + mime + mappings + users + groups;
    }
};

class ConfigTest : public ::testing::Test {
protected:
    // No hive is written here. A test that calls neither WriteHive nor anything else that creates
    // the file runs against a path where nothing exists.
    void SetUp() override
    {
        SetDiagnosticFilePath(dir.File("ERROR.TXT").c_str());
        SetRegistryHivePath(dir.File("hklm.reg").c_str());
    }
    // The broken-hive test also calls this between its rows, and the framework calls it once more
    // at the end, so the three functions have to accept tables that are already empty.
    void TearDown() override
    {
        FreeMimeTypes();
        FreeDirectoryMappings();
        FreeUsersAndGroups();
    }
    void WriteHive(const std::string& text) { WriteWholeFile(dir.File("hklm.reg"), text); }
    std::string Diagnostics() { return ReadWholeFile(dir.File("ERROR.TXT")); }
    // Every load runs even when an earlier one failed, and any non-zero result counts as one
    // failure. The sum is therefore 0 to 4, and the diagnostic file holds the reports of all the
    // loads.
    int LoadAll()
    {
        int failures = 0;
        failures += LoadServerSettings() != 0;
        failures += LoadMimeTypes() != 0;
        failures += LoadDirectoryMappings() != 0;
        failures += LoadUsersAndGroups() != 0;
        return failures;
    }

    TempDir dir;
};

TEST_F(ConfigTest, CompleteConfigurationLoadsIntoTheRecords)
{
    HiveParts parts;
    WriteHive(parts.Text());
    // The checks below index into the tables, so the test stops here if a load failed and prints
    // the diagnostics as the reason.
    ASSERT_EQ(LoadAll(), 0) << Diagnostics();
    EXPECT_EQ(Diagnostics(), "");

    const ServerSettings& s = Settings();
    EXPECT_EQ(s.portNumber, 8080);
    EXPECT_EQ(s.threadCount, 4);  // "4x"
    EXPECT_EQ(s.errorMessagePath.view(), "/srv/error/");
    EXPECT_EQ(s.tempDirectory.view(), "/");  // empty: the root
    EXPECT_EQ(s.logPath.view(), "/var/log/kelvo/");
    EXPECT_EQ(s.commonLogEnabled, 1);
    EXPECT_EQ(s.commonLogConvertIp, 0);   // "1 "
    EXPECT_EQ(s.countLogCountFiles, 0);   // "01"
    EXPECT_EQ(s.countLogCountConnects, 0);
    EXPECT_EQ(s.countLogCountKBytes, 1);
    EXPECT_EQ(s.referenceLogEnabled, 1);
    EXPECT_FALSE(s.hostName.empty());

    ASSERT_EQ(MimeTypes().size(), 2u);
    EXPECT_STREQ(ContentTypeForFile("/srv/www/index.HTML"), "text/html");

    // /a (2), /bb (3), /c (2) and / (0) are ordered /bb, /a, /c, /.
    const std::vector<DirectoryMapping>& m = Mappings();
    ASSERT_EQ(m.size(), 4u);
    struct Expected {
        const char* remote;
        int length;
        ScriptingMode scripting;
        LocationClass location;
        int listing;
    } expected[] = {{"/bb", 3, kScriptingWinCgi, kLocationAnywhere, 1},
                    {"/a", 2, kScriptingNone, kLocationAnywhere, 0},
                    {"/c", 2, kScriptingIsapi, kLocationClassA, 0},
                    {"", 0, kScriptingCgi, kLocationClassC, 1}};
    // The size was asserted to be 4 above, so the index stays inside both the table and the
    // expected rows.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].remote);
        EXPECT_EQ(m[i].remotePath.view(), expected[i].remote);
        EXPECT_EQ(m[i].remotePathLength, expected[i].length);
        EXPECT_EQ(m[i].scriptingMode, expected[i].scripting);
        EXPECT_EQ(m[i].locationClass, expected[i].location);
        EXPECT_EQ(m[i].allowDirectoryListing, expected[i].listing);
    }
    EXPECT_EQ(m[3].localDirectory.view(), "/srv/www");

    ASSERT_EQ(Users().size(), 2u);
    EXPECT_EQ(Users()[0].name.view(), "alice");
    EXPECT_EQ(Users()[0].password.view(), "secret");
    ASSERT_EQ(Groups().size(), 1u);
    EXPECT_EQ(Groups()[0].memberCount, 2);
    ASSERT_EQ(Groups()[0].members.size(), 2u);
    EXPECT_EQ(Groups()[0].members[0].view(), "alice");  // enumeration order of Members
    EXPECT_EQ(Credentials().newest, 9);
    // "/" is the last of the 64 characters of the standard Base64 alphabet, hence 63. The cast
    // keeps the index from being negative where char is signed.
    EXPECT_EQ(Base64DecodingTable()[static_cast<unsigned char>('/')], 63);
}

// The hive is never written, so each load fails on the first key it opens and adds two lines: its
// own critical error and the shared cause. The settings load reports HTTPD alone and does not go
// on to the log keys.
TEST_F(ConfigTest, MissingTreeReportsEveryLoadInTurnWithTheHivesPath)
{
    EXPECT_EQ(LoadAll(), 4);
    const std::string cause = "Error: no configuration at " + dir.File("hklm.reg") + "\r\n";
    EXPECT_EQ(Diagnostics(),
              "Critical Error: Couldn't open HTTPD registry key\r\n" + cause +
              "Critical Error: Couldn't open MIME registry key\r\n" + cause +
              "Critical Error: Couldn't open Directory Map registry key\r\n" + cause +
              "Critical Error: Couldn't open Users registry key\r\n" + cause);
    EXPECT_TRUE(CriticalErrorRaised());
}

// Each row breaks a fresh set of parts, runs the one load concerned, and checks the result -1, the
// exact two report lines and the number of entries left in the table. Entries read before the
// failure stay: with Scripting gone from "/a", the mapping for "/" is kept, so one remains.
TEST_F(ConfigTest, BrokenHivesGiveTheirMessageAndCauseAndKeepWhatLoaded)
{
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*breakIt)(HiveParts&);
        int (*load)();
        const char* message;
        std::size_t entriesKept;
        std::size_t (*count)();
        // After the hive's path and ": [HKEY_LOCAL_MACHINE\Software\Dravent\Kelvo Server".
        const char* cause;
    };
    auto noCount = []() -> std::size_t { return 0; };
    auto mimeCount = []() -> std::size_t { return MimeTypes().size(); };
    auto mappingCount = []() -> std::size_t { return Mappings().size(); };
    auto groupCount = []() -> std::size_t { return Groups().size(); };
    // The length rows go one character past a limit where the limit is 4, 14 or 126: "12345" has
    // 5, the run of Z has 15 and the description has 127. The first row has no port either, yet
    // the thread count is what gets reported, which fixes the order in which the two are checked.
    const Row rows[] = {
        {"threads too long", [](HiveParts& p) { p.httpd = Key("HTTPD") + Value("Number of Threads", "12345"); },
         LoadServerSettings, "Couldn't get number of threads from registry", 0, noCount,
         "\\HTTPD] \"Number of Threads\" is longer than 4 characters"},
        {"port missing", [](HiveParts& p) { p.httpd = Key("HTTPD") + Value("Number of Threads", "4"); },
         LoadServerSettings, "Couldn't get port number from registry", 0, noCount,
         "\\HTTPD] \"Port Number\" is missing"},
        {"flag too long",
         [](HiveParts& p) {
             // The searched text is 18 characters long: 13 for the quoted name, 1 for the equals
             // sign and 4 for the quoted "01". The replacement has four digits where two are
             // allowed.
             std::size_t at = p.logs.find("\"Count Files\"=\"01\"");
             p.logs.replace(at, 18, "\"Count Files\"=\"0001\"");
         },
         LoadServerSettings, "Couldn't get Count Log Count Files flag from registry", 0, noCount,
         "\\Logs\\HTTPD Count] \"Count Files\" is longer than 2 characters"},
        {"no reference key",
         [](HiveParts& p) { p.logs = p.logs.substr(0, p.logs.find(Key("Logs\\HTTPD Reference"))); },
         LoadServerSettings, "Couldn't open Reference Log registry key", 0, noCount,
         "\\Logs\\HTTPD Reference] is missing"},
        {"count above sub-keys",
         [](HiveParts& p) { p.mime.replace(p.mime.find("\"2\""), 3, "\"3\""); }, LoadMimeTypes,
         "Couldn't get enumed MIME type from registry", 2, mimeCount,
         "\\MIME] has 2 sub-keys, but \"Number of Types\" says 3"},
        {"description too long",
         [](HiveParts& p) { p.mime += Key("MIME\\ZZZ") + Value("MIME Description", std::string(127, 'x')); p.mime.replace(p.mime.find("\"2\""), 3, "\"3\""); },
         LoadMimeTypes, "Couldn't get MIME Description from registry", 2, mimeCount,
         "\\MIME\\ZZZ] \"MIME Description\" is longer than 126 characters"},
        {"extension of 15 characters",
         [](HiveParts& p) { p.mime += Key("MIME\\ZZZZZZZZZZZZZZZ") + Value("MIME Description", "x"); p.mime.replace(p.mime.find("\"2\""), 3, "\"3\""); },
         LoadMimeTypes, "Couldn't get enumed MIME type from registry", 2, mimeCount,
         "\\MIME] sub-key 3 has a name longer than 14 characters"},
        {"mapping without Scripting",
         [](HiveParts& p) {
             // "Perl" occurs only in the mapping for "/a", so the search hits that entry. The 20
             // characters erased are the whole line with its CR LF.
             std::size_t at = p.mappings.find("\"Scripting\"=\"Perl\"\r\n");
             p.mappings.erase(at, 20);
         },
         LoadDirectoryMappings, "Couldn't get Scripting from registry", 1, mappingCount,
         "\\Directory Mappings\\/a] \"Scripting\" is missing"},
        {"mappings key missing", [](HiveParts& p) { p.mappings.clear(); }, LoadDirectoryMappings,
         "Couldn't open Directory Map registry key", 0, mappingCount,
         "\\Directory Mappings] is missing"},
        {"group without Members",
         [](HiveParts& p) { p.groups = p.groups.substr(0, p.groups.find(Key("Groups\\staff\\Members"))); },
         LoadUsersAndGroups, "Couldn't open Members registry key for enumed Group", 1, groupCount,
         "\\Groups\\staff\\Members] is missing"},
        {"more members than present",
         [](HiveParts& p) { p.groups.replace(p.groups.find("\"Number of Members\"=\"2\""), 23, "\"Number of Members\"=\"3\""); },
         LoadUsersAndGroups, "Couldn't get enumed Group Member from registry", 1, groupCount,
         "\\Groups\\staff\\Members] has 2 sub-keys, but \"Number of Members\" says 3"},
        {"password missing",
         [](HiveParts& p) { p.users.erase(p.users.find(Value("Password", "pw")), Value("Password", "pw").size()); },
         LoadUsersAndGroups, "Couldn't get Password from registry", 0, groupCount,
         "\\Users\\bob] \"Password\" is missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HiveParts parts;
        row.breakIt(parts);
        WriteHive(parts.Text());
        // Emptying the file leaves only this row's report for the exact comparison below.
        WriteWholeFile(dir.File("ERROR.TXT"), "");
        EXPECT_EQ(row.load(), -1);
        EXPECT_EQ(Diagnostics(), std::string("Critical Error: ") + row.message + "\r\nError: " +
                                     dir.File("hklm.reg") + ": " + kRoot + row.cause + "\r\n");
        EXPECT_EQ(row.count(), row.entriesKept);
        // Frees what this row loaded; otherwise its entries could be counted in the next row.
        TearDown();
    }
}

// The number 4 is stored as four bytes, which just fits the four characters allowed for the thread
// count. The load therefore succeeds, and the difference shows only in the value.
TEST_F(ConfigTest, ValueOfAnotherTypeIsReadAsItsBytes)
{
    HiveParts parts;
    parts.httpd = Key("HTTPD") + "\"Number of Threads\"=dword:00000004\r\n" + Value("Port Number", "80") +
                  Value("Error Message Path", "/e/") + Value("Temp Directory", "/t/") + "\r\n";
    WriteHive(parts.Text());
    ASSERT_EQ(LoadServerSettings(), 0) << Diagnostics();
    // Four bytes 04 00 00 00 read as text hold no digit.
    EXPECT_EQ(Settings().threadCount, 0);
}

TEST_F(ConfigTest, HiveThatCannotBeReadFailsEveryLoadWithWhereAndWhyAsItsCause)
{
    const std::string hive = dir.File("hklm.reg");
    const std::string broken = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\r\n\"x\"=\"y\r\n";
    // The order of the rows matters: the first leaves a file at the hive's path, which the second
    // removes before it makes a directory there.
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string reason;
    } rows[] = {
        {"unparsable", [&] { WriteHive(broken); }, hive + ":3: malformed key line"},
        {"a directory", [&] {
             std::remove(hive.c_str());
             test::MakeDirectory(hive);
         }, "cannot read " + hive + ": Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(dir.File("ERROR.TXT").c_str());
        row.make();
        EXPECT_EQ(LoadAll(), 4);
        const std::string cause = "Error: " + row.reason + "\r\n";
        EXPECT_EQ(Diagnostics(), "Critical Error: Couldn't open HTTPD registry key\r\n" + cause +
                                 "Critical Error: Couldn't open MIME registry key\r\n" + cause +
                                 "Critical Error: Couldn't open Directory Map registry key\r\n" + cause +
                                 "Critical Error: Couldn't open Users registry key\r\n" + cause);
    }
    // The hive that could not be parsed was never written.
    RemoveEmptyDirectory(hive);
    // The same broken text is written again, now that the directory is gone, so that the
    // comparison after the loads shows whether they changed the file.
    WriteHive(broken);
    LoadAll();
    EXPECT_EQ(ReadWholeFile(hive), broken);
}

TEST(ContentTypeForFile, ExtensionIsTextAfterTheLastDot)
{
    // The table is filled by hand to match odd extensions. In "/my.site/README" the last dot is in
    // the directory name, so the text after it is "site/README"; "/web/a." has an empty extension,
    // and "/web/README" has no dot and finds nothing.
    MimeTypes() = {MimeTypeEntry{"HTML", "text/html"}, MimeTypeEntry{"site/README", "odd"},
                   MimeTypeEntry{"", "empty"}};
    struct Row {
        const char* path;
        const char* expected;
    } rows[] = {{"/web/index.HTML", "text/html"}, {"/web/README", nullptr}, {"/my.site/README", "odd"},
                {"/web/a.", "empty"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const char* found = ContentTypeForFile(row.path);
        if (row.expected == nullptr)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_STREQ(found, row.expected);
    }
    // This test has no fixture to clean up after it, so it frees the global table itself.
    FreeMimeTypes();
}

}  // namespace
}  // namespace kelvo
