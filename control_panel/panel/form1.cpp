/*
 * Builds the control panel's window and holds the helpers its page handlers share. The constructor
 * creates the controls inside window_ and keeps references to them, then sets limits and the
 * starting state, adds the labels and calls the Wire functions. After that, an accepted edit goes
 * through MarkChanged, which flags the working copy for SaveChanges, while a refused one can use
 * ShowError and FocusBack to return the user to the box. The two code functions at the end turn
 * stored settings into the letters of the path list.
 */
#include "control_panel/panel/form1.h"

#include "common/version.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

using form::CheckBox;
using form::ColumnHeader;
using form::ComboBox;
using form::CommandButton;
using form::Frame;
using form::Label;
using form::ListBox;
using form::ListView;
using form::OptionButton;
using form::Page;
using form::Place;
using form::TextBox;

namespace {

// The order must match Picture1: the entry at index i belongs to page Picture1[i]. The tab strip
// itself counts from 1, so Paths, at index 2 here, is tab 3 in FocusBack.
const std::vector<form::Tab> kTabs = {
    {"&General", "General", "General Server Settings"},
    {"&Logs", "Logs", "Log Options"},
    {"&Paths", "Paths", "Path Mappings"},
    {"&Users", "Users", "Users and Groups"},
    {"&MIME", "MIME", "Map MIME Types"},
};

// The S and L columns have room for one letter, which ScriptingCode and LocationCode supply from
// the longer stored texts.
const std::vector<ColumnHeader> kPathColumns = {
    {"Remote", "Remote", 1150}, {"Local", "Local", 1500}, {"D", "Dir", 300},
    {"S", "Script", 300},       {"Usr/Grp", "AuthUser", 1200}, {"L", "Loc", 300},
};

const std::vector<ColumnHeader> kMimeColumns = {
    {"Extention", "Extention", 900},
    {"Description", "Description", 1600},
};

// Creates one page directly on the window, named after its index, as in "Picture1_3". The window
// keeps the page and the caller gets a plain pointer, which serves as the parent of the page's
// controls.
Page* MakePage(form::Form& window, int index)
{
    // The Users page starts 120 higher than the others and is 120 taller, so that all end at the
    // same height: 480 + 3735 and 600 + 3615 are both 4215.
    Place place = index == 3 ? Place{120, 480, 5055, 3735} : Place{120, 600, 5055, 3615};
    return &window.Add<Page>("Picture1_" + std::to_string(index), index, nullptr, place);
}

}  // namespace

