#pragma once
// Form1, the control panel's window: its controls, the working copy, the
// load, SaveChanges and the handlers of the five pages.
#include <array>
#include <string>
#include <string_view>

#include "control_panel/form/controls.h"
#include "control_panel/form/form.h"
#include "control_panel/panel/working_copy.h"

namespace kelvo::panel {

struct LoadContext;

inline constexpr const char* kWindowTitle = "Kelvo! Server Control";
// What the empty password box says about the stored password.
inline constexpr const char* kPasswordSetPlaceholder = "(set)";
inline constexpr const char* kNoPasswordPlaceholder = "(none)";

class Form1 {
public:
    // boxes may be null (every box then answers OK or Cancel unseen).
    explicit Form1(form::MessageBoxes* boxes);
    Form1(const Form1&) = delete;
    Form1& operator=(const Form1&) = delete;

    form::Form& Window() { return window_; }
    WorkingCopy& Copy() { return copy_; }
    const WorkingCopy& Copy() const { return copy_; }

    // Reads the whole configuration into the working copy and the controls,
    // writing what is missing. Returns -1, after saying why and closing the
    // window, when the registry cannot be opened.
    int Load();
    // Writes the changed areas in one registry transaction and clears the
    // change flags; a failed commit is shown and keeps them. Returns 0 when
    // nothing had to be written or it was written.
    int SaveChanges();

private:
    form::Form window_;
    WorkingCopy copy_;
    // The working copy as last loaded or saved: saving writes only what
    // differs from it.
    WorkingCopy loaded_;
    // Delete was pressed in the empty password box: leaving it removes the password.
    bool removePassword_ = false;

public:
    // Window.
    form::TabStrip& TabStrip1;
    form::Page* Picture1[5];
    form::CommandButton& DoneButton;
    form::CommandButton& CancelButton;
    form::CommandButton& ApplyButton;

    // General page.
    form::TextBox& PortNumberText;
    form::TextBox& NumThreadsText;
    form::TextBox& ErrorMsgPathText;
    form::TextBox& TempPathText;

    // Logs page.
    form::TextBox& LogPathText;
    form::Frame& Frame2;
    form::CheckBox& ComLogEnabledCheck;
    form::CheckBox& ComLogConvertIPCheck;
    form::Frame& Frame3;
    form::CheckBox& CntLogEnabledCheck;
    form::CheckBox& CntLogCountConnectsCheck;
    form::CheckBox& CntLogCountFilesCheck;
    form::CheckBox& CntLogCountKBytesCheck;
    form::Frame& Frame4;
    form::CheckBox& RefLogEnabledCheck;

    // Paths page.
    form::ListView& PathListView;
    form::TextBox& RemotePathText;
    form::TextBox& LocalPathText;
    form::CommandButton& NewPathButton;
    form::CommandButton& DeletePathButton;
    form::Frame& Frame1;
    form::OptionButton& NoScriptsOption;
    form::OptionButton& WinCGIScriptsOption;
    form::OptionButton& CGIScriptsOption;
    form::OptionButton& ISAPIScriptsOption;
    form::CheckBox& AllowDirListCheck;
    form::ComboBox& AuthUserCombo;
    form::ComboBox& AuthLocationCombo;

    // Users page.
    form::ListBox& GroupList;
    form::ListBox& MemberList;
    form::ListBox& UserList;
    form::TextBox& CurGroupNameText;
    form::TextBox& CurUserNameText;
    form::TextBox& CurUserPasswordText;
    form::CommandButton& NewGroupButton;
    form::CommandButton& DeleteGroupButton;
    form::CommandButton& AddMemberButton;
    form::CommandButton& RemoveMemberButton;
    form::CommandButton& NewUserButton;
    form::CommandButton& DeleteUserButton;

    // MIME page.
    form::ListView& MIMEListView;
    form::CommandButton& NewMIMETypeButton;
    form::CommandButton& DeleteMIMETypeButton;
    form::TextBox& MIMEFileExtText;
    form::TextBox& MIMEDescriptionText;

private:
    void CreateLabels();
    void WireWindow();
    void WireGeneralPage();
    void WirePathsPage();
    void WireUsersPage();
    void WireMimePage();

    // An accepted edit: the change flag, the area's flag, Apply enabled.
    void MarkChanged(bool WorkingCopy::*area);
    // Refusal with the title "Error".
    void ShowError(std::string_view text);
    // Puts the focus back into a refused box, bringing its page (and tab) to
    // the front first: focus in a page behind the others would be lost, and
    // the box left again at once.
    void FocusBack(form::Control& control);

