/*
 * Carries out whole editing sessions page by page and compares the exported hive text in full, so
 * a missing, extra or reordered value fails as well as a wrong one. A session moves from box to
 * box mostly with Tab, because leaving a box is what makes the form check, complete or refuse its
 * text. Refused input is tried along the way, with the answer to its message box set up
 * beforehand. Apply then writes the edits, and Export reads them back.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "platform/password.h"
#include "tests/control_panel/qt/qt_fixture.h"

namespace kelvo::qt::test {
namespace {

// Adds what the page tests share: building expected export text, clicking list rows, and applying
// with a check of the button on both sides.
class PagesTest : public QtPanelTest {
protected:
    // Returns the header line of one key in the export format, line end included. Key("MIME\\CSS")
    // ends in \MIME\CSS] and a line break; the blank line after a key's values is left to the
    // caller.
    std::string Key(const std::string& below) const
    {
        return "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\" + below + "]\r\n";
    }

    // The item's rectangle is in viewport coordinates, so the click goes to the viewport and not
    // to the tree. The row must exist and its page must be in front.
    void ClickRow(QTreeWidget* tree, int row)
    {
        QRect rect = tree->visualItemRect(tree->topLevelItem(row));
        Click(tree->viewport(), rect.center());
    }

    void ClickRow(QListWidget* list, int row)
    {
        QRect rect = list->visualItemRect(list->item(row));
        Click(list->viewport(), rect.center());
    }

    void Apply()
    {
        auto* apply = Find<QPushButton>("ApplyButton");
        // An enabled button shows that the edits were noticed. A failure here returns from this
        // helper only; the calling test goes on.
        ASSERT_TRUE(apply->isEnabled());
        Click(apply);
        EXPECT_FALSE(apply->isEnabled());
    }
};

TEST_F(PagesTest, GeneralAndLogsByKeyboardAndMouse)
{
    // Both directories must exist: the first is typed below, and the second is imported as a
    // setting whose box would otherwise be refused when left.
    kelvo::test::MakeDirectory(temp.File("errors"));
    kelvo::test::MakeDirectory(temp.File("tmp"));
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
           "\"Temp Directory\"=\"" + temp.File("tmp/") + "\"\r\n");
    Open();
    auto* threads = Find<QLineEdit>("NumThreadsText");
    // Zero lies just below the accepted range of 1 to 100.
    TypeInto(threads, "0");
    AnswerNextBox();
    PressTab();
    ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 1; }));
    Settle();
    EXPECT_EQ(shownBoxes[0].second,
              "Number of threads must be set to a value between 1 and 100, 4 to 8 is recommended for light activity");
    EXPECT_EQ(dialog->focusWidget(), threads);
    TypeInto(threads, "8");
    PressTab();
    auto* errors = Find<QLineEdit>("ErrorMsgPathText");
    EXPECT_EQ(QApplication::focusWidget(), errors);
    // Selects and overtypes in place instead of using TypeInto, whose click would hide whether Tab
    // had really brought the focus here.
    QTest::keyClick(errors, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(errors, QString::fromStdString(temp.File("errors")));
    PressTab();
    // Leaving the box adds the closing slash to the directory.
    EXPECT_EQ(errors->text().toStdString(), temp.File("errors/"));

    ClickTab(1);
    Click(Find<QCheckBox>("CntLogEnabledCheck"));
    // Switching the log off disables the boxes that depend on it, but their settings survive: the
    // export below still has Count Files at 1.
    EXPECT_FALSE(Find<QCheckBox>("CntLogCountFilesCheck")->isEnabled());
    // One Apply saves the edits of both pages.
    Apply();
    // Values keep the order in which they were first set: the imported one first.
    EXPECT_EQ(Export("HTTPD"), "REGEDIT4\r\n\r\n" + Key("HTTPD") + "\"Temp Directory\"=\"" +
                                   temp.File("tmp/") + "\"\r\n"
                                   "\"Port Number\"=\"80\"\r\n\"Number of Threads\"=\"8\"\r\n"
                                   "\"Error Message Path\"=\"" + temp.File("errors/") + "\"\r\n\r\n");
    EXPECT_EQ(Export("Logs\\HTTPD Count"),
              "REGEDIT4\r\n\r\n" + Key("Logs\\HTTPD Count") +
                  "\"Enabled\"=\"0\"\r\n\"Count Files\"=\"1\"\r\n\"Count Connects\"=\"0\"\r\n"
                  "\"Count KBytes\"=\"1\"\r\n\r\n");
}

// Creates one mapping from its default name to a complete entry, with a missing directory refused
// on the way.
TEST_F(PagesTest, PathsByKeyboardAndMouse)
{
    kelvo::test::MakeDirectory(temp.File("www"));
    Open();
    ClickTab(2);
    Click(Find<QPushButton>("NewPathButton"));
    auto* remote = Find<QLineEdit>("RemotePathText");
    EXPECT_EQ(remote->text(), "/NEW1/");
    TypeInto(remote, "docs");
    PressTab();
    // Slashes are added on both sides when the box is left, so docs becomes /docs/.
    EXPECT_EQ(remote->text(), "/docs/");
    auto* local = Find<QLineEdit>("LocalPathText");
    EXPECT_EQ(QApplication::focusWidget(), local);
    // A directory that does not exist keeps the focus in the box.
    QTest::keyClick(local, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(local, QString::fromStdString(temp.File("nowhere")));
    AnswerNextBox();
    PressTab();
    // Wait for the message, then settle, so that the focus has been put back before it is checked.
    ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 1; }));
    Settle();
    EXPECT_EQ(shownBoxes[0].second, "Directory does not exist");
    EXPECT_EQ(dialog->focusWidget(), local);
    TypeInto(local, QString::fromStdString(temp.File("www")));
    // This click also takes the focus from the path box, so the corrected directory is accepted
    // without a Tab; the export shows it with its closing slash.
    Click(Find<QRadioButton>("CGIScriptsOption"));
    // The listing box takes the focus and the click without a box.
    Click(Find<QCheckBox>("AllowDirListCheck"));
    // The count is still the one from the missing directory, so neither click raised a message.
    EXPECT_EQ(shownBoxes.size(), 1u);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // With CGI chosen, the click on the listing box leaves the setting off.
    EXPECT_FALSE(panel->Copy().paths[0].allowDirList);
    auto* location = Find<QComboBox>("AuthLocationCombo");
    Click(location);
    // An open drop-down would take the arrow keys itself. Escape closes it so that they reach the
    // combo box.
    if (QWidget* popup = QApplication::activePopupWidget()) QTest::keyClick(popup, Qt::Key_Escape);
    Settle();
    // Each Down moves the selection one entry on, and two of them end at Class B Subnet.
    QTest::keyClick(location, Qt::Key_Down);
    QTest::keyClick(location, Qt::Key_Down);
    Settle();
    EXPECT_EQ(location->currentText(), "Class B Subnet");
    auto* tree = Find<QTreeWidget>("PathListView");
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    // The list shows only the letter, while the hive stores the whole text.
    EXPECT_EQ(tree->topLevelItem(0)->text(5), "B");
    Apply();
    EXPECT_EQ(Export("Directory Mappings"),
              "REGEDIT4\r\n\r\n" + Key("Directory Mappings") + "\"Number of Directories\"=\"1\"\r\n\r\n" +
                  Key("Directory Mappings\\/docs/") + "\"Local Directory\"=\"" + temp.File("www/") +
                  "\"\r\n\"Authorized User\"=\"Anyone\"\r\n\"Allow Directory Listings\"=\"0\"\r\n"
                  "\"Scripting\"=\"CGI\"\r\n\"Authorized Location\"=\"Class B Subnet\"\r\n\r\n");
}

// Builds a user and a group, joins them, and finally removes the user's password again.
TEST_F(PagesTest, UsersByKeyboardAndMouse)
{
    Open();
    ClickTab(3);
    Click(Find<QPushButton>("NewUserButton"));
    auto* users = Find<QListWidget>("UserList");
    // The new user is selected by a click before its name and password are edited.
    ClickRow(users, 0);
    auto* name = Find<QLineEdit>("CurUserNameText");
    EXPECT_EQ(name->text(), "NewU1");
    TypeInto(name, "demo");
    PressTab();
    auto* password = Find<QLineEdit>("CurUserPasswordText");
    EXPECT_EQ(QApplication::focusWidget(), password);
    QTest::keyClicks(password, "Secret");
    PressTab();

    Click(Find<QPushButton>("NewGroupButton"));
    auto* groups = Find<QListWidget>("GroupList");
    ClickRow(groups, 0);
    auto* groupName = Find<QLineEdit>("CurGroupNameText");
    // Differs from the reserved name only in case and is refused all the same.
    TypeInto(groupName, "anyone");
    AnswerNextBox();
    PressTab();
    ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 1; }));
    Settle();
    EXPECT_EQ(shownBoxes[0], (std::pair<std::string, std::string>{"Error", "\"Anyone\" is reserved, pick another name"}));
    // A refused name is undone: the box shows the earlier name again, not the typed one.
    EXPECT_EQ(groupName->text(), "NewG1");
    TypeInto(groupName, "staff");
    PressTab();
    // Both a group and a user are selected before the button is pressed, since it adds the one to
    // the other.
    ClickRow(groups, 0);
    ClickRow(users, 0);
    Click(Find<QPushButton>("AddMemberButton"));
    EXPECT_EQ(Find<QListWidget>("MemberList")->count(), 1);
    Apply();

    // The settings hold a hash, not the typed text, so the expected export is built from the
    // stored value. It was typed as Secret and must verify as SECRET.
    std::string stored(panel->Copy().users[0].password.view());
    EXPECT_TRUE(VerifyPasswordHash(stored, "SECRET"));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Export("Users"), "REGEDIT4\r\n\r\n" + Key("Users") + "\"Number of Users\"=\"1\"\r\n\r\n" +
                                   Key("Users\\demo") + "\"Password\"=\"" + stored + "\"\r\n\r\n");
    // The member's key has no values; its presence alone records the membership.
    EXPECT_EQ(Export("Groups"), "REGEDIT4\r\n\r\n" + Key("Groups") + "\"Number of Groups\"=\"1\"\r\n\r\n" +
                                    Key("Groups\\staff") + "\"Number of Members\"=\"1\"\r\n\r\n" +
                                    Key("Groups\\staff\\Members") + "\r\n" +
                                    Key("Groups\\staff\\Members\\demo") + "\r\n");

    // The stored password never shows; Delete in the empty box removes it.
    ClickRow(users, 0);
    EXPECT_EQ(password->text(), "");
    // The placeholder is the only sign in the box that a password exists, as its text stays empty.
    EXPECT_EQ(password->placeholderText(), "(set)");
    Click(password);
    // With no text to delete, the key would do nothing in a plain line edit; here it marks the
    // password for removal, which Apply then writes.
    QTest::keyClick(password, Qt::Key_Delete);
    Settle();
    EXPECT_EQ(password->placeholderText(), "(none)");
    PressTab();
    Apply();
    EXPECT_EQ(Export("Users\\demo"), "REGEDIT4\r\n\r\n" + Key("Users\\demo") + "\"Password\"=\"\"\r\n\r\n");
}

TEST_F(PagesTest, MimeByKeyboardAndMouse)
{
    // Importing one type fixes the starting list, so the new entry is the second row.
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n\"Number of Types\"=\"1\"\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\HTML]\r\n"
           "\"MIME Description\"=\"text/html\"\r\n");
    Open();
    ClickTab(4);
    Click(Find<QPushButton>("NewMIMETypeButton"));
    auto* tree = Find<QTreeWidget>("MIMEListView");
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    ClickRow(tree, 1);
    auto* extension = Find<QLineEdit>("MIMEFileExtText");
    EXPECT_EQ(extension->text(), "NEW1");
    // Clashes with the imported HTML although the case differs.
    TypeInto(extension, "html");
    AnswerNextBox();
    PressTab();
    ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 1; }));
    Settle();
    EXPECT_EQ(shownBoxes[0].second, "Type is already mapped");
    // As with group names, a refused extension gives way to the earlier one.
    EXPECT_EQ(extension->text(), "NEW1");
    TypeInto(extension, "CSS");
    PressTab();
    auto* description = Find<QLineEdit>("MIMEDescriptionText");
    EXPECT_EQ(QApplication::focusWidget(), description);
    QTest::keyClick(description, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(description, "text/css");
    PressTab();
    Apply();
    // CSS is expected before HTML although HTML was there first: keys do not follow the order of
    // creation, as values do.
    EXPECT_EQ(Export("MIME"), "REGEDIT4\r\n\r\n" + Key("MIME") + "\"Number of Types\"=\"2\"\r\n\r\n" +
                                  Key("MIME\\CSS") + "\"MIME Description\"=\"text/css\"\r\n\r\n" +
                                  Key("MIME\\HTML") + "\"MIME Description\"=\"text/html\"\r\n\r\n");
}

}  // namespace
}  // namespace kelvo::qt::test