// Members are initialised in the order form1.h declares them, whatever the order of this list.
// That order matters: window_ must come before the references bound to what its Add returns,
// Picture1 before the controls placed on its pages, and each Frame before the boxes inside it.
// Moving a declaration in the header can therefore pass a parent that is not yet set. A null
// parent puts a control on the window itself, outside the pages. The texts and check marks given
// here are starting values, which Load replaces with the configuration.
Form1::Form1(form::MessageBoxes* boxes)
    : window_(kWindowTitle),
      TabStrip1(window_.Add<form::TabStrip>("TabStrip1", nullptr, Place{0, 120, 5295, 4215}, kTabs)),
      Picture1{MakePage(window_, 0), MakePage(window_, 1), MakePage(window_, 2),
               MakePage(window_, 3), MakePage(window_, 4)},
      DoneButton(window_.Add<CommandButton>("DoneButton", nullptr, Place{1680, 4440, 1095, 375}, "OK")),
      CancelButton(window_.Add<CommandButton>("CancelButton", nullptr, Place{2880, 4440, 1095, 375},
                                              "Cancel")),
      ApplyButton(window_.Add<CommandButton>("ApplyButton", nullptr, Place{4080, 4440, 1095, 375},
                                             "Apply")),
      PortNumberText(window_.Add<TextBox>("PortNumberText", Picture1[0], Place{1800, 120, 495, 285}, "80")),
      NumThreadsText(window_.Add<TextBox>("NumThreadsText", Picture1[0], Place{1800, 600, 375, 285}, "4")),
      ErrorMsgPathText(window_.Add<TextBox>("ErrorMsgPathText", Picture1[0],
                                            Place{1800, 1080, 2895, 285}, "D:\\KELVO\\ERROR\\")),
      TempPathText(window_.Add<TextBox>("TempPathText", Picture1[0], Place{1800, 1560, 2895, 285},
                                        "D:\\KELVO\\TEMP\\")),
      LogPathText(window_.Add<TextBox>("LogPathText", Picture1[1], Place{840, 240, 4095, 285},
                                       "C:\\KELVO\\LOGS\\")),
      Frame2(window_.Add<Frame>("Frame2", Picture1[1], Place{0, 600, 4935, 975}, "Common Logging")),
      ComLogEnabledCheck(window_.Add<CheckBox>("ComLogEnabledCheck", &Frame2, Place{120, 240, 975, 255},
                                               "Enabled", true)),
      ComLogConvertIPCheck(window_.Add<CheckBox>("ComLogConvertIPCheck", &Frame2,
                                                 Place{120, 600, 2895, 255},
                                                 "Convert IP Numbers to DNS Names", true)),
      Frame3(window_.Add<Frame>("Frame3", Picture1[1], Place{0, 1680, 4935, 975}, "Count Log")),
      CntLogEnabledCheck(window_.Add<CheckBox>("CntLogEnabledCheck", &Frame3, Place{120, 240, 975, 255},
                                               "Enabled", true)),
      CntLogCountConnectsCheck(window_.Add<CheckBox>("CntLogCountConnectsCheck", &Frame3,
                                                     Place{2640, 240, 1935, 255},
                                                     "Count Total Connects", false)),
      CntLogCountFilesCheck(window_.Add<CheckBox>("CntLogCountFilesCheck", &Frame3,
                                                  Place{120, 600, 1935, 255},
                                                  "Count Total  Files Sent", true)),
      CntLogCountKBytesCheck(window_.Add<CheckBox>("CntLogCountKBytesCheck", &Frame3,
                                                   Place{2640, 600, 2055, 255},
                                                   "Count Total KBytes Sent", true)),
      Frame4(window_.Add<Frame>("Frame4", Picture1[1], Place{0, 2760, 4935, 615}, "Reference Log")),
      RefLogEnabledCheck(window_.Add<CheckBox>("RefLogEnabledCheck", &Frame4, Place{120, 240, 975, 255},
                                               "Enabled", true)),
      PathListView(window_.Add<ListView>("PathListView", Picture1[2], Place{0, 0, 5055, 1215},
                                         kPathColumns)),
      RemotePathText(window_.Add<TextBox>("RemotePathText", Picture1[2], Place{1200, 1320, 2415, 285}, "")),
      LocalPathText(window_.Add<TextBox>("LocalPathText", Picture1[2], Place{1200, 1680, 2415, 285}, "")),
      NewPathButton(window_.Add<CommandButton>("NewPathButton", Picture1[2], Place{3840, 1320, 1215, 375},
                                               "New Path")),
      DeletePathButton(window_.Add<CommandButton>("DeletePathButton", Picture1[2],
                                                  Place{3840, 1800, 1215, 375}, "Delete Path")),
      Frame1(window_.Add<Frame>("Frame1", Picture1[2], Place{0, 2160, 5055, 1455}, "Security")),
      NoScriptsOption(window_.Add<OptionButton>("NoScriptsOption", &Frame1, Place{120, 240, 1455, 255},
                                                "No Scripts", true)),
      WinCGIScriptsOption(window_.Add<OptionButton>("WinCGIScriptsOption", &Frame1,
                                                    Place{120, 600, 1455, 255}, "WinCGI", false)),
      CGIScriptsOption(window_.Add<OptionButton>("CGIScriptsOption", &Frame1, Place{120, 840, 1455, 255},
                                                 "CGI", false)),
      ISAPIScriptsOption(window_.Add<OptionButton>("ISAPIScriptsOption", &Frame1,
                                                   Place{120, 1080, 1455, 255}, "ISAPI Apps", false)),
      AllowDirListCheck(window_.Add<CheckBox>("AllowDirListCheck", &Frame1, Place{2280, 240, 2655, 255},
                                              "Allow Directory Listings", false)),
      AuthUserCombo(window_.Add<ComboBox>("AuthUserCombo", &Frame1, Place{3240, 600, 1695, 315}, true)),
      AuthLocationCombo(window_.Add<ComboBox>("AuthLocationCombo", &Frame1, Place{3240, 960, 1695, 315},
                                              false)),
      GroupList(window_.Add<ListBox>("GroupList", Picture1[3], Place{0, 360, 1575, 1620})),
      MemberList(window_.Add<ListBox>("MemberList", Picture1[3], Place{1680, 360, 1575, 1620})),
      UserList(window_.Add<ListBox>("UserList", Picture1[3], Place{3360, 360, 1575, 1620})),
      CurGroupNameText(window_.Add<TextBox>("CurGroupNameText", Picture1[3], Place{480, 2040, 1095, 285}, "")),
      CurUserNameText(window_.Add<TextBox>("CurUserNameText", Picture1[3], Place{3840, 2040, 1095, 285},
                                           "Someone")),
      CurUserPasswordText(window_.Add<TextBox>("CurUserPasswordText", Picture1[3],
                                               Place{3840, 2400, 1095, 285}, "Password", true)),
      NewGroupButton(window_.Add<CommandButton>("NewGroupButton", Picture1[3], Place{120, 2760, 1335, 375},
                                                "New")),
      DeleteGroupButton(window_.Add<CommandButton>("DeleteGroupButton", Picture1[3],
                                                   Place{120, 3240, 1335, 375}, "Delete")),
      AddMemberButton(window_.Add<CommandButton>("AddMemberButton", Picture1[3], Place{1800, 2760, 1335, 375},
                                                 "Add")),
      RemoveMemberButton(window_.Add<CommandButton>("RemoveMemberButton", Picture1[3],
                                                    Place{1800, 3240, 1335, 375}, "Remove")),
      NewUserButton(window_.Add<CommandButton>("NewUserButton", Picture1[3], Place{3480, 2760, 1335, 375},
                                               "New")),
      DeleteUserButton(window_.Add<CommandButton>("DeleteUserButton", Picture1[3],
                                                  Place{3480, 3240, 1335, 375}, "Delete")),
      MIMEListView(window_.Add<ListView>("MIMEListView", Picture1[4], Place{0, 0, 3495, 2415}, kMimeColumns)),
      NewMIMETypeButton(window_.Add<CommandButton>("NewMIMETypeButton", Picture1[4],
                                                   Place{3720, 0, 1335, 375}, "New Type")),
      DeleteMIMETypeButton(window_.Add<CommandButton>("DeleteMIMETypeButton", Picture1[4],
                                                      Place{3720, 480, 1335, 375}, "Delete Type")),
      MIMEFileExtText(window_.Add<TextBox>("MIMEFileExtText", Picture1[4], Place{1440, 2520, 2055, 285}, "")),
      MIMEDescriptionText(window_.Add<TextBox>("MIMEDescriptionText", Picture1[4],
                                               Place{1440, 2880, 2055, 285}, ""))
{
    // Set before the rest of the body, so a message shown from here on has somewhere to go. A null
    // pointer is allowed, as the header says.
    window_.SetMessageBoxes(boxes);
    // Each box takes no more than its value holds. The password box has no
    // limit of its own: a longer password is refused with a message.
    const std::pair<TextBox*, std::size_t> maxLengths[] = {
        {&PortNumberText, capacity::kPortNumber},
        {&NumThreadsText, capacity::kNumberOfThreads},
        {&ErrorMsgPathText, capacity::kDirectory},
        {&TempPathText, capacity::kDirectory},
        {&LogPathText, capacity::kDirectory},
        {&RemotePathText, capacity::kRemotePath},
        {&LocalPathText, capacity::kLocalDirectory},
        {&CurGroupNameText, capacity::kGroupName},
        {&CurUserNameText, capacity::kUserName},
        {&MIMEFileExtText, capacity::kMimeExtension},
        {&MIMEDescriptionText, capacity::kMimeDescription},
    };
    for (const auto& [box, length] : maxLengths) box->SetMaxLength(length);
    GroupList.AddItem("GroupList");
    // Nothing has been edited yet. MarkChanged enables the button with the first accepted edit.
    ApplyButton.SetEnabled(false);
    // The pages lie over one another in the same area, so one has to be raised for its controls to
    // be seen; the General page is the one shown first.
    Picture1[0]->BringToFront();
    // This and the Wire calls come last, when every control exists and can be used as a parent or
    // be given its handlers.
    CreateLabels();
    WireWindow();
    WireGeneralPage();
    WirePathsPage();
    WireUsersPage();
    WireMimePage();
}

