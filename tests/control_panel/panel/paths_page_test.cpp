/*
 * Drives the directory mappings page through user actions and compares the list, the detail fields
 * and the working copy. Typed paths are checked when their box loses the focus, while options,
 * ticks and combo choices are recorded at once for the selected mapping. The list is sorted by
 * remote path but the working copy keeps the order of creation, so the two are compared
 * separately. Edits reach the hive through Apply, which also clears the change flags.
 */
#include <gtest/gtest.h>

#include "tests/control_panel/panel/panel_fixture.h"

namespace kelvo::panel::test {
namespace {

// Helpers for acting as the user and for collecting texts into vectors, so that one comparison
// checks both the contents and their order.
class PathsPageTest : public PanelTest {
protected:
    // Leaving the box is what triggers the checks of a typed path; until then the text is just in
    // the box.
    void Leave(Form1& form) { form.Window().UserFocus(form.TabStrip1); }

    // Collects the message texts without their titles; tests that care about titles read
    // boxes.shown directly.
    std::vector<std::string> Shown() const
    {
        std::vector<std::string> texts;
        for (const auto& box : boxes.shown) texts.push_back(box.text);
        return texts;
    }

    static std::vector<std::string> Items(const form::ListView& view)
    {
        std::vector<std::string> texts;
        for (int i = 0; i < view.Count(); ++i) texts.push_back(view.Item(i).text);
        return texts;
    }

    static std::vector<std::string> Remotes(const Form1& form)
    {
        std::vector<std::string> texts;
        for (const PathEntry& entry : form.Copy().paths) texts.emplace_back(entry.remote.view());
        return texts;
    }

