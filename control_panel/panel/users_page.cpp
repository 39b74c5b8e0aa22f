// The Users page: users, groups, members, renames and passwords, keeping
// AuthUserCombo and the mappings in step with every name.
#include <string>
#include <vector>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/names.h"
#include "platform/password.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

namespace {

// Edits users and groups in copy_ and carries each name to the places that repeat it: the list
// boxes, AuthUserCombo, group members and the mappings' authorized user. Names are the only link
// between these, so a rename has to reach them all, and a deletion is refused while a mapping
// still uses the name. The name and password boxes work in two steps: getting the focus stores a
// name in Tag, and losing it checks the text and applies it to the entry of that name. Passwords
// are kept only as hashes, and SaveChanges writes the result later.
constexpr const char* kReserved = "\"Anyone\" is reserved, pick another name";

// Changes ASCII letters only; other characters stay as they are, so names that differ in the case
// of those count as different.
std::string Upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result) c = ToUpperAscii(c);
    return result;
}

// Replaces every entry equal to from by to (removed, then added at its sorted
// place); keeps the selection on the renamed entry.
void ReplaceEntries(form::EntryList& list, std::string_view from, std::string_view to)
{
    // Noted before RemoveItem, because the removal can move or drop the list's selection.
    bool selected = false;
    for (int i = 0; i < list.ListCount() && !list.List(i).empty();) {
        if (list.List(i) == from) {
            selected = selected || list.ListIndex() == i;
            list.RemoveItem(i);
            list.AddItem(to);
            // The new entry may have landed before position i, so the search starts over. It ends
            // only because from and to differ, which both rename handlers check first.
            i = 0;
            continue;
        }
        ++i;
    }
    if (!selected) return;
    for (int i = 0; i < list.ListCount(); ++i)
        if (list.List(i) == to) {
            list.SetListIndex(i);
            return;
        }
}

// Compares exactly, case included, and stops at the first empty entry or the end of the list; -1
// means not found.
int IndexOfEntry(const form::EntryList& list, std::string_view text)
{
    for (int i = 0; i < list.ListCount() && !list.List(i).empty(); ++i)
        if (list.List(i) == text) return i;
    return -1;
}

