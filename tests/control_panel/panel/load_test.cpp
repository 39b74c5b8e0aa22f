/*
 * Checks how Form1 reads the server's registry tree into its controls and its working copy, and
 * what that reading writes back. The tests compare up to three views of the same data: the
 * controls, Copy(), and the text read back from the hive. Any Import has to come before Load,
 * because Load is the step that reads the hive. Open() keeps its form in the fixture and expects
 * Load to return 0, so a second form, a form per table row or a failing load uses a local Form1
 * instead. The last test stands apart and exercises ConvertCString on plain strings.
 */
#include <gtest/gtest.h>

#include "tests/control_panel/panel/panel_fixture.h"

namespace kelvo::panel::test {
namespace {

using LoadTest = PanelTest;

// The defaults of the system built for: the directories differ.
const std::string kFreshHive =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server]\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n"
    "\"Number of Directories\"=\"0\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups]\r\n"
    "\"Number of Groups\"=\"0\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
    "\"Port Number\"=\"80\"\r\n"
    "\"Number of Threads\"=\"4\"\r\n"
    "\"Error Message Path\"=" + QuoteRegText(schema::kDefaultErrorMessagePath) + "\r\n"
    "\"Temp Directory\"=" + QuoteRegText(schema::kDefaultTempDirectory) + "\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs]\r\n"
    "\"Log Path\"=" + QuoteRegText(schema::kDefaultLogPath) + "\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Common]\r\n"
    "\"Enabled\"=\"1\"\r\n"
    "\"Convert IP\"=\"1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Count]\r\n"
    "\"Enabled\"=\"1\"\r\n"
    "\"Count Files\"=\"1\"\r\n"
    "\"Count Connects\"=\"0\"\r\n"
    "\"Count KBytes\"=\"1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Reference]\r\n"
    "\"Enabled\"=\"1\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n"
    "\"Number of Types\"=\"12\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\AU]\r\n"
    "\"MIME Description\"=\"audio/basic\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\GIF]\r\n"
    "\"MIME Description\"=\"image/gif\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\HTM]\r\n"
    "\"MIME Description\"=\"text/html\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\HTML]\r\n"
    "\"MIME Description\"=\"text/html\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\JPEG]\r\n"
    "\"MIME Description\"=\"image/jpeg\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\JPG]\r\n"
    "\"MIME Description\"=\"image/jpeg\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\MOV]\r\n"
    "\"MIME Description\"=\"video/quicktime\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\MPEG]\r\n"
    "\"MIME Description\"=\"video/mpeg\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\MPG]\r\n"
    "\"MIME Description\"=\"video/mpeg\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\QT]\r\n"
    "\"MIME Description\"=\"video/quicktime\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\TXT]\r\n"
    "\"MIME Description\"=\"text/plain\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\WAV]\r\n"
    "\"MIME Description\"=\"audio/x-wave\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users]\r\n"
    "\"Number of Users\"=\"0\"\r\n\r\n";

// Load creates the missing keys with their defaults and shows those same values, so the stored
// bytes, the controls and the working copy must agree. A new default for the port, the threads, a
// flag or a type has to be changed both in kFreshHive and in the checks below.
TEST_F(LoadTest, EmptyHiveGetsEveryKeyDefaultAndTheTwelveTypes)
{
    Form1& form = Open();
    // The whole hive is compared, so an extra key or value written by Load fails here just as a
    // missing one does.
    EXPECT_EQ(HiveBytes(), Comparable(kFreshHive));
    EXPECT_EQ(form.PortNumberText.Text(), "80");
    EXPECT_EQ(form.NumThreadsText.Text(), "4");
    EXPECT_EQ(form.ErrorMsgPathText.Text(), schema::kDefaultErrorMessagePath);
    EXPECT_EQ(form.TempPathText.Text(), schema::kDefaultTempDirectory);
    EXPECT_EQ(form.LogPathText.Text(), schema::kDefaultLogPath);
    EXPECT_TRUE(form.ComLogEnabledCheck.Value());
    EXPECT_TRUE(form.ComLogConvertIPCheck.Value());
    EXPECT_TRUE(form.CntLogEnabledCheck.Value());
    EXPECT_TRUE(form.CntLogCountFilesCheck.Value());
    // Connect counting is the one flag of the seven whose default is "0".
    EXPECT_FALSE(form.CntLogCountConnectsCheck.Value());
    EXPECT_TRUE(form.CntLogCountKBytesCheck.Value());
    EXPECT_TRUE(form.RefLogEnabledCheck.Value());
    EXPECT_EQ(form.PathListView.Count(), 0);
    EXPECT_EQ(form.UserList.ListCount(), 0);
    EXPECT_EQ(form.GroupList.ListCount(), 0);
    EXPECT_EQ(form.CurUserNameText.Text(), "");
    EXPECT_EQ(form.CurUserPasswordText.Text(), "");
    ASSERT_EQ(form.MIMEListView.Count(), 12);
    // The list is in alphabetical order, so checking its first and last items along with the count
    // pins both ends of the twelve types.
    EXPECT_EQ(form.MIMEListView.Item(0).text, "AU");
    EXPECT_EQ(form.MIMEListView.Item(11).text, "WAV");
    // With no type selected the box holds a single blank, not an empty string, unlike the user
    // name and password boxes above.
    EXPECT_EQ(form.MIMEFileExtText.Text(), " ");
    EXPECT_EQ(form.Copy().mimeTypes.size(), 12u);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(TraceLines().empty());
}

// Load fills controls and writes missing defaults, and neither may count as an edit by the user.
// The import sets two values of one key, so the rest of the tree still has to be filled in during
// this load.
TEST_F(LoadTest, EndsWithNoChangeAndApplyDisabled)
{
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Count]\r\n"
           "\"Enabled\"=\"0\"\r\n\"Count Connects\"=\"1\"\r\n");
    Form1& form = Open();
    const WorkingCopy& copy = form.Copy();
    // The overall flag and the five page flags are checked together. One left set by filling the
    // controls from code would make an untouched panel look edited.
    EXPECT_FALSE(copy.changed || copy.generalChanged || copy.logsChanged || copy.pathsChanged ||
                 copy.usersChanged || copy.mimeChanged);
    EXPECT_FALSE(form.ApplyButton.Enabled());
    EXPECT_FALSE(form.CntLogEnabledCheck.Value());
    // Turning the count log off greys its options but keeps their values: the connects box below
    // still shows the stored "1". The common log was left at its default of on, so its option
    // stays usable.
    EXPECT_FALSE(form.CntLogCountFilesCheck.Enabled());
    EXPECT_TRUE(form.CntLogCountConnectsCheck.Value());
    EXPECT_TRUE(form.ComLogConvertIPCheck.Enabled());
    // A second opening writes nothing more.
    std::string before = HiveBytes();
    // The first load already stored every default it needed, so a second form finds nothing
    // missing and the hive bytes stay the same.
    Form1 again(&boxes);
    EXPECT_EQ(again.Load(), 0);
    EXPECT_EQ(HiveBytes(), before);
}