// Adds the fixed captions from a table. No member refers to them, so code that has to change a
// caption later needs a reference kept from Add, as the other controls have.
void Form1::CreateLabels()
{
    // With a frame set, the label goes into that frame and page is not used. The place is then
    // measured within the frame: AuthUserLabel starts at 2280 and is 900 wide, so it ends at 3180,
    // just left of AuthUserCombo at 3240 in the same Frame1.
    struct LabelRow {
        const char* name;
        int page;
        Frame* frame;
        Place place;
        const char* caption;
    };
    // Each label shares its top with the box it describes, as PortNumberLabel and PortNumberText
    // do at 120, or stands above its list. Moving a control in the constructor means moving its
    // row here too.
    const LabelRow rows[] = {
        {"PortNumberLabel", 0, nullptr, {120, 120, 1620, 285}, "Port Number:"},
        {"NumThreadsLabel", 0, nullptr, {120, 600, 1620, 285}, "Number of Threads:"},
        {"ErrorMsgPathLabel", 0, nullptr, {120, 1080, 1620, 285}, "Error Message Path:"},
        {"TempPathLabel", 0, nullptr, {120, 1560, 1620, 285}, "CGI Temp Directory:"},
        {"LogPathLabel", 1, nullptr, {0, 240, 780, 285}, "Log Path:"},
        {"RemotePathLabel", 2, nullptr, {120, 1320, 1020, 285}, "Remote Path:"},
        {"LocalPathLabel", 2, nullptr, {120, 1680, 1020, 285}, "Local Path:"},
        {"AuthUserLabel", 2, &Frame1, {2280, 600, 900, 285}, "User/Group"},
        {"AuthLocationLabel", 2, &Frame1, {2280, 960, 900, 285}, "Location"},
        {"GroupListLabel", 3, nullptr, {0, 120, 1575, 255}, "Groups"},
        {"MemberListLabel", 3, nullptr, {1680, 120, 1575, 255}, "Members"},
        {"UserListLabel", 3, nullptr, {3360, 120, 1575, 255}, "Users"},
        {"CurGroupNameLabel", 3, nullptr, {0, 2040, 480, 285}, "Name:"},
        {"CurUserNameLabel", 3, nullptr, {3360, 2040, 480, 285}, "Name:"},
        {"CurUserPasswordLabel", 3, nullptr, {3360, 2400, 480, 285}, "Pass:"},
        {"MIMEFileExtLabel", 4, nullptr, {0, 2520, 1440, 285}, "File Extention:"},
        {"MIMEDescriptionLabel", 4, nullptr, {0, 2880, 1440, 285}, "MIME Description:"},
    };
    for (const LabelRow& row : rows) {
        // The cast gives both branches a common type: Frame* and Page* do not convert to each
        // other, but both convert to Control*.
        form::Control* parent = row.frame != nullptr ? static_cast<form::Control*>(row.frame)
                                                     : Picture1[row.page];
        window_.Add<Label>(row.name, parent, row.place, row.caption);
    }
    // Left of the buttons, where the window has room.
    window_.Add<Label>("VersionLabel", nullptr, Place{120, 4500, 1455, 255}, std::string("Version ") + kVersion);
}