// The pointer goes into the vector and holds only until entries are added or erased.
template <class Entry>
Entry* FindByName(std::vector<Entry>& entries, std::string_view name)
{
    for (Entry& entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Why a user or group may not take the name, checked in order: the reserved
// word, a name of its own kind, a name of the other kind (all ignoring case),
// then what the registry could not store. Empty when the name may be used.
template <class Same, class Other>
std::string RenameRefusal(std::string_view renamed, std::string_view what, std::size_t capacity,
                          const std::vector<Same>& sameKind, const char* sameKindMessage,
                          const std::vector<Other>& otherKind, const char* otherKindMessage)
{
    // A mapping keeps kAnyone in the same field as a user or group name, so an account called
    // anyone, in whatever case, could not be told from it.
    if (Upper(renamed) == "ANYONE") return kReserved;
    for (const Same& entry : sameKind)
        if (EqualsIgnoringCase(entry.name, renamed)) return sameKindMessage;
    // Users and groups share AuthUserCombo and the mappings' user field, where nothing but the
    // name tells them apart.
    for (const Other& entry : otherKind)
        if (EqualsIgnoringCase(entry.name, renamed)) return otherKindMessage;
    return NameRefusal(what, renamed, capacity);
}

void RemoveEntries(form::EntryList& list, std::string_view text)
{
    // The index is looked up afresh after each removal, since the entries behind it move up;
    // repeated entries all go.
    for (int i = IndexOfEntry(list, text); i >= 0; i = IndexOfEntry(list, text)) list.RemoveItem(i);
}

}  // namespace

void Form1::WireUsersPage()
{
    UserList.Click = [this] { UserListClick(); };
    GroupList.Click = [this] { GroupListClick(); };
    NewUserButton.Click = [this] { NewUserClick(); };
    NewGroupButton.Click = [this] { NewGroupClick(); };
    DeleteUserButton.Click = [this] { DeleteUserClick(); };
    DeleteGroupButton.Click = [this] { DeleteGroupClick(); };
    AddMemberButton.Click = [this] { AddMemberClick(); };
    RemoveMemberButton.Click = [this] { RemoveMemberClick(); };
    CurGroupNameText.GotFocus = [this] { CurGroupNameText.Tag = CurGroupNameText.Text(); };
    CurGroupNameText.LostFocus = [this] { GroupNameLostFocus(); };
    CurUserNameText.GotFocus = [this] { CurUserNameText.Tag = CurUserNameText.Text(); };
    CurUserNameText.LostFocus = [this] { UserNameLostFocus(); };
    CurUserPasswordText.GotFocus = [this] {
        // Tag holds the user's name here, not the text of the box: PasswordLostFocus needs to know
        // whose password was being edited.
        CurUserPasswordText.Tag = CurUserNameText.Text();
        removePassword_ = false;
    };
    CurUserPasswordText.LostFocus = [this] { PasswordLostFocus(); };
    CurUserPasswordText.ClearRequested = [this] { PasswordClearRequested(); };
}

void Form1::RenameInMappings(std::string_view old, std::string_view renamed)
{
    // Sub-item 4 is the authorized user. The rows and the entries in copy_.paths are changed
    // separately, both ignoring case.
    for (int i = 0; i < PathListView.Count(); ++i)
        if (EqualsIgnoringCase(PathListView.Item(i).SubItem(4), old))
            PathListView.SetSubItem(PathListView.Item(i), 4, renamed);
    // Sorted only once the walk by index is over, so that no row can slip past it by moving.
    PathListView.SetSorted(true);
    // The mappings are saved with the new name too, or they would name nobody.
    bool changed = false;
    for (PathEntry& path : copy_.paths)
        if (EqualsIgnoringCase(path.authUser, old)) {
            path.authUser.Assign(renamed);
            changed = true;
        }
    // Sets just the area flag, and only if a mapping used the name. The callers have already
    // called MarkChanged for the users.
    if (changed) copy_.pathsChanged = true;
}

void Form1::ShowPassword(const UserEntry* user)
{
    // The stored password is never shown, not even masked: the box stays
    // empty and its placeholder says whether one is set.
    CurUserPasswordText.SetText("");
    const char* placeholder = "";
    if (user != nullptr) placeholder = user->password.empty() ? kNoPasswordPlaceholder : kPasswordSetPlaceholder;
    CurUserPasswordText.SetPlaceholder(placeholder);
    // A removal asked for but not yet carried out must not pass to the user shown next.
    removePassword_ = false;
}

void Form1::UserListClick()
{
    // With nothing selected, the name and the password placeholder are emptied too, so no earlier
    // user stays on show.
    if (UserList.ListIndex() < 0) {
        CurUserNameText.SetText("");
        ShowPassword(nullptr);
        return;
    }
    std::string name = UserList.Text();
    for (const UserEntry& user : copy_.users)
        if (user.name == name) {
            CurUserNameText.SetText(user.name);
            ShowPassword(&user);
            return;
        }
}

// Shows the selected group and refills MemberList from its entry. GroupNameLostFocus also calls it
// to put the old name back after a refusal.
void Form1::GroupListClick()
{
    if (GroupList.ListIndex() < 0) {
        CurGroupNameText.SetText("");
        MemberList.Clear();
        return;
    }
    std::string name = GroupList.Text();
    for (const GroupEntry& group : copy_.groups)
        if (group.name == name) {
            CurGroupNameText.SetText(group.name);
            MemberList.Clear();
            for (const auto& member : group.members) MemberList.AddItem(member);
            return;
        }
}

// Shared by users and groups. The name also goes into AuthUserCombo, so a mapping can be given to
// the new entry at once.
template <class Entry>
void Form1::AddNewEntry(std::vector<Entry>& entries, form::ListBox& list, std::string_view prefix)
{
    if (static_cast<int>(entries.size()) >= kMaxTableEntries) return;
    // The first number no entry's name takes, ignoring case.
    const std::string upper = Upper(prefix);
    // With prefix NewU and the entries NEWU1 and NewU2, 1 and 2 are taken and the new name is
    // NewU3.
    int k = 1;
    auto taken = [&](int number) {
        for (const Entry& entry : entries)
            if (Upper(entry.name) == upper + std::to_string(number)) return true;
        return false;
    };
    while (taken(k)) ++k;
    MarkChanged(&WorkingCopy::usersChanged);
    std::string name = std::string(prefix) + std::to_string(k);
    list.AddItem(name);
    AuthUserCombo.AddItem(name);
    Entry entry;
    entry.name.Assign(name);
    entries.push_back(entry);
}

void Form1::NewUserClick()
{
    AddNewEntry(copy_.users, UserList, "NewU");
}

void Form1::NewGroupClick()
{
    AddNewEntry(copy_.groups, GroupList, "NewG");
}

// Shared by users and groups; clearShown empties the fields that belong to the kind.
template <class Entry, class ClearShown>
void Form1::DeleteEntry(std::vector<Entry>& entries, form::ListBox& list, const char* mappedMessage,
                        ClearShown clearShown)
{
    int index = list.ListIndex();
    if (index < 0) return;
    // Copied before the row is removed, because the list's text follows its selection and the name
    // is still needed below.
    std::string name = list.Text();
    // Checked before anything changes, so a refusal leaves the entry, the lists and the change
    // flags untouched.
    for (const PathEntry& path : copy_.paths)
        if (EqualsIgnoringCase(path.authUser, name)) {
            ShowError(mappedMessage);
            return;
        }
    MarkChanged(&WorkingCopy::usersChanged);
    list.RemoveItem(index);
    clearShown();
    RemoveEntries(AuthUserCombo, name);
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->name == name) {
            entries.erase(it);
            // Erasing invalidates the iterator, so the loop must end here.
            break;
        }
}

