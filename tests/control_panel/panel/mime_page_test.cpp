/*
 * Drives the MIME type page the way a user would, by clicking, typing and moving the focus, and
 * checks the list, the two edit boxes and the working copy after each step. Typed text takes
 * effect when its box loses the focus, so each edit is followed by Leave. The hive changes when
 * Apply is clicked, and tests that look at stored values click it first. Some tests start from an
 * emptied type table, the others from the twelve defaults that Load writes.
 */
#include <gtest/gtest.h>

#include "control_panel/panel/names.h"
#include "tests/control_panel/panel/panel_fixture.h"

namespace kelvo::panel::test {
namespace {

// Helpers shared by the page's tests. IndexOf and Select work on the list as shown, while
// Extensions reads the working copy, whose order can differ.
class MimePageTest : public PanelTest {
protected:
    // Moving the focus to the tab strip takes it away from the edited box, and that is what makes
    // the form check and record the text.
    void Leave(Form1& form) { form.Window().UserFocus(form.TabStrip1); }

    static int IndexOf(const form::ListView& view, const std::string& text)
    {
        // The comparison is exact, letter case included, so "HTM" is no longer found once it has
        // been renamed to "htm".
        for (int i = 0; i < view.Count(); ++i)
            if (view.Item(i).text == text) return i;
        return -1;
    }

    void Select(Form1& form, const std::string& extension)
    {
        // The extension must be in the list; otherwise the -1 from IndexOf is passed on as the
        // item to click.
        form.MIMEListView.UserClickItem(IndexOf(form.MIMEListView, extension));
    }

    static std::vector<std::string> Extensions(const Form1& form)
    {
        std::vector<std::string> texts;
        for (const MimeEntry& type : form.Copy().mimeTypes) texts.emplace_back(type.extension.view());
        return texts;
    }