    // Typing alone does not rename a mapping, so the focus is moved away as part of the same step.
    void Rename(Form1& form, std::string_view to)
    {
        form.RemotePathText.UserType(to);
        Leave(form);
    }
};

// A new mapping is selected at once and its values fill the detail fields, which differs from a
// new MIME type.
TEST_F(PathsPageTest, NewPathNumbersItsMappingsAndShowsTheNewOne)
{
    Form1& form = Open();
    form.NewPathButton.UserClick();
    ASSERT_EQ(form.PathListView.Count(), 1);
    const form::ListItem& item = form.PathListView.Item(0);
    EXPECT_EQ(item.text, "/NEW1/");
    EXPECT_EQ(item.subItems, (std::vector<std::string>{schema::kDefaultLocalDirectory, "Y", "N", "Anyone", "-"}));
    EXPECT_EQ(form.PathListView.SelectedItem(), &item);
    EXPECT_EQ(form.RemotePathText.Text(), "/NEW1/");
    EXPECT_EQ(form.LocalPathText.Text(), schema::kDefaultLocalDirectory);
    EXPECT_TRUE(form.AllowDirListCheck.Value());
    EXPECT_TRUE(form.NoScriptsOption.Value());
    EXPECT_EQ(form.AuthUserCombo.Text(), "Anyone");
    EXPECT_EQ(form.AuthLocationCombo.Text(), "Anywhere");
    const PathEntry& entry = form.Copy().paths[0];
    // The working copy holds "-" for a new mapping while the combo box shows "Anywhere". Choosing
    // a location by hand stores the full text of the choice instead.
    EXPECT_EQ(entry.authLocation, "-");
    EXPECT_EQ(entry.scripting, "None");
    EXPECT_TRUE(form.Copy().pathsChanged);

    form.NewPathButton.UserClick();
    EXPECT_EQ(Remotes(form), (std::vector<std::string>{"/NEW1/", "/NEW2/"}));
    // With /new1/ present, New Path makes /NEW2/.
    form.PathListView.UserClickItem(0);
    Rename(form, "/new1/");
    EXPECT_EQ(Remotes(form), (std::vector<std::string>{"/new1/", "/NEW2/"}));
    form.PathListView.UserClickItem(1);
    form.DeletePathButton.UserClick();
    // "/NEW1/" counts as taken because "/new1/" differs from it in letter case alone, so the
    // number just freed, 2, is used again.
    form.NewPathButton.UserClick();
    EXPECT_EQ(Remotes(form), (std::vector<std::string>{"/new1/", "/NEW2/"}));
}

// Of the numbers 1 to 3 the middle one is deleted, and the next new mapping takes 2 rather than 4.
TEST_F(PathsPageTest, NewPathReusesTheFirstFreeNumber)
{
    Form1& form = Open();
    for (int i = 0; i < 3; ++i) form.NewPathButton.UserClick();
    form.PathListView.UserClickItem(1);
    form.DeletePathButton.UserClick();
    // The item that took the deleted one's place is shown.
    EXPECT_EQ(form.RemotePathText.Text(), "/NEW3/");
    EXPECT_EQ(form.Window().ActiveControl(), &form.PathListView);
    form.NewPathButton.UserClick();
    EXPECT_EQ(Items(form.PathListView), (std::vector<std::string>{"/NEW1/", "/NEW2/", "/NEW3/"}));
    // The list sorts the new mapping into second place, while the working copy appends it after
    // "/NEW3/".
    EXPECT_EQ(Remotes(form), (std::vector<std::string>{"/NEW1/", "/NEW3/", "/NEW2/"}));
}

TEST_F(PathsPageTest, DeletingTheLastOrOnlyItemAndDeletingNothing)
{
    Form1& form = Open();
    // Deleting with no mapping selected removes nothing but still marks the page as changed and
    // enables Apply.
    form.DeletePathButton.UserClick();
    EXPECT_TRUE(form.ApplyButton.Enabled());
    EXPECT_TRUE(form.Copy().pathsChanged);
    form.NewPathButton.UserClick();
    form.NewPathButton.UserClick();
    form.PathListView.UserClickItem(1);
    form.DeletePathButton.UserClick();
    // The deleted item was the last, so the selection moves to the one before it. Deleting that
    // one too leaves nothing to show, and both path fields turn blank.
    EXPECT_EQ(form.PathListView.SelectedItem(), &form.PathListView.Item(0));
    EXPECT_EQ(form.RemotePathText.Text(), "/NEW1/");
    form.DeletePathButton.UserClick();
    EXPECT_EQ(form.PathListView.Count(), 0);
    EXPECT_TRUE(form.Copy().paths.empty());
    EXPECT_EQ(form.RemotePathText.Text(), " ");
    EXPECT_EQ(form.LocalPathText.Text(), " ");
    form.ApplyButton.UserClick();
    // The exported text is compared in full, so a sub-key left behind by a deleted mapping would
    // fail here along with a wrong count.
    EXPECT_EQ(Export("Directory Mappings"), std::string("REGEDIT4\r\n\r\n[") + kRoot +
                                                "\\Directory Mappings]\r\n\"Number of Directories\"=\"0\"\r\n\r\n");
}

// Outer blanks are trimmed, then a slash is added at either end where it is missing. "docs"
// becomes "/docs/", "  /a b  " becomes "/a b/" with its inner blank kept, and both "" and "/" give
// the single slash of the root.
TEST_F(PathsPageTest, RemotePathIsNormalisedAndRenamed)
{
    struct Row {
        const char* typed;
        const char* result;
    };
    for (Row row : {Row{"docs", "/docs/"}, Row{"/", "/"}, Row{"", "/"}, Row{"  /a b  ", "/a b/"},
                    Row{"/x", "/x/"}, Row{"y/", "/y/"}}) {
        SCOPED_TRACE(row.typed);
        // The rows never click Apply, so their mappings are not stored and each new form starts
        // with an empty list. That is why exactly one item is expected.
        Form1 form(&boxes);
        ASSERT_EQ(form.Load(), 0);
        form.NewPathButton.UserClick();
        Rename(form, row.typed);
        EXPECT_EQ(form.RemotePathText.Text(), row.result);
        EXPECT_EQ(Items(form.PathListView), std::vector<std::string>{row.result});
        EXPECT_EQ(Remotes(form), std::vector<std::string>{row.result});
        // Renaming must leave the other columns as they were.
        EXPECT_EQ(form.PathListView.Item(0).subItems,
                  (std::vector<std::string>{schema::kDefaultLocalDirectory, "Y", "N", "Anyone", "-"}));
    }
}

// The limit applies to the finished path, not to the typed one. A slash and 198 letters make 199
// characters, and the closing slash that is added brings them to 200, one too many.
TEST_F(PathsPageTest, RemotePathRefusalsPutTheOldTextBack)
{
    struct Row {
        std::string typed;
        std::string message;
        std::string title;
    };
    const Row rows[] = {
        {"/NEW2/", "Directory is already mapped", "Kelvo! Server Control"},
        {"/new2/", "Directory is already mapped", "Kelvo! Server Control"},
        {"/a\\b/", "A remote path cannot contain \"\\\"", "Error"},
        {"/" + std::string(198, 'x'), "A remote path cannot be longer than 199 characters", "Error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        boxes = form::ScriptedMessageBoxes();
        Form1 form(&boxes);
        ASSERT_EQ(form.Load(), 0);
        form.NewPathButton.UserClick();
        form.NewPathButton.UserClick();
        // Creating the second mapping selected it, so the first has to be clicked before it can be
        // renamed.
        form.PathListView.UserClickItem(0);
        Rename(form, row.typed);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, row.message);
        EXPECT_EQ(boxes.shown[0].title, row.title);
        // After a refusal the box returns to the old path and neither mapping has changed.
        EXPECT_EQ(form.RemotePathText.Text(), "/NEW1/");
        EXPECT_EQ(Remotes(form), (std::vector<std::string>{"/NEW1/", "/NEW2/"}));
    }
    // Its own letter case may change.
    boxes = form::ScriptedMessageBoxes();
    Form1& form = Open();
    form.NewPathButton.UserClick();
    Rename(form, "/new1/");
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(Remotes(form), std::vector<std::string>{"/new1/"});
}

// The fields still check and tidy their text when no mapping is selected, but nothing is recorded.
// An empty local path is refused in the same way as a missing directory, and the focus goes back
// to its box.
TEST_F(PathsPageTest, EditsWhileNoMappingIsShownChangeOnlyTheField)
{
    Form1& form = Open();
    Rename(form, "docs");
    EXPECT_EQ(form.RemotePathText.Text(), "/docs/");
    EXPECT_FALSE(form.Copy().changed);
    form.LocalPathText.UserType("");
    Leave(form);
    EXPECT_EQ(Shown(), std::vector<std::string>{"Directory does not exist"});
    EXPECT_EQ(form.Window().ActiveControl(), &form.LocalPathText);
    form.LocalPathText.UserType(schema::kDefaultLocalDirectory);
    Leave(form);
    EXPECT_FALSE(form.Copy().changed);
}

// A refused directory keeps the focus in the box and the old value in the working copy. An
// accepted one loses its outer blanks and gains the system's separator at its end.
TEST_F(PathsPageTest, LocalPathMustBeAnExistingDirectory)
{
    kelvo::test::MakeDirectory(temp.File("www"));
    Form1& form = Open();
    form.NewPathButton.UserClick();
    form.LocalPathText.UserType(temp.File("nothing"));
    Leave(form);
    EXPECT_EQ(Shown(), std::vector<std::string>{"Directory does not exist"});
    EXPECT_EQ(form.Window().ActiveControl(), &form.LocalPathText);
    EXPECT_EQ(form.Copy().paths[0].local, schema::kDefaultLocalDirectory);
    form.LocalPathText.UserType(" " + temp.File("www") + " ");
    Leave(form);
    // The count is still the one from the refusal above, so the second attempt raised no message.
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(form.LocalPathText.Text(), Directory("www"));
    EXPECT_EQ(form.Copy().paths[0].local, Directory("www"));
    EXPECT_EQ(form.PathListView.Item(0).SubItem(1), Directory("www"));
}

// The form must tell a user's click from a control it sets itself. If filling the fields were
// recorded, showing one mapping could copy values onto another or enable Apply with nothing
// edited.
TEST_F(PathsPageTest, FieldsOfTheShownMappingApplyOnlyUserEdits)
{
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users]\r\n\"Number of Users\"=\"1\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\bob]\r\n");
    Form1& form = Open();
    form.NewPathButton.UserClick();
    form.NewPathButton.UserClick();
    // Applying clears the flags raised by the two new mappings, so the checks after the selection
    // see just what the selection itself does.
    form.ApplyButton.UserClick();
    // Selecting a mapping fills the fields without recording anything.
    form.PathListView.UserClickItem(0);
    EXPECT_FALSE(form.Copy().changed);
    EXPECT_FALSE(form.ApplyButton.Enabled());

