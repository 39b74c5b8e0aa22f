/*
 * Tests how Form1 handles users and groups: adding, renaming and deleting names, group membership
 * and the password box. Tests with stored data import a small registry first, then select entries
 * and type as a user would, and move the focus away, since typed text takes effect on leaving a
 * box. The results are checked in the lists, in the working copy behind them and, after Apply, in
 * the exported registry. Lists and copy can differ in order, so an index is valid for one of them
 * only.
 */
#include <gtest/gtest.h>

#include "platform/password.h"
#include "tests/control_panel/panel/panel_fixture.h"

namespace kelvo::panel::test {
namespace {

// The shared starting point. bob is the one user with a password, the one member of staff and the
// user of a mapping, while alice and carol are none of these. The mapping spells the name BOB, so
// refusing the delete and following the rename work only if names are matched without regard to
// case.
const char* const kUsersAndGroups =
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users]\r\n\"Number of Users\"=\"3\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\alice]\r\n\"Password\"=\"\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\bob]\r\n\"Password\"=\"$argon2id$old\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\carol]\r\n\"Password\"=\"\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups]\r\n\"Number of Groups\"=\"1\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff]\r\n\"Number of Members\"=\"1\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff\\Members\\bob]\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n"
    "\"Number of Directories\"=\"2\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/bob/]\r\n"
    "\"Local Directory\"=\"/\"\r\n\"Authorized User\"=\"BOB\"\r\n\"Scripting\"=\"None\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/staff/]\r\n"
    "\"Local Directory\"=\"/\"\r\n\"Authorized User\"=\"staff\"\r\n\"Scripting\"=\"None\"\r\n";

class UsersPageTest : public PanelTest {
protected:
    // Typed text is applied when its box loses the focus, so a test calls this after UserType and
    // before it checks the result.
    void Leave(Form1& form) { form.Window().UserFocus(form.TabStrip1); }

    static int IndexOf(const form::EntryList& list, const std::string& text)
    {
        for (int i = 0; i < list.ListCount(); ++i)
            if (list.List(i) == text) return i;
        return -1;
    }

    // A name that is not listed gives -1, which leaves no user selected, so it has to be spelled
    // exactly as the list shows it.
    void SelectUser(Form1& form, const std::string& name) { form.UserList.UserSelect(IndexOf(form.UserList, name)); }
    void SelectGroup(Form1& form, const std::string& name)
    {
        form.GroupList.UserSelect(IndexOf(form.GroupList, name));
    }

    // Returns the names in the order of the working copy, where new users are appended, which need
    // not be the order of UserList.
    static std::vector<std::string> UserNames(const Form1& form)
    {
        std::vector<std::string> names;
        for (const UserEntry& user : form.Copy().users) names.emplace_back(user.name.view());
        return names;
    }
};

TEST_F(UsersPageTest, NewUserAndNewGroupTakeTheFirstFreeNumberOfTheirKind)
{
    Form1& form = Open();
    form.NewGroupButton.UserClick();
    EXPECT_EQ(form.GroupList.Entries(), std::vector<std::string>{"NewG1"});
    form.NewUserButton.UserClick();
    EXPECT_EQ(UserNames(form), std::vector<std::string>{"NewU1"});
    SelectUser(form, "NewU1");
    // The lower-case newu2 occupies number 2. Of the next two users, the first takes the free
    // NewU1, and the second skips 2 and becomes NewU3.
    form.CurUserNameText.UserType("newu2");
    Leave(form);
    form.NewUserButton.UserClick();
    form.NewUserButton.UserClick();
    EXPECT_EQ(UserNames(form), (std::vector<std::string>{"newu2", "NewU1", "NewU3"}));
    EXPECT_EQ(form.UserList.ListIndex(), IndexOf(form.UserList, "newu2"));
    // Groups and users share the combo after Anyone, sorted without regard to case: newu2 stands
    // before NewU3, where plain byte order would put it last.
    EXPECT_EQ(form.AuthUserCombo.Entries(),
              (std::vector<std::string>{"Anyone", "NewG1", "NewU1", "newu2", "NewU3"}));

    // With NewG2 added and NewG1 deleted, number 1 is free again. The list sorts the new NewG1 to
    // the front, but the copy appends it after NewG2, which gives it index 1.
    form.NewGroupButton.UserClick();
    SelectGroup(form, "NewG1");
    form.DeleteGroupButton.UserClick();
    form.NewGroupButton.UserClick();
    EXPECT_EQ(form.GroupList.Entries(), (std::vector<std::string>{"NewG1", "NewG2"}));
    EXPECT_EQ(form.Copy().groups[1].name, "NewG1");
    EXPECT_TRUE(form.Copy().usersChanged);

    // A group of the same name does not take a user's number.
    Form1 other(&boxes);
    // The first form was never saved, so this one loads a registry without its users and groups.
    ASSERT_EQ(other.Load(), 0);
    other.NewGroupButton.UserClick();
    SelectGroup(other, "NewG1");
    other.CurGroupNameText.UserType("NewU1");
    Leave(other);
    // Numbering looks only at users, so NewU1 is handed out although a group now has that name.
    // Typing such a name in a rename is refused instead.
    other.NewUserButton.UserClick();
    EXPECT_EQ(UserNames(other), std::vector<std::string>{"NewU1"});
}

TEST_F(UsersPageTest, DeletingANameAMappingUsesIsRefused)
{
    Import(kUsersAndGroups);
    Form1& form = Open();
    SelectUser(form, "bob");
    form.DeleteUserButton.UserClick();
    SelectGroup(form, "staff");
    form.DeleteGroupButton.UserClick();
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].text, "There is a path mapped for this user, please change or delete it first");
    EXPECT_EQ(boxes.shown[1].text, "There is a path mapped for this group, please change or delete it first");
    EXPECT_EQ(boxes.shown[0].title, "Error");
    EXPECT_FALSE(form.Copy().changed);
    EXPECT_EQ(form.Copy().users.size(), 3u);
}