// A hive whose details are chosen to show rules. Three mappings stand under a count of 2 and two
// types under a count of 1, users and groups are listed out of alphabetical order, "/cgi-bin/" has
// no "Scripting", and some values end in blanks. Adding or renaming a key here can shift which
// entries fall inside a count.
const char* const kFilled =
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
    "\"Port Number\"=\"8080\"\r\n\"Number of Threads\"=\"12 \"\r\n"
    "\"Error Message Path\"=\"/srv/errors/  \"\r\n\"Temp Directory\"=\"/srv/tmp/\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs]\r\n\"Log Path\"=\"/srv/logs/\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n"
    "\"Number of Directories\"=\"2\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/]\r\n"
    "\"Local Directory\"=\"/srv/www/\"\r\n\"Authorized User\"=\"Anyone\"\r\n"
    "\"Allow Directory Listings\"=\"1\"\r\n\"Scripting\"=\"None\"\r\n\"Authorized Location\"=\"Anywhere\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/cgi-bin/]\r\n"
    "\"Local Directory\"=\"/srv/cgi/\"\r\n\"Authorized User\"=\"staff\"\r\n"
    "\"Allow Directory Listings\"=\"0\"\r\n\"Authorized Location\"=\"Class B Subnet\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/zzz/]\r\n"
    "\"Local Directory\"=\"/srv/zzz/\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users]\r\n\"Number of Users\"=\"2\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\bob]\r\n\"Password\"=\"$argon2id$x\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\alice]\r\n\"Password\"=\"pw\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups]\r\n\"Number of Groups\"=\"2\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff]\r\n\"Number of Members\"=\"2\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff\\Members\\bob]\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff\\Members\\alice]\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\empty]\r\n\"Number of Members\"=\"0\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\empty\\Members]\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n\"Number of Types\"=\"1\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\CSS]\r\n\"MIME Description\"=\"text/css\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\PNG]\r\n\"MIME Description\"=\"image/png\"\r\n";