    form.CGIScriptsOption.UserSelect();
    // SubItem counts from 1 where the subItems vector counts from 0, so column 3 is the scripting
    // letter, at vector index 2.
    EXPECT_EQ(form.PathListView.Item(0).SubItem(3), "C");
    EXPECT_EQ(form.Copy().paths[0].scripting, "CGI");

    // The listing box notes its focus in the trace, not in a box, then
    // records the click.
    TraceLines().clear();
    form.AllowDirListCheck.UserClick();
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"Got Focus"});
    EXPECT_FALSE(form.Copy().paths[0].allowDirList);
    EXPECT_EQ(form.PathListView.Item(0).SubItem(2), "N");

    // Entry 2 is the class B choice and entry 0 is "Anywhere". The working copy stores the full
    // text and the list shows its short form.
    form.AuthLocationCombo.UserSelect(2);
    EXPECT_EQ(form.Copy().paths[0].authLocation, "Class B Subnet");
    EXPECT_EQ(form.PathListView.Item(0).SubItem(5), "B");
    form.AuthLocationCombo.UserSelect(0);
    EXPECT_EQ(form.Copy().paths[0].authLocation, "Anywhere");
    EXPECT_EQ(form.PathListView.Item(0).SubItem(5), "-");

    // Stops the test if the entries differ, because the next line picks bob by position.
    ASSERT_EQ(form.AuthUserCombo.Entries(), (std::vector<std::string>{"Anyone", "bob"}));
    form.AuthUserCombo.UserSelect(1);
    EXPECT_EQ(form.Copy().paths[0].authUser, "bob");

    // Showing the other mapping changes the ticks and choices from code only.
    form.PathListView.UserClickItem(1);
    EXPECT_TRUE(form.AllowDirListCheck.Value());
    EXPECT_TRUE(form.NoScriptsOption.Value());
    EXPECT_EQ(form.AuthUserCombo.Text(), "Anyone");
    // The second mapping keeps its own user and listing flag although the controls held "bob" and
    // no tick a moment earlier.
    EXPECT_EQ(form.Copy().paths[1].authUser, "Anyone");
    EXPECT_TRUE(form.Copy().paths[1].allowDirList);
    EXPECT_TRUE(boxes.shown.empty());

    form.ApplyButton.UserClick();
    // All five values are written, including the local directory that was never edited.
    EXPECT_EQ(Export("Directory Mappings\\/NEW1/"),
              Comparable(std::string("REGEDIT4\r\n\r\n[") + kRoot +
                  "\\Directory Mappings\\/NEW1/]\r\n\"Local Directory\"=" +
                  QuoteRegText(schema::kDefaultLocalDirectory) + "\r\n"
                  "\"Authorized User\"=\"bob\"\r\n\"Allow Directory Listings\"=\"0\"\r\n"
                  "\"Scripting\"=\"CGI\"\r\n\"Authorized Location\"=\"Anywhere\"\r\n\r\n"));
}

// Columns count from 1 with the remote path first, so column 5 is the user. Sorting gives Anyone,
// bob, zed, which are "/b/", "/c/" and "/a/".
TEST_F(PathsPageTest, ColumnClickSortsAscendingOnly)
{
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n"
           "\"Number of Directories\"=\"3\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/a/]\r\n"
           "\"Authorized User\"=\"zed\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/b/]\r\n"
           "\"Authorized User\"=\"Anyone\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/c/]\r\n"
           "\"Authorized User\"=\"bob\"\r\n");
    Form1& form = Open();
    EXPECT_EQ(Items(form.PathListView), (std::vector<std::string>{"/a/", "/b/", "/c/"}));
    form.PathListView.UserClickColumn(5);
    EXPECT_EQ(Items(form.PathListView), (std::vector<std::string>{"/b/", "/c/", "/a/"}));
    // A second click on the same column keeps the order; it does not reverse it.
    form.PathListView.UserClickColumn(5);
    EXPECT_EQ(Items(form.PathListView), (std::vector<std::string>{"/b/", "/c/", "/a/"}));
    // Sorting rearranges the view and does not count as an edit.
    EXPECT_FALSE(form.Copy().changed);
}

}  // namespace
}  // namespace kelvo::panel::test