// The area is passed as a pointer to member, so one function serves each area's flag. With
// &WorkingCopy::pathsChanged it sets changed and pathsChanged. Both are needed: the first says
// that there is something to save, the second which area to write. SaveChanges clears them once
// the write has succeeded.
void Form1::MarkChanged(bool WorkingCopy::*area)
{
    copy_.changed = true;
    copy_.*area = true;
    ApplyButton.SetEnabled(true);
}

// The answer is dropped, because OK is the only button offered. The caller still has to restore
// the box or its focus.
void Form1::ShowError(std::string_view text)
{
    window_.ShowMessage(text, "Error", form::MessageButtons::kOk);
}

void Form1::FocusBack(form::Control& control)
{
    // Looks for the page that holds the control, and raises it if it is behind another. A control
    // placed directly on the window, such as DoneButton, matches no page, so only the focus moves.
    for (int i = 0; i < 5; ++i) {
        bool onPage = false;
        // Climbs from the control through its parents until it meets this page or runs out of
        // them. NoScriptsOption, for example, leads to Frame1 and then to Picture1[2], so controls
        // nested in a frame are found as well.
        for (form::Control* c = &control; c != nullptr && !onPage; c = c->Parent())
            onPage = c == Picture1[i];
        // A page already in front is left alone, so its tab is not selected again.
        if (!onPage || Picture1[i]->IsInFront()) continue;
        // Tabs are numbered from 1 and pages from 0, so page 2 goes with tab 3. Tab and page are
        // changed together to keep the strip in step with what is shown.
        TabStrip1.SetSelectedIndex(i + 1);
        Picture1[i]->BringToFront();
    }
    // Comes after the loop, because the page has to be in front before its box can hold the focus.
    window_.SetFocus(control);
}

// The comparison is exact, and any text that is not one of the three script kinds gives "N". An
// unknown or empty setting therefore looks the same in the list as one without scripts. The result
// is a string literal, so it stays valid without a copy.
const char* ScriptingCode(std::string_view scripting)
{
    if (scripting == schema::kScriptingWinCgi) return "W";
    if (scripting == schema::kScriptingCgi) return "C";
    if (scripting == schema::kScriptingIsapi) return "I";
    return "N";
}

// Works like ScriptingCode, with "-" for any text other than the four classes, including
// kLocationAnywhere. A mapping made by WriteFirstConfiguration thus shows "N" for its scripts and
// "-" for its location. A location added to the schema needs a line here, or it will look like one
// open to anywhere.
const char* LocationCode(std::string_view location)
{
    if (location == schema::kLocationClassA) return "A";
    if (location == schema::kLocationClassB) return "B";
    if (location == schema::kLocationClassC) return "C";
    if (location == schema::kLocationClassD) return "D";
    return "-";
}

}  // namespace kelvo::panel