TEST_F(UsersPageTest, DeletingAMemberUserKeepsTheMembership)
{
    Import(kUsersAndGroups);
    Form1& form = Open();
    SelectGroup(form, "staff");
    // AddMemberButton works on the selected group and the selected user. carol is used because no
    // mapping names that user, so the delete goes through.
    SelectUser(form, "carol");
    form.AddMemberButton.UserClick();
    form.DeleteUserButton.UserClick();
    EXPECT_EQ(UserNames(form), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(IndexOf(form.AuthUserCombo, "carol"), -1);
    EXPECT_EQ(form.CurUserNameText.Text(), "");
    // Membership is a name kept in the group, not tied to the user entry: carol stays as the
    // second member after bob, though the user is gone from the copy and the combo.
    ASSERT_EQ(form.Copy().groups[0].members.size(), 2u);
    EXPECT_EQ(form.Copy().groups[0].members[1], "carol");
}

TEST_F(UsersPageTest, RenameRefusalsSayWhyAndPutTheNameBack)
{
    struct Row {
        const char* name;
        bool user;
        std::string typed;
        std::string message;
    };
    // Typing Bob over bob is refused too, because the comparison ignores case and does not leave
    // out the entry being renamed. Names must also differ between users and groups, so Staff is
    // refused for a user and carol for a group.
    const Row rows[] = {
        {"reserved", true, "anyone", "\"Anyone\" is reserved, pick another name"},
        {"reserved upper", true, "ANYONE", "\"Anyone\" is reserved, pick another name"},
        {"own case", true, "Bob", "There already is a user with this name, pick another name"},
        {"other user", true, "ALICE", "There already is a user with this name, pick another name"},
        {"user to group", true, "Staff", "There is a group with this name, pick another name"},
        {"group reserved", false, "Anyone", "\"Anyone\" is reserved, pick another name"},
        {"group own case", false, "STAFF", "There already is a group with this name, pick another name"},
        {"group to user", false, "carol", "There is a user with this name, pick another name"},
        {"empty", true, "", "A user name cannot be empty"},
        {"backslash", true, "a\\b", "A user name cannot contain \"\\\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boxes = form::ScriptedMessageBoxes();
        Import(kUsersAndGroups);
        Form1 form(&boxes);
        ASSERT_EQ(form.Load(), 0);
        // The local variable form does not hide the namespace here, because a name before :: is
        // looked up only among namespaces, types and templates.
        form::TextBox& box = row.user ? form.CurUserNameText : form.CurGroupNameText;
        if (row.user)
            SelectUser(form, "bob");
        else
            SelectGroup(form, "staff");
        box.UserType(row.typed);
        Leave(form);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, row.message);
        EXPECT_EQ(boxes.shown[0].title, "Error");
        EXPECT_EQ(box.Text(), row.user ? "bob" : "staff");
        EXPECT_FALSE(form.Copy().changed);
    }
}

TEST_F(UsersPageTest, NameBoxesTakeNoMoreThanANameHolds)
{
    Import(kUsersAndGroups);
    Form1& form = Open();
    SelectUser(form, "bob");
    // Forty characters go in and 39 are kept. Unlike the refused names, an overlong one is cut
    // without a message and the rename goes through.
    form.CurUserNameText.UserType(std::string(40, 'u'));
    Leave(form);
    SelectGroup(form, "staff");
    form.CurGroupNameText.UserType(std::string(40, 'g'));
    Leave(form);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(form.UserList.Text(), std::string(39, 'u'));
    EXPECT_EQ(form.GroupList.Text(), std::string(39, 'g'));
}

TEST_F(UsersPageTest, RenamingAUserRipplesIntoMembersTheComboAndTheMappings)
{
    Import(kUsersAndGroups);
    Form1& form = Open();
    SelectGroup(form, "staff");
    SelectUser(form, "bob");
    EXPECT_EQ(form.CurUserPasswordText.Placeholder(), "(set)");
    form.CurUserNameText.UserType("robert");
    Leave(form);
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(UserNames(form), (std::vector<std::string>{"alice", "robert", "carol"}));
    EXPECT_EQ(form.UserList.Text(), "robert");
    EXPECT_EQ(form.CurUserNameText.Text(), "robert");
    EXPECT_EQ(form.MemberList.Entries(), std::vector<std::string>{"robert"});
    EXPECT_EQ(form.MemberList.Text(), "robert");
    EXPECT_EQ(form.GroupList.Text(), "staff");
    EXPECT_EQ(form.Copy().groups[0].members[0], "robert");
    EXPECT_EQ(IndexOf(form.AuthUserCombo, "bob"), -1);
    EXPECT_NE(IndexOf(form.AuthUserCombo, "robert"), -1);
    // The mapping held BOB, which is matched without regard to case and replaced by the new name.
    // Column 4 of the path list shows the same value.
    EXPECT_EQ(form.Copy().paths[0].authUser, "robert");
    EXPECT_EQ(form.PathListView.Item(0).SubItem(4), "robert");

    SelectGroup(form, "staff");
    form.CurGroupNameText.UserType("team");
    Leave(form);
    EXPECT_EQ(form.GroupList.Entries(), std::vector<std::string>{"team"});
    EXPECT_EQ(form.GroupList.Text(), "team");
    EXPECT_EQ(form.Copy().paths[1].authUser, "team");
    EXPECT_EQ(form.PathListView.Item(1).SubItem(4), "team");

    form.ApplyButton.UserClick();
    std::string users = Export("Users");
    EXPECT_NE(users.find("\\Users\\robert]\r\n\"Password\"=\"$argon2id$old\""), std::string::npos);
    EXPECT_NE(Export("Groups").find("\\Groups\\team\\Members\\robert]"), std::string::npos);
    // The key of the mapping stays /bob/, because that is its remote path and not a reference to
    // the user.
    EXPECT_NE(Export("Directory Mappings\\/bob/").find("\"Authorized User\"=\"robert\""), std::string::npos);
}

TEST_F(UsersPageTest, MembersFollowTheSortedListAndSaveInThatOrder)
{
    Import(kUsersAndGroups);
    Form1& form = Open();
    SelectGroup(form, "staff");
    // The second carol changes nothing, so with bob already in the group the result is three
    // members, not four.
    for (const char* user : {"carol", "alice", "carol"}) {
        SelectUser(form, user);
        form.AddMemberButton.UserClick();
    }
    EXPECT_EQ(form.MemberList.Entries(), (std::vector<std::string>{"alice", "bob", "carol"}));
    ASSERT_EQ(form.Copy().groups[0].members.size(), 3u);
    // alice joined last but comes first in the copy, which follows the sorted list. This lets an
    // index in the list stand for the same member in the copy, as when index 1 removes bob.
    EXPECT_EQ(form.Copy().groups[0].members[0], "alice");
    form.MemberList.UserSelect(1);
    form.RemoveMemberButton.UserClick();
    EXPECT_EQ(form.MemberList.Entries(), (std::vector<std::string>{"alice", "carol"}));
    form.ApplyButton.UserClick();
    std::string groups = Export("Groups");
    EXPECT_NE(groups.find("\"Number of Members\"=\"2\""), std::string::npos);
    EXPECT_LT(groups.find("Members\\alice]"), groups.find("Members\\carol]"));
    EXPECT_EQ(groups.find("Members\\bob]"), std::string::npos);
}

// The box never shows a stored password: it is empty, with a placeholder
// saying whether one is set. Typing replaces the password, leaving the box
// empty keeps it, and Delete in the empty box removes it.
TEST_F(UsersPageTest, PasswordBoxNeverShowsTheStoredPasswordAndRemovingItIsExplicit)
{
    Import(kUsersAndGroups);
    Form1& form = Open();
    // With no user selected there is no password to describe, so the placeholder is empty rather
    // than "(none)".
    EXPECT_EQ(form.CurUserPasswordText.Placeholder(), "");
    SelectUser(form, "bob");
    EXPECT_EQ(form.CurUserPasswordText.Text(), "");
    EXPECT_EQ(form.CurUserPasswordText.Placeholder(), "(set)");
    form.Window().UserFocus(form.CurUserPasswordText);
    Leave(form);
    EXPECT_FALSE(form.ApplyButton.Enabled());
    EXPECT_EQ(form.Copy().users[1].password, "$argon2id$old");

    SelectUser(form, "alice");
    EXPECT_EQ(form.CurUserPasswordText.Placeholder(), "(none)");
    form.CurUserPasswordText.UserType("");
    Leave(form);
    EXPECT_FALSE(form.ApplyButton.Enabled());
    form.CurUserPasswordText.UserType("Secret");
    Leave(form);
    EXPECT_TRUE(form.ApplyButton.Enabled());
    std::string stored(form.Copy().users[0].password.view());
    EXPECT_TRUE(IsPasswordHash(stored));
    // Secret was typed and secret is accepted, so the hash has to match the lower-case spelling as
    // well.
    EXPECT_TRUE(VerifyPasswordHash(stored, "secret"));
    EXPECT_EQ(form.CurUserPasswordText.Text(), "");
    EXPECT_EQ(form.CurUserPasswordText.Placeholder(), "(set)");
    EXPECT_TRUE(form.CurUserPasswordText.Masked());
    form.ApplyButton.UserClick();
    EXPECT_NE(Export("Users\\alice").find(stored), std::string::npos);

    // Typing and erasing again is no removal.
    form.CurUserPasswordText.UserType("x");
    // The box ends up empty after an edit, but no clear was requested, so the password just saved
    // is kept.
    form.CurUserPasswordText.ReportEdit("");
    Leave(form);
    EXPECT_FALSE(form.ApplyButton.Enabled());
    // Delete in the empty box says so at once and removes the password on leaving.
    form.CurUserPasswordText.UserRequestClear();
    EXPECT_EQ(form.CurUserPasswordText.Placeholder(), "(none)");
    Leave(form);
    EXPECT_TRUE(form.ApplyButton.Enabled());
    // Removal is held as an empty text, and after Apply the Password value is still there with
    // nothing in it.
    EXPECT_EQ(form.Copy().users[0].password, "");
    form.ApplyButton.UserClick();
    EXPECT_NE(Export("Users\\alice").find("\"Password\"=\"\""), std::string::npos);

    // A password longer than a login can carry is refused with a message.
    boxes.shown.clear();
    // 128 characters are one too many and 127, tried next, are the most accepted. The refused text
    // changes nothing, so Apply stays disabled from the last save.
    form.CurUserPasswordText.UserType(std::string(128, 'p'));
    Leave(form);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "A password cannot be longer than 127 characters");
    EXPECT_EQ(boxes.shown[0].title, "Error");
    EXPECT_FALSE(form.ApplyButton.Enabled());
    form.CurUserPasswordText.UserType(std::string(127, 'p'));
    Leave(form);
    EXPECT_TRUE(VerifyPasswordHash(form.Copy().users[0].password.view(), std::string(127, 'p')));

    // Without a user selected the box is never applied.
    form.ApplyButton.UserClick();
    SelectUser(form, "bob");
    form.UserList.UserSelect(-1);
    form.CurUserPasswordText.UserType("x");
    Leave(form);
    form.CurUserPasswordText.UserRequestClear();
    Leave(form);
    EXPECT_FALSE(form.ApplyButton.Enabled());
}

}  // namespace
}  // namespace kelvo::panel::test