// The sub-keys come in sorted order and the count then cuts the list, so which entries load
// depends on their names, not on their order in the import. "/" and "/cgi-bin/" come before
// "/zzz/" and fill the count of 2.
TEST_F(LoadTest, FilledHiveShowsEveryValueAndCountsLimitTheSubKeysRead)
{
    Import(kFilled);
    Form1& form = Open();
    const WorkingCopy& copy = form.Copy();
    EXPECT_EQ(copy.portNumber, "8080");
    EXPECT_EQ(form.PortNumberText.Text(), "8080");
    // Port and threads keep their blanks; every other text loses trailing ones.
    EXPECT_EQ(copy.numThreads, "12 ");
    // "/srv/errors/  " is stored with two trailing blanks and loads without them.
    EXPECT_EQ(copy.errorMsgPath, "/srv/errors/");
    EXPECT_EQ(form.ErrorMsgPathText.Text(), "/srv/errors/");
    EXPECT_EQ(copy.tempPath, "/srv/tmp/");
    EXPECT_EQ(form.LogPathText.Text(), "/srv/logs/");

    ASSERT_EQ(copy.paths.size(), 2u);
    EXPECT_EQ(copy.paths[0].remote, "/");
    EXPECT_EQ(copy.paths[1].remote, "/cgi-bin/");
    EXPECT_EQ(copy.paths[1].scripting, "None");
    EXPECT_EQ(copy.paths[1].authLocation, "Class B Subnet");
    ASSERT_EQ(form.PathListView.Count(), 2);
    const form::ListItem& cgi = form.PathListView.Item(1);
    EXPECT_EQ(cgi.text, "/cgi-bin/");
    // The columns after the remote path are local directory, listing flag, scripting, user and
    // location. The first "N" stands for the stored "0", the second for "None", and "B" for "Class
    // B Subnet"; in the next check "-" stands for "Anywhere".
    EXPECT_EQ(cgi.subItems, (std::vector<std::string>{"/srv/cgi/", "N", "N", "staff", "B"}));
    EXPECT_EQ(form.PathListView.Item(0).subItems,
              (std::vector<std::string>{"/srv/www/", "Y", "N", "Anyone", "-"}));
    // Loading selects no mapping, so the detail fields show blanks and neutral choices instead of
    // the first mapping's values.
    EXPECT_EQ(form.PathListView.SelectedItem(), nullptr);
    EXPECT_EQ(form.RemotePathText.Text(), " ");
    EXPECT_EQ(form.LocalPathText.Text(), " ");
    EXPECT_TRUE(form.NoScriptsOption.Value());
    EXPECT_EQ(form.AuthUserCombo.Text(), "Anyone");
    EXPECT_EQ(form.AuthLocationCombo.Text(), "Anywhere");
    // The missing "Scripting" was written as "None"; the third sub-key lies beyond the count.
    EXPECT_NE(Export("Directory Mappings\\/cgi-bin/").find("\"Scripting\"=\"None\""), std::string::npos);
    // Defaults are written just for the sub-keys that are read, so "/zzz/" still lacks its
    // "Scripting" after the load.
    EXPECT_EQ(Export("Directory Mappings\\/zzz/").find("Scripting"), std::string::npos);

    ASSERT_EQ(copy.users.size(), 2u);
    // The import lists bob before alice, and the working copy holds them sorted. The password is
    // kept exactly as stored.
    EXPECT_EQ(copy.users[0].name, "alice");
    EXPECT_EQ(copy.users[1].password, "$argon2id$x");
    EXPECT_EQ(form.UserList.Entries(), (std::vector<std::string>{"alice", "bob"}));
    ASSERT_EQ(copy.groups.size(), 2u);
    EXPECT_EQ(copy.groups[0].name, "empty");
    // A group with a "Members" key but nothing under it loads as a group without members; it is
    // not dropped.
    EXPECT_TRUE(copy.groups[0].members.empty());
    ASSERT_EQ(copy.groups[1].members.size(), 2u);
    EXPECT_EQ(copy.groups[1].members[0], "alice");
    // The choices merge users, groups and "Anyone", sorted without regard to letter case. In plain
    // byte order the capital "A" would put "Anyone" ahead of "alice".
    EXPECT_EQ(form.AuthUserCombo.Entries(),
              (std::vector<std::string>{"alice", "Anyone", "bob", "empty", "staff"}));
    EXPECT_EQ(form.GroupList.Entries(), (std::vector<std::string>{"empty", "staff"}));
    // The member list belongs to a chosen group and none is chosen yet, so it stays empty although
    // "staff" has two members.
    EXPECT_EQ(form.MemberList.ListCount(), 0);

    // The count of 1 takes CSS, the first by name, and leaves PNG unread.
    ASSERT_EQ(copy.mimeTypes.size(), 1u);
    EXPECT_EQ(copy.mimeTypes[0].extension, "CSS");
    EXPECT_EQ(form.MIMEListView.Count(), 1);
    EXPECT_FALSE(form.ApplyButton.Enabled());
}