    // A hive with no types at all, so the tables stay short.
    void EmptyMime() { Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n\"Number of Types\"=\"0\"\r\n"); }
};

// New types take the lowest free number and go to the end of the working copy. After NEW1 is
// deleted, NEW2 remains and the next new type is NEW1 again, giving the order NEW2, NEW1.
TEST_F(MimePageTest, NewTypeNumbersItsTypesAndSavesABlankDescription)
{
    EmptyMime();
    Form1& form = Open();
    form.NewMIMETypeButton.UserClick();
    form.NewMIMETypeButton.UserClick();
    EXPECT_EQ(Extensions(form), (std::vector<std::string>{"NEW1", "NEW2"}));
    EXPECT_EQ(form.MIMEListView.Item(0).SubItem(1), "");
    // Adding a type does not select it, so the extension box stays blank until an item is clicked
    // or a deletion moves the selection.
    EXPECT_EQ(form.MIMEListView.SelectedItem(), nullptr);
    EXPECT_EQ(form.MIMEFileExtText.Text(), " ");
    Select(form, "NEW1");
    form.DeleteMIMETypeButton.UserClick();
    EXPECT_EQ(form.MIMEFileExtText.Text(), "NEW2");
    form.NewMIMETypeButton.UserClick();
    EXPECT_EQ(Extensions(form), (std::vector<std::string>{"NEW2", "NEW1"}));
    form.ApplyButton.UserClick();
    // An empty description is stored as one blank. Loading drops trailing blanks, so the second
    // form below reads it back as empty.
    EXPECT_NE(Export("MIME\\NEW1").find("\"MIME Description\"=\" \""), std::string::npos);

    Form1 again(&boxes);
    ASSERT_EQ(again.Load(), 0);
    EXPECT_EQ(again.Copy().mimeTypes[0].description, "");
    // With new1 present, New Type makes NEW2.
    Form1& fresh = again;
    Select(fresh, "NEW2");
    fresh.DeleteMIMETypeButton.UserClick();
    Select(fresh, "NEW1");
    fresh.MIMEFileExtText.UserType("new1");
    Leave(fresh);
    // The search for a free name ignores letter case: "new1" already occupies NEW1, so the next
    // number is 2.
    fresh.NewMIMETypeButton.UserClick();
    EXPECT_EQ(Extensions(fresh), (std::vector<std::string>{"new1", "NEW2"}));
}

// Each row renames one of the default types. Duplicates are found without regard to case, but a
// type never clashes with itself: "html" is refused for HTM because HTML exists, while "htm" is
// accepted.
TEST_F(MimePageTest, ExtensionEditsAndTheirRefusals)
{
    struct Row {
        const char* from;
        std::string typed;
        std::string message;  // "" when accepted
        std::string title;
    };
    const Row rows[] = {
        {"GIF", "JPG", "Type is already mapped", "Kelvo! Server Control"},
        {"HTM", "html", "Type is already mapped", "Kelvo! Server Control"},
        {"HTM", "htm", "", ""},
        {"HTM", " PNG ", "", ""},
        {"GIF", "", "An extension cannot be empty", "Error"},
        {"GIF", "a\\b", "An extension cannot contain \"\\\"", "Error"},
        // The box takes no more than an extension holds.
        {"GIF", "ABCDEFGHIJ", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        // The row's index names its registry. Subtracting the array start works because row is a
        // reference into the array; a copy would have an unrelated address.
        registry.UseFresh(std::to_string(&row - rows));
        // The messages pile up in the fixture's object, so it is reset for each row to keep the
        // count of one meaningful.
        boxes = form::ScriptedMessageBoxes();
        Form1 form(&boxes);
        ASSERT_EQ(form.Load(), 0);
        Select(form, row.from);
        std::string description = form.MIMEDescriptionText.Text();
        form.MIMEFileExtText.UserType(row.typed);
        Leave(form);
        if (row.message.empty()) {
            // Repeats the form's own steps: outer blanks go first, then the text is held to nine
            // characters, so " PNG " becomes "PNG" and "ABCDEFGHIJ" becomes "ABCDEFGHI".
            std::string renamed = TrimBlanks(row.typed).substr(0, 9);
            EXPECT_TRUE(boxes.shown.empty());
            EXPECT_EQ(IndexOf(form.MIMEListView, row.from), -1);
            ASSERT_NE(IndexOf(form.MIMEListView, renamed), -1);
            // A rename carries the description along, and the item stays selected under its new
            // name.
            EXPECT_EQ(form.MIMEListView.Item(IndexOf(form.MIMEListView, renamed)).SubItem(1), description);
            EXPECT_EQ(form.MIMEListView.SelectedItem()->text, renamed);
            EXPECT_TRUE(form.Copy().mimeChanged);
        } else {
            ASSERT_EQ(boxes.shown.size(), 1u);
            EXPECT_EQ(boxes.shown[0].text, row.message);
            EXPECT_EQ(boxes.shown[0].title, row.title);
            // A refused edit puts the old extension back in the box and records no change.
            EXPECT_EQ(form.MIMEFileExtText.Text(), row.from);
            EXPECT_FALSE(form.Copy().changed);
        }
    }
}

// Retyping the same text is no edit, so Apply stays disabled. Outer blanks are removed before the
// text is stored and shown again.
TEST_F(MimePageTest, DescriptionEditsApplyOnlyWhenChanged)
{
    Form1& form = Open();
    Select(form, "TXT");
    form.MIMEDescriptionText.UserType("text/plain");
    Leave(form);
    EXPECT_FALSE(form.ApplyButton.Enabled());
    form.MIMEDescriptionText.UserType(" text/x-plain ");
    Leave(form);
    EXPECT_TRUE(form.ApplyButton.Enabled());
    EXPECT_EQ(form.MIMEDescriptionText.Text(), "text/x-plain");
    EXPECT_EQ(form.MIMEListView.Item(IndexOf(form.MIMEListView, "TXT")).SubItem(1), "text/x-plain");
    // The box takes no more than a description holds.
    form.MIMEDescriptionText.UserType(std::string(100, 'd'));
    Leave(form);
    EXPECT_TRUE(boxes.shown.empty());
    // Of the 100 typed characters 99 are kept, and the cut happens without a message.
    EXPECT_EQ(form.MIMEDescriptionText.Text(), std::string(99, 'd'));
    form.ApplyButton.UserClick();
    EXPECT_NE(Export("MIME\\TXT").find("\"MIME Description\"=\"" + std::string(99, 'd') + "\""),
              std::string::npos);
    EXPECT_NE(Export("MIME").find("\"Number of Types\"=\"12\""), std::string::npos);
}

TEST_F(MimePageTest, DeleteSelectsTheNextOrLastAndAnEmptyListStillCounts)
{
    EmptyMime();
    Form1& form = Open();
    // Nothing is selected and the table is empty, yet the click still marks the panel as changed.
    form.DeleteMIMETypeButton.UserClick();
    EXPECT_TRUE(form.ApplyButton.Enabled());
    form.NewMIMETypeButton.UserClick();
    form.NewMIMETypeButton.UserClick();
    Select(form, "NEW2");
    form.DeleteMIMETypeButton.UserClick();
    // NEW2 was the last item, so the selection falls back to the one before it and the focus goes
    // to the list.
    EXPECT_EQ(form.MIMEListView.SelectedItem()->text, "NEW1");
    EXPECT_EQ(form.MIMEFileExtText.Text(), "NEW1");
    EXPECT_EQ(form.Window().ActiveControl(), &form.MIMEListView);
    form.DeleteMIMETypeButton.UserClick();
    EXPECT_EQ(form.MIMEFileExtText.Text(), " ");
    EXPECT_EQ(form.MIMEDescriptionText.Text(), " ");
    EXPECT_TRUE(form.Copy().mimeTypes.empty());
}

// Without a selected type the boxes still tidy their text on leaving, but there is no entry to
// write it to, so the working copy keeps its twelve types.
TEST_F(MimePageTest, TypingWhileNoTypeIsShownChangesOnlyTheBox)
{
    Form1& form = Open();
    form.MIMEFileExtText.UserType(" CSS ");
    Leave(form);
    form.MIMEDescriptionText.UserType("text/css");
    Leave(form);
    EXPECT_EQ(form.MIMEFileExtText.Text(), "CSS");
    EXPECT_FALSE(form.Copy().changed);
    EXPECT_EQ(form.Copy().mimeTypes.size(), 12u);
}

}  // namespace
}  // namespace kelvo::panel::test