    // Window (buttons, closing, tabs, column sorting).
    void ApplyButtonClick();
    void DoneButtonClick();
    void CancelButtonClick();
    bool QueryUnload();
    void TabStripClick();

    // General and Logs.
    void PortNumberLostFocus();
    void NumThreadsLostFocus();
    // Keeps a number typed into box, as typed, when it lies in 1 to highest;
    // shows message and puts the focus back otherwise.
    template <std::size_t N>
    void NumberLostFocus(form::TextBox& box, FixedText<N>& value, long long highest, const char* message);
    void DirectoryLostFocus(form::TextBox& box, Text<schema::panel::kDirectory>& value,
                            bool WorkingCopy::*area);
    void LogCheckClick(form::CheckBox& box, bool& flag);
    // The log flags' boxes, in the order of schema::kLogFlags.
    std::array<form::CheckBox*, schema::kLogFlagCount> LogFlagChecks();

    // Paths.
    void ShowSelectedMapping(form::ListItem* item);
    void NewPathClick();
    void DeletePathClick();
    void RemotePathLostFocus();
    void LocalPathLostFocus();
    void ScriptingGotFocus(const char* code, const char* scripting);
    void AllowDirListClick();
    void AuthUserClick();
    void AuthLocationClick();
    PathEntry* EntryOfRemotePath();
    form::ListItem* ItemOfRemotePath();

    // Users and groups.
    void UserListClick();
    void GroupListClick();
    void NewUserClick();
    void NewGroupClick();
    void DeleteUserClick();
    void DeleteGroupClick();
    void AddMemberClick();
    void RemoveMemberClick();
    void GroupNameLostFocus();
    void UserNameLostFocus();
    void PasswordLostFocus();
    void PasswordClearRequested();
    void ShowPassword(const UserEntry* user);
    void RebuildMembers();
    void RenameInMappings(std::string_view old, std::string_view renamed);
    // A new user or group named prefix and the first number no other takes.
    template <class Entry>
    void AddNewEntry(std::vector<Entry>& entries, form::ListBox& list, std::string_view prefix);
    // Removes the selected user or group, unless a mapping names it;
    // clearShown empties what showed it.
    template <class Entry, class ClearShown>
    void DeleteEntry(std::vector<Entry>& entries, form::ListBox& list, const char* mappedMessage,
                     ClearShown clearShown);

    // What a name typed for an entry of a listed table is checked against:
    // what it is called in a refusal, the characters it may take, and what
    // is said when another entry has it, ignoring case.
    struct NameRule {
        const char* what;
        std::size_t capacity;
        const char* taken;
    };
    // Renames the entry that list shows under box.Tag to text, as box now
    // shows it, unless rule refuses the name; columns(item, entry, found)
    // fills the renamed item's columns from the entry or the old item.
    template <class Entry, std::size_t N, class Columns>
    void RenameEntry(form::TextBox& box, const std::string& text, form::ListView& list, std::vector<Entry>& entries,
                     FixedText<N> Entry::*name, const NameRule& rule, bool WorkingCopy::*area, Columns columns);
    // Removes the entry list has selected and shows the next with show(item)
    // (show(nullptr) where none is left).
    template <class Entry, std::size_t N, class Show>
    void DeleteListedEntry(form::ListView& list, std::vector<Entry>& entries, FixedText<N> Entry::*name,
                           bool WorkingCopy::*area, Show show);
    // RenameEntry and DeleteListedEntry are defined in listed_entries.h.

    // MIME.
    void ShowSelectedType(form::ListItem* item);
    void NewTypeClick();
    void DeleteTypeClick();
    void ExtensionLostFocus();
    void DescriptionLostFocus();

    // Load steps.
    void LoadGeneral(LoadContext& context);
    void LoadLogs(LoadContext& context);
    void LoadMappings(LoadContext& context);
    void LoadUsersAndGroups(LoadContext& context);
    void LoadMimeTypes(LoadContext& context);
    void FillPathListView();
    void FillUserControls();
    void FillMimeListView();
    void MarkCountsToRepair();
};

// The characters before the first NUL, or the whole text without one.
std::string_view ConvertCString(std::string_view cString);
// Adds one MIME type straight to the registry, counting it in "Number of Types".
void CreateMIMEType(std::string_view extension, std::string_view description);

// The one-letter codes of the Paths page's columns.
const char* ScriptingCode(std::string_view scripting);
const char* LocationCode(std::string_view location);

// The value written at the start of a text (blanks, sign, digits, a fraction),
// 0 when there is none.
double LeadingValue(std::string_view text);

}  // namespace kelvo::panel