// A flag is read as the number at the start of its text and is on if that number equals 1. "01",
// "1.0" and " 1x" all give 1; "1.5" gives 1.5 and "2" gives 2, so both are off; "yes" has no
// leading number and is off too.
TEST_F(LoadTest, FlagsAreOnWhenTheirLeadingValueIsExactlyOne)
{
    struct Row {
        const char* stored;
        bool on;
    };
    for (Row row : {Row{"1", true}, Row{"0", false}, Row{"2", false}, Row{"1.5", false},
                    Row{"yes", false}, Row{"01", true}, Row{"1.0", true}, Row{" 1x", true}}) {
        SCOPED_TRACE(row.stored);
        // All rows share one hive, so each import replaces the value left by the row before it.
        Import(std::string("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs\\HTTPD Reference]\r\n"
                           "\"Enabled\"=\"") +
               row.stored + "\"\r\n");
        Form1 form(&boxes);
        ASSERT_EQ(form.Load(), 0);
        EXPECT_EQ(form.RefLogEnabledCheck.Value(), row.on);
        EXPECT_EQ(form.Copy().refLogEnabled, row.on);
    }
}

// A count is an upper limit, not a promise. Five users with one stored load one, 100000 types with
// one stored load one, and -3 groups load none although "g" exists.
TEST_F(LoadTest, CountsAboveWhatIsPresentOrAboveCapacityLoadWhatIsThere)
{
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users]\r\n\"Number of Users\"=\"5\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\one]\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n\"Number of Types\"=\"100000\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\CSS]\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups]\r\n\"Number of Groups\"=\"-3\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\g]\r\n");
    Form1& form = Open();
    ASSERT_EQ(form.Copy().users.size(), 1u);
    EXPECT_EQ(form.Copy().users[0].name, "one");
    // The sub-key holds no "Password" value, so the user still loads, with an empty password. The
    // type's description below behaves the same way.
    EXPECT_EQ(form.Copy().users[0].password, "");
    ASSERT_EQ(form.Copy().mimeTypes.size(), 1u);
    EXPECT_EQ(form.Copy().mimeTypes[0].description, "");
    EXPECT_TRUE(form.Copy().groups.empty());
    // Nothing stored was replaced.
    EXPECT_NE(Export("MIME").find("\"Number of Types\"=\"100000\""), std::string::npos);
}

// Text beyond a field's capacity is cut in the form but must survive in the hive, since merely
// opening the panel should not lose stored data. "808080" shows as "80808", five characters.
TEST_F(LoadTest, ValuesLongerThanTheirCapacityAreShownCutAndLeftStored)
{
    // This makes 322 characters: a slash, 320 letters and a slash. The first 299 are kept, so the
    // cut copy ends in a letter and has lost its closing slash.
    std::string longPath = "/" + std::string(320, 'p') + "/";
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n\"Port Number\"=\"808080\"\r\n"
           "\"Temp Directory\"=\"" + longPath + "\"\r\n");
    Form1& form = Open();
    EXPECT_EQ(form.PortNumberText.Text(), "80808");
    EXPECT_EQ(form.Copy().tempPath, longPath.substr(0, 299));
    std::string httpd = Export("HTTPD");
    EXPECT_NE(httpd.find("\"Port Number\"=\"808080\""), std::string::npos);
    EXPECT_NE(httpd.find(longPath), std::string::npos);
    // Unlike the load that only fills in defaults, this one leaves lines in the trace.
    EXPECT_FALSE(TraceLines().empty());
}

TEST_F(LoadTest, UnreadableHiveIsReportedAndLeftAsItIs)
{
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so on Windows nothing below it runs.
    GTEST_SKIP() << "the real registry has no file to break";
#endif
    // The unterminated name stands on the fourth line of the text, counting the blank second one,
    // which is why the message must contain "hklm.reg:4".
    kelvo::test::WriteWholeFile(RegistryHivePath(), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\"broken\r\n");
    Form1 form(&boxes);
    // Open() would record a failure here because it expects 0, so the form is built by hand.
    EXPECT_EQ(form.Load(), -1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Error");
    EXPECT_NE(boxes.shown[0].text.find("hklm.reg:4"), std::string::npos) << boxes.shown[0].text;
    EXPECT_TRUE(form.Window().IsClosed());
    // The failed load must stop before any default is written, or the damaged file would be
    // overwritten and its contents lost.
    EXPECT_EQ(HiveBytes(), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\"broken\r\n");
}

// The sv literals carry their full length, so the characters after the NUL do reach the function.
// Passed as plain C strings they would already end at the NUL and the cutting would go untested.
TEST(ConvertCString, TakesTheTextBeforeTheFirstNul)
{
    using namespace std::string_view_literals;
    EXPECT_EQ(ConvertCString("D:\\WEB\\\0garbage"sv), "D:\\WEB\\");
    EXPECT_EQ(ConvertCString("whole"sv), "whole");
    EXPECT_EQ(ConvertCString(""sv), "");
    // A NUL in first place gives an empty result, the same as empty input.
    EXPECT_EQ(ConvertCString("\0x"sv), "");
}

}  // namespace
}  // namespace kelvo::panel::test