void Form1::DeleteUserClick()
{
    DeleteEntry(copy_.users, UserList, "There is a path mapped for this user, please change or delete it first", [this] {
        CurUserNameText.SetText("");
        ShowPassword(nullptr);
    });
}

void Form1::DeleteGroupClick()
{
    DeleteEntry(copy_.groups, GroupList, "There is a path mapped for this group, please change or delete it first",
                [this] {
                    CurGroupNameText.SetText("");
                    MemberList.Clear();
                });
}

// Replaces the selected group's members by the contents of MemberList. The callers change the list
// first, and it must be showing that same group.
void Form1::RebuildMembers()
{
    std::string name = GroupList.Text();
    for (GroupEntry& group : copy_.groups)
        if (group.name == name) {
            group.members.clear();
            for (const std::string& member : MemberList.Entries())
                group.members.emplace_back(member);
            return;
        }
}

void Form1::AddMemberClick()
{
    if (GroupList.ListIndex() < 0 || UserList.ListIndex() < 0) return;
    std::string user = UserList.Text();
    // A user who is already a member is not added twice, and the working copy stays unmarked.
    if (IndexOfEntry(MemberList, user) >= 0) return;
    MarkChanged(&WorkingCopy::usersChanged);
    MemberList.AddItem(user);
    RebuildMembers();
}

void Form1::RemoveMemberClick()
{
    if (GroupList.ListIndex() < 0 || MemberList.ListIndex() < 0) return;
    MarkChanged(&WorkingCopy::usersChanged);
    MemberList.RemoveItem(MemberList.ListIndex());
    RebuildMembers();
}

void Form1::GroupNameLostFocus()
{
    // Tag names the group as it was when the box got the focus; the entry and every list are
    // searched by that old name.
    std::string renamed = CurGroupNameText.Text();
    std::string old = CurGroupNameText.Tag;
    if (renamed == old || GroupList.ListIndex() < 0) return;
    std::string refusal = RenameRefusal(renamed, "A group name", capacity::kGroupName, copy_.groups,
                                        "There already is a group with this name, pick another name", copy_.users,
                                        "There is a user with this name, pick another name");
    if (!refusal.empty()) {
        ShowError(refusal);
        // Puts the selected group's name back into the box in place of the refused one.
        GroupListClick();
        return;
    }
    MarkChanged(&WorkingCopy::usersChanged);
    GroupEntry* group = FindByName(copy_.groups, old);
    if (group == nullptr) return;
    // The entry is renamed before the list, so a lookup by the newly listed name, as in
    // GroupListClick, finds it.
    group->name.Assign(renamed);
    ReplaceEntries(GroupList, old, renamed);
    ReplaceEntries(AuthUserCombo, old, renamed);
    RenameInMappings(old, renamed);
    GroupList.SetListIndex(IndexOfEntry(GroupList, renamed));
}

