/*
 * Drives the control panel's save path from a known registry state to the exported text. Each test
 * fills or refreshes the registry first, then opens the form, because the form loads its working
 * copy on opening. An edit goes either straight into the working copy, which needs its change
 * flags set by hand, or through simulated typing, clicks and focus moves. After the save the tests
 * compare exports with text built by Key, passed through Comparable where whole keys are compared,
 * and look at the flags, the Apply button and the scripted message boxes. The registry's write
 * stamp shows whether a write took place at all.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/control_panel/panel/panel_fixture.h"

namespace kelvo::panel::test {
namespace {

using SaveTest = PanelTest;

// The sub-keys of the root whose exports are compared. An area named in AreaRow::expected must be
// spelled as it is here: a name missing from this list would never be looked up, and its expected
// text never checked.
const char* const kAreas[] = {"HTTPD", "Logs", "Directory Mappings", "Users", "Groups", "MIME"};

// Gives the header line of one key as the export writes it, so Key("MIME\\CSS") is the root, a
// backslash and MIME\CSS in brackets, then CR LF. An empty name gives the root's own header
// without a trailing backslash.
std::string Key(const std::string& below)
{
    return std::string("[") + kRoot + (below.empty() ? "" : "\\" + below) + "]\r\n";
}

// One edit and what it may change. The edit works on the working copy directly, so it has to set
// its area's own flag. Areas left out of expected must export the same text as before the save,
// which is how a save that spills into another area is caught.
struct AreaRow {
    const char* name;
    std::function<void(WorkingCopy&)> edit;
    std::map<std::string, std::string> expected;  // area -> its whole export
};

// The expected texts are whole exports: the REGEDIT4 line and a blank line, then each key's
// header, its values and a blank line. A key without values is its header and the blank line
// alone, written as Key(...) + "\r\n".
std::vector<AreaRow> AreaRows()
{
    return {
        {"general",
         [](WorkingCopy& c) {
             // Two values are edited, yet the expected text has four, since the export covers the
             // whole key. The two directories must come out with their defaults.
             c.portNumber.Assign("8080");
             c.numThreads.Assign("8");
             c.generalChanged = true;
         },
         {{"HTTPD", "REGEDIT4\r\n\r\n" + Key("HTTPD") +
                        "\"Port Number\"=\"8080\"\r\n\"Number of Threads\"=\"8\"\r\n"
                        "\"Error Message Path\"=" + QuoteRegText(schema::kDefaultErrorMessagePath) + "\r\n"
                        "\"Temp Directory\"=" + QuoteRegText(schema::kDefaultTempDirectory) + "\r\n\r\n"}}},
        {"logs",
         [](WorkingCopy& c) {
             // Switches are stored as the texts "1" and "0", so comLogConvertIp = false becomes
             // "Convert IP"="0". The values the edit leaves alone, such as "Count Files", are
             // expected as they were loaded.
             c.logPath.Assign("/srv/logs/");
             c.comLogConvertIp = false;
             c.cntLogCountConnects = true;
             c.refLogEnabled = false;
             c.logsChanged = true;
         },
         {{"Logs", "REGEDIT4\r\n\r\n" + Key("Logs") + "\"Log Path\"=\"/srv/logs/\"\r\n\r\n" +
                       Key("Logs\\HTTPD Common") + "\"Enabled\"=\"1\"\r\n\"Convert IP\"=\"0\"\r\n\r\n" +
                       Key("Logs\\HTTPD Count") +
                       "\"Enabled\"=\"1\"\r\n\"Count Files\"=\"1\"\r\n\"Count Connects\"=\"1\"\r\n"
                       "\"Count KBytes\"=\"1\"\r\n\r\n" +
                       Key("Logs\\HTTPD Reference") + "\"Enabled\"=\"0\"\r\n\r\n"}}},
        {"paths",
         [](WorkingCopy& c) {
             // The remote path becomes the name of the sub-key as it stands, slashes included:
             // "/docs/" is stored under Directory Mappings\/docs/. The count of 1 also shows that
             // a fresh registry starts without mappings.
             PathEntry entry;
             entry.remote.Assign("/docs/");
             entry.local.Assign("/srv/docs/");
             entry.allowDirList = true;
             entry.scripting.Assign("CGI");
             entry.authUser.Assign("Anyone");
             entry.authLocation.Assign("-");
             c.paths.push_back(entry);
             c.pathsChanged = true;
         },
         {{"Directory Mappings",
           "REGEDIT4\r\n\r\n" + Key("Directory Mappings") + "\"Number of Directories\"=\"1\"\r\n\r\n" +
               Key("Directory Mappings\\/docs/") +
               "\"Local Directory\"=\"/srv/docs/\"\r\n\"Authorized User\"=\"Anyone\"\r\n"
               "\"Allow Directory Listings\"=\"1\"\r\n\"Scripting\"=\"CGI\"\r\n"
               "\"Authorized Location\"=\"-\"\r\n\r\n"}}},
        {"users and groups",
         [](WorkingCopy& c) {
             // The one flag usersChanged covers both tables, so this row expects two areas to
             // change. Members are sub-keys without values (Members\bob), and a group without
             // members still gets its Members key and a count of 0. The group staff is added
             // before empty, yet the export lists empty first.
             UserEntry user;
             user.name.Assign("bob");
             user.password.Assign("$argon2id$h");
             c.users.push_back(user);
             GroupEntry staff;
             staff.name.Assign("staff");
             staff.members.emplace_back("bob");
             c.groups.push_back(staff);
             GroupEntry empty;
             empty.name.Assign("empty");
             c.groups.push_back(empty);
             c.usersChanged = true;
         },
         {{"Users", "REGEDIT4\r\n\r\n" + Key("Users") + "\"Number of Users\"=\"1\"\r\n\r\n" +
                        Key("Users\\bob") + "\"Password\"=\"$argon2id$h\"\r\n\r\n"},
          {"Groups", "REGEDIT4\r\n\r\n" + Key("Groups") + "\"Number of Groups\"=\"2\"\r\n\r\n" +
                         Key("Groups\\empty") + "\"Number of Members\"=\"0\"\r\n\r\n" +
                         Key("Groups\\empty\\Members") + "\r\n" + Key("Groups\\staff") +
                         "\"Number of Members\"=\"1\"\r\n\r\n" + Key("Groups\\staff\\Members") +
                         "\r\n" + Key("Groups\\staff\\Members\\bob") + "\r\n"}}},
        {"mime",
         [](WorkingCopy& c) {
             // Clearing the table first makes the save delete the default types: the export may
             // hold CSS and NEW1 and no other type. The description of a single space must come
             // back as a space, not as an empty text.
             c.mimeTypes.clear();
             MimeEntry css;
             css.extension.Assign("CSS");
             css.description.Assign("text/css");
             c.mimeTypes.push_back(css);
             MimeEntry fresh;
             fresh.extension.Assign("NEW1");
             fresh.description.Assign(" ");
             c.mimeTypes.push_back(fresh);
             c.mimeChanged = true;
         },
         {{"MIME", "REGEDIT4\r\n\r\n" + Key("MIME") + "\"Number of Types\"=\"2\"\r\n\r\n" +
                       Key("MIME\\CSS") + "\"MIME Description\"=\"text/css\"\r\n\r\n" +
                       Key("MIME\\NEW1") + "\"MIME Description\"=\" \"\r\n\r\n"}}},
    };
}

// Runs each edit on its own registry and checks all six areas afterwards, the edited ones against
// the row's text and the others against their export from before the edit.
TEST_F(SaveTest, EachAreaRewritesExactlyThatArea)
{
    for (const AreaRow& row : AreaRows()) {
        SCOPED_TRACE(row.name);
        // A fresh registry for each row keeps one row's edit out of the next. It has to come
        // before Open, which loads from it.
        registry.UseFresh(row.name);
        Form1& form = Open();
        std::map<std::string, std::string> before;
        // Taken after Open, so whatever loading writes by itself counts as the state before and is
        // not blamed on the save.
        for (const char* area : kAreas) before[area] = Export(area);
        row.edit(form.Copy());
        // The row's edit bypasses the boxes, so the flag for the copy as a whole is set here,
        // beside the area's flag set by the edit.
        form.Copy().changed = true;
        EXPECT_EQ(form.SaveChanges(), 0);
        for (const char* area : kAreas) {
            SCOPED_TRACE(area);
            auto expected = row.expected.find(area);
            EXPECT_EQ(Export(area), expected != row.expected.end() ? Comparable(expected->second) : before[area]);
        }
        EXPECT_FALSE(form.Copy().changed || form.Copy().generalChanged || form.Copy().logsChanged ||
                     form.Copy().pathsChanged || form.Copy().usersChanged || form.Copy().mimeChanged);
        // The streamed text is evaluated only when the check fails, that is when a box was shown,
        // so front() is not called on an empty list.
        EXPECT_TRUE(boxes.shown.empty()) << boxes.shown.front().text;
    }
}

// Checks by the write stamp that a second save with nothing pending leaves the registry alone and
// still returns 0.
TEST_F(SaveTest, SavingTwiceWithoutAnEditWritesOnce)
{
    Form1& form = Open();
    // Read after Open, so that writes made by loading do not count as the save's.
    std::uint64_t loaded = registry.WriteStamp();
    form.PortNumberText.UserType("8080");
    // Moving the focus on ends the edit in the port box, as an administrator leaving the box
    // would.
    form.Window().UserFocus(form.NumThreadsText);
    form.ApplyButton.UserClick();
    std::uint64_t saved = registry.WriteStamp();
    EXPECT_NE(saved, loaded);
    EXPECT_FALSE(form.ApplyButton.Enabled());
    EXPECT_EQ(form.SaveChanges(), 0);
    // The stamp is compared and not the text, because equal text could not tell a second write
    // from none.
    EXPECT_EQ(registry.WriteStamp(), saved);
    EXPECT_NE(Export("HTTPD").find("\"Port Number\"=\"8080\""), std::string::npos);
}

// A save that cannot write must leave the edit pending, so that the same click works once writing
// is possible again.
TEST_F(SaveTest, FailedCommitIsShownAndKeepsTheChangeFlags)
{
    Form1& form = Open();
    form.PortNumberText.UserType("8081");
    form.NumThreadsText.UserType("6");
    registry.BlockWrites();
    form.ApplyButton.UserClick();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, "Error");
    EXPECT_TRUE(form.Copy().changed);
    EXPECT_TRUE(form.Copy().generalChanged);
    EXPECT_TRUE(form.ApplyButton.Enabled());
    // The hive still has the default port 80, so nothing of the refused save got through.
    EXPECT_NE(Export("HTTPD").find("\"Port Number\"=\"80\""), std::string::npos);
    registry.AllowWrites();
    // Nothing is typed again before this click. The port 8081 can reach the hive only because the
    // failed save kept the working copy and its flags.
    form.ApplyButton.UserClick();
    EXPECT_NE(Export("HTTPD").find("\"Port Number\"=\"8081\""), std::string::npos);
    EXPECT_FALSE(form.ApplyButton.Enabled());
}

enum class Action { kOk, kCancel, kClose };

// One way of leaving the panel. The answers are given to the message boxes in order, questions
// lists the texts that must have been shown, and saved and closed are the outcome. A row without
// an edit must ask nothing and save nothing.
struct ButtonRow {
    const char* name;
    bool edit;
    Action action;
    std::vector<form::MessageAnswer> answers;
    std::vector<std::string> questions;
    bool saved;
    bool closed;
};

TEST_F(SaveTest, ButtonsAndClosingFollowTheAnswers)
{
    using form::MessageAnswer;
    // The two questions are worded the opposite way round, so the same answer has opposite
    // effects. Yes to the first discards the edit and No saves it; Yes to the second saves it and
    // No discards it. Cancel keeps the window open for both.
    const char* cancelQuestion = "Do you want to exit without saving changes?";
    const char* closeQuestion = "Do you want to save changes?";
    const ButtonRow rows[] = {
        {"ok saves and closes", true, Action::kOk, {}, {}, true, true},
        {"ok without edits", false, Action::kOk, {}, {}, false, true},
        {"cancel without edits", false, Action::kCancel, {}, {}, false, true},
        {"cancel yes closes unsaved", true, Action::kCancel, {MessageAnswer::kYes}, {cancelQuestion}, false, true},
        {"cancel no saves", true, Action::kCancel, {MessageAnswer::kNo}, {cancelQuestion}, true, true},
        {"cancel cancel stays", true, Action::kCancel, {MessageAnswer::kCancel}, {cancelQuestion}, false, false},
        {"close without edits", false, Action::kClose, {}, {}, false, true},
        {"close yes saves", true, Action::kClose, {MessageAnswer::kYes}, {closeQuestion}, true, true},
        {"close no discards", true, Action::kClose, {MessageAnswer::kNo}, {closeQuestion}, false, true},
        {"close cancel stays", true, Action::kClose, {MessageAnswer::kCancel}, {closeQuestion}, false, false},
    };
    for (const ButtonRow& row : rows) {
        SCOPED_TRACE(row.name);
        registry.UseFresh(row.name);
        // Assigned in place because the form holds the address of boxes. This drops the questions
        // and answers of the row before.
        boxes = form::ScriptedMessageBoxes();
        Form1& form = Open();
        // The number 9 is not the default, so finding it in the export later means that this edit
        // was saved.
        if (row.edit) form.NumThreadsText.UserType("9");
        // The answers must be queued before the button is pressed, since the question comes up
        // while the click or the close is being handled.
        for (MessageAnswer answer : row.answers) boxes.Answer(answer);
        if (row.action == Action::kOk) form.DoneButton.UserClick();
        if (row.action == Action::kCancel) form.CancelButton.UserClick();
        if (row.action == Action::kClose) {
            // Closing the window is not a click on another control, so the focus is moved off the
            // typed box first to finish the edit.
            form.Window().UserFocus(form.PortNumberText);
            form.Window().RequestClose();
        }
        std::vector<std::string> questions;
        for (const auto& shown : boxes.shown) {
            questions.push_back(shown.text);
            EXPECT_EQ(shown.title, "Kelvo! Server Control");
        }
        EXPECT_EQ(questions, row.questions);
        EXPECT_EQ(Export("HTTPD").find("\"Number of Threads\"=\"9\"") != std::string::npos, row.saved);
        EXPECT_EQ(form.Window().IsClosed(), row.closed);
        // A window that stays open must still hold the edit as pending, ready for Apply.
        if (!row.closed) {
            EXPECT_TRUE(form.Copy().changed);
            EXPECT_TRUE(form.ApplyButton.Enabled());
        }
    }
}

// A count that names more sub-keys than its table holds stops the server;
// the panel shows the table as it is and the next save writes the count it
// holds, edited or not.
TEST_F(SaveTest, ACountAboveTheSubKeysPresentIsRepairedByTheNextSave)
{
    struct Row {
        const char* name;
        std::string stored;
        const char* key;             // whose count is repaired
        const char* expectedCount;   // the value as saved
    };
    const std::string root = std::string(kRoot) + "\\";
    // Each text stores a count above the sub-keys it lists: 3 mappings with only "/" present must
    // be saved as 1, and 5 types with CSS and PNG as 2. The last row has no Members key at all, so
    // its count of 2 must become 0.
    const Row rows[] = {
        {"mappings", "[" + root + "Directory Mappings]\r\n\"Number of Directories\"=\"3\"\r\n[" + root +
                         "Directory Mappings\\/]\r\n\"Local Directory\"=\"/srv/www/\"\r\n",
         "Directory Mappings", "\"Number of Directories\"=\"1\""},
        {"users", "[" + root + "Users]\r\n\"Number of Users\"=\"4\"\r\n[" + root + "Users\\bob]\r\n\"Password\"=\"pw\"\r\n",
         "Users", "\"Number of Users\"=\"1\""},
        {"groups", "[" + root + "Groups]\r\n\"Number of Groups\"=\"3\"\r\n[" + root +
                       "Groups\\staff]\r\n\"Number of Members\"=\"0\"\r\n[" + root + "Groups\\staff\\Members]\r\n",
         "Groups", "\"Number of Groups\"=\"1\""},
        {"mime", "[" + root + "MIME]\r\n\"Number of Types\"=\"5\"\r\n[" + root + "MIME\\CSS]\r\n\"MIME Description\"=\"text/css\"\r\n[" +
                     root + "MIME\\PNG]\r\n\"MIME Description\"=\"image/png\"\r\n",
         "MIME", "\"Number of Types\"=\"2\""},
        {"members", "[" + root + "Groups]\r\n\"Number of Groups\"=\"1\"\r\n[" + root +
                        "Groups\\staff]\r\n\"Number of Members\"=\"3\"\r\n[" + root + "Groups\\staff\\Members\\bob]\r\n",
         "Groups\\staff", "\"Number of Members\"=\"1\""},
        {"members key missing", "[" + root + "Groups]\r\n\"Number of Groups\"=\"1\"\r\n[" + root +
                                    "Groups\\staff]\r\n\"Number of Members\"=\"2\"\r\n",
         "Groups\\staff", "\"Number of Members\"=\"0\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        registry.UseFresh(row.name);
        // Must come before Open, because the wrong count is noticed while loading.
        Import(row.stored);
        Form1& form = Open();
        // Loading alone marks the copy as changed, so Apply is enabled without an edit.
        EXPECT_TRUE(form.Copy().changed);
        EXPECT_TRUE(form.ApplyButton.Enabled());
        form.ApplyButton.UserClick();
        EXPECT_NE(Export(row.key).find(row.expectedCount), std::string::npos) << Export(row.key);
        EXPECT_FALSE(form.ApplyButton.Enabled());
        // Repaired once: the next opening finds nothing to repair.
        std::string saved = HiveBytes();
        // Open replaces the panel and destroys the former one, so the reference form must not be
        // used from here on.
        Form1& again = Open();
        EXPECT_FALSE(again.Copy().changed);
        EXPECT_FALSE(again.ApplyButton.Enabled());
        EXPECT_EQ(HiveBytes(), saved);
    }
}

// The state to compare with is read after Open, so the defaults written by loading belong to it.
// Closing may then add nothing, neither other bytes nor a rewrite of the same ones.
TEST_F(SaveTest, OpeningAndClosingWithoutAnEditWritesOnlyTheDefaults)
{
    Form1& form = Open();
    std::string loaded = HiveBytes();
    std::uint64_t inode = registry.WriteStamp();
    EXPECT_TRUE(form.Window().RequestClose());
    EXPECT_EQ(HiveBytes(), loaded);
    EXPECT_EQ(registry.WriteStamp(), inode);
    EXPECT_TRUE(boxes.shown.empty());
}

// Finds a row by the text of its first column, as the list's order is not fixed for the tests.
// Gives -1 when no row matches. The text must be the one the panel shows, which for a long name is
// the cut one.
int ItemIndex(const form::ListView& view, const std::string& text)
{
    for (int i = 0; i < view.Count(); ++i)
        if (view.Item(i).text == text) return i;
    return -1;
}

// Values the panel holds cut, or did not edit, are written back exactly as
// stored or not at all; a renamed entry keeps what it held.
TEST_F(SaveTest, ValuesNotEditedStayExactlyAsStored)
{
    // Longer than the 99 characters the panel holds, so writing back the panel's own text would
    // lose 21 of them.
    const std::string description(120, 'd');
    // Two types carry the long description: PROPERTIES1 is left alone and PROPS2 is renamed.
    // "Extra" is a value the panel does not show, and it must survive the save of its table.
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n\"Port Number\"=\"12345\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n\"Number of Types\"=\"3\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\PROPERTIES1]\r\n"
           "\"MIME Description\"=\"" + description + "\"\r\n\"Extra\"=dword:00000007\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\PROPS2]\r\n"
           "\"MIME Description\"=\"" + description + "\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\TXT]\r\n"
           "\"MIME Description\"=\"text/plain\"\r\n");
    Form1& form = Open();
    EXPECT_EQ(form.PortNumberText.Text(), "12345");
    form.NumThreadsText.UserType("8");
    // Edit TXT, and rename the type whose description the panel holds cut.
    form.MIMEListView.UserClickItem(ItemIndex(form.MIMEListView, "TXT"));
    form.MIMEDescriptionText.UserType("text/x-plain");
    form.MIMEListView.UserClickItem(ItemIndex(form.MIMEListView, "PROPS2"));
    form.MIMEFileExtText.UserType("PROPS3");
    form.Window().UserFocus(form.MIMEListView);
    // The list shows the name cut to nine characters (PROPERTIE for PROPERTIES1) and the
    // description cut to 99. The export below must still have all 11 and all 120.
    EXPECT_EQ(form.MIMEListView.Item(ItemIndex(form.MIMEListView, "PROPERTIE")).SubItem(1),
              std::string(99, 'd'));
    form.ApplyButton.UserClick();
    EXPECT_TRUE(boxes.shown.empty());

    EXPECT_EQ(Export("HTTPD"), Comparable("REGEDIT4\r\n\r\n" + Key("HTTPD") +
                                          "\"Port Number\"=\"12345\"\r\n\"Number of Threads\"=\"8\"\r\n"
                                          "\"Error Message Path\"=" + QuoteRegText(schema::kDefaultErrorMessagePath) +
                                          "\r\n\"Temp Directory\"=" + QuoteRegText(schema::kDefaultTempDirectory) +
                                          "\r\n\r\n"));
    // PROPS3 has the full description although the panel held only 99 characters of it, so a
    // rename has to carry over the stored value and not the shown one.
    EXPECT_EQ(Export("MIME"), Comparable("REGEDIT4\r\n\r\n" + Key("MIME") + "\"Number of Types\"=\"3\"\r\n\r\n" +
                                         Key("MIME\\PROPERTIES1") + "\"MIME Description\"=\"" + description +
                                         "\"\r\n\"Extra\"=dword:00000007\r\n\r\n" + Key("MIME\\PROPS3") +
                                         "\"MIME Description\"=\"" + description + "\"\r\n\r\n" +
                                         Key("MIME\\TXT") + "\"MIME Description\"=\"text/x-plain\"\r\n\r\n"));
    // What is stored now is the starting point of the next save.
    form.MIMEListView.UserClickItem(ItemIndex(form.MIMEListView, "PROPS3"));
    // A second rename of the same entry. It works only if the panel now knows the stored name as
    // PROPS3 and no longer as PROPS2; otherwise the old key would stay behind.
    form.MIMEFileExtText.UserType("PROPS");
    form.Window().UserFocus(form.MIMEListView);
    form.ApplyButton.UserClick();
    // Export gives the error in angle brackets for a key that does not exist, so this checks that
    // the key is gone.
    EXPECT_EQ(Export("MIME\\PROPS3"), "<key not found>");
    EXPECT_NE(Export("MIME\\PROPS").find(description), std::string::npos);
}

// Another tool (kelvoreg) writes while the panel is open: saving applies only
// the panel's own edits to the hive as it is then, so the other tool's change
// to anything the panel did not touch survives. Where both changed the same
// value, the panel's save comes last and its value stands.
TEST_F(SaveTest, AnotherToolsChangesToWhatThePanelDidNotTouchSurvive)
{
    kelvo::test::MakeDirectory(temp.File("www"));
    Form1& form = Open();
    // Writes through the registry functions, past the panel. CreateRegistryKey serves for keys
    // that exist, such as HTTPD, as well as for new ones, such as the /other/ mapping.
    auto otherTool = [](const char* path, const char* name, const char* text) {
        RegistryKey key = nullptr;
        ASSERT_EQ(CreateRegistryKey(LocalMachineKey(), (std::string(schema::kRootKey) + "\\" + path).c_str(), &key), 0);
        ASSERT_EQ(SetRegistryText(key, name, text), 0);
        static_cast<void>(CloseRegistryKey(key));
    };
    otherTool("HTTPD", "Temp Directory", "/srv/tmp/");
    // Both sides change this value: 12 is written here and 6 is typed below, and the 6 must stand.
    otherTool("HTTPD", "Number of Threads", "12");
    otherTool("MIME\\HTML", "MIME Description", "text/html; charset=utf-8");
    otherTool("Directory Mappings", "Number of Directories", "1");
    otherTool("Directory Mappings\\/other/", "Local Directory", "/srv/other/");
    for (const char* removed : {"MIME\\AU", "MIME\\GIF"}) {
        RegistryKey root = nullptr;
        ASSERT_EQ(OpenRegistryKey(LocalMachineKey(), schema::kRootKey, kRegistryReadWrite, &root), 0);
        ASSERT_EQ(DeleteRegistryKey(root, removed), 0);
        static_cast<void>(CloseRegistryKey(root));
    }

    form.PortNumberText.UserType("8081");
    form.NumThreadsText.UserType("6");
    form.Window().UserFocus(form.PortNumberText);
    form.MIMEListView.UserClickItem(ItemIndex(form.MIMEListView, "TXT"));
    form.MIMEDescriptionText.UserType("text/x-plain");
    // The list still shows GIF because it was loaded before the key was removed. Editing it makes
    // the save create the key again.
    form.MIMEListView.UserClickItem(ItemIndex(form.MIMEListView, "GIF"));
    form.MIMEDescriptionText.UserType("image/x-gif");
    form.NewPathButton.UserClick();
    form.ApplyButton.UserClick();

    std::string httpd = Export("HTTPD");
    EXPECT_NE(httpd.find("\"Temp Directory\"=\"/srv/tmp/\""), std::string::npos) << httpd;
    EXPECT_NE(httpd.find("\"Port Number\"=\"8081\""), std::string::npos);
    EXPECT_NE(httpd.find("\"Number of Threads\"=\"6\""), std::string::npos);
    EXPECT_NE(Export("MIME\\HTML").find("text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(Export("MIME\\TXT").find("text/x-plain"), std::string::npos);
    // A type removed meanwhile stays removed, unless the panel edited it.
    EXPECT_EQ(Export("MIME\\AU"), "<key not found>");
    EXPECT_NE(Export("MIME\\GIF").find("\"MIME Description\"=\"image/x-gif\""), std::string::npos);
    // The twelve default types less AU and GIF, plus GIF written again by the panel's edit: 12 - 2
    // + 1 = 11. The panel's own list would give 12.
    EXPECT_NE(Export("MIME").find("\"Number of Types\"=\"11\""), std::string::npos);
    std::string mappings = Export("Directory Mappings");
    // The other tool's /other/ and the panel's /NEW1/ make 2. The count must come from the keys
    // present at the save, as the panel itself knows of only one mapping.
    EXPECT_NE(mappings.find("\"Number of Directories\"=\"2\""), std::string::npos) << mappings;
    EXPECT_NE(mappings.find("/other/]"), std::string::npos);
    EXPECT_NE(mappings.find("/NEW1/]"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::panel::test