void Form1::UserNameLostFocus()
{
    std::string renamed = CurUserNameText.Text();
    std::string old = CurUserNameText.Tag;
    if (renamed == old || UserList.ListIndex() < 0) return;
    std::string refusal = RenameRefusal(renamed, "A user name", capacity::kUserName, copy_.users,
                                        "There already is a user with this name, pick another name", copy_.groups,
                                        "There is a group with this name, pick another name");
    if (!refusal.empty()) {
        ShowError(refusal);
        UserListClick();
        return;
    }
    MarkChanged(&WorkingCopy::usersChanged);
    UserEntry* user = FindByName(copy_.users, old);
    if (user == nullptr) return;
    user->name.Assign(renamed);
    // Groups hold their members by name, so every group is updated, not just the one on show;
    // MemberList follows below.
    for (GroupEntry& group : copy_.groups)
        for (auto& member : group.members)
            if (member == old) member.Assign(renamed);
    ReplaceEntries(UserList, old, renamed);
    UserList.SetListIndex(IndexOfEntry(UserList, renamed));
    ReplaceEntries(MemberList, old, renamed);
    int member = IndexOfEntry(MemberList, renamed);
    // Selects the renamed user among the members too, if the shown group has them.
    if (member >= 0) MemberList.SetListIndex(member);
    ReplaceEntries(AuthUserCombo, old, renamed);
    RenameInMappings(old, renamed);
}

void Form1::PasswordClearRequested()
{
    // Delete in the empty box: the password goes when the box is left.
    if (CurUserPasswordText.Tag.empty() || UserList.ListIndex() < 0) return;
    CurUserPasswordText.SetText("");
    CurUserPasswordText.SetPlaceholder(kNoPasswordPlaceholder);
    // Only a request: the entry is unchanged until PasswordLostFocus, and a password typed after
    // this takes precedence.
    removePassword_ = true;
}

void Form1::PasswordLostFocus()
{
    // The user whose name was shown when the box got the focus, whichever one is selected by now.
    const std::string& name = CurUserPasswordText.Tag;
    if (name.empty() || UserList.ListIndex() < 0) return;
    UserEntry* user = FindByName(copy_.users, name);
    std::string typed = CurUserPasswordText.Text();
    bool remove = removePassword_;
    // Reset before any of the returns, so one request serves for one visit to the box at most.
    removePassword_ = false;
    if (typed.empty()) {
        // Left empty: the stored password stays, unless its removal was asked for.
        if (!remove || user == nullptr || user->password.empty()) {
            ShowPassword(user);
            return;
        }
        // Reached only when a removal was asked for and there is a password to remove; otherwise
        // nothing is marked.
        MarkChanged(&WorkingCopy::usersChanged);
        user->password.Clear();
        ShowPassword(user);
        return;
    }
    // The limit applies to the typed text, in bytes, and is checked before hashing.
    if (typed.size() > schema::kMaxPasswordLength) {
        ShowError("A password cannot be longer than " + std::to_string(schema::kMaxPasswordLength) +
                  " characters");
        ShowPassword(user);
        return;
    }
    // Only the hash is kept.
    std::string hash(kPasswordHashCapacity, '\0');
    if (HashPassword(typed, hash.data(), hash.size()) != 0) {
        ShowError("The password could not be stored");
        ShowPassword(user);
        return;
    }
    MarkChanged(&WorkingCopy::usersChanged);
    // The buffer was filled with zeros to its full capacity; c_str() ends the text at the first of
    // them, so the padding is not stored with the hash.
    if (user != nullptr) user->password.Assign(std::string_view(hash.c_str()));
    // Clears the typed password from the box and leaves only the placeholder that says one is set.
    ShowPassword(user);
}

}  // namespace kelvo::panel
