// The Paths page: the mappings list, New and Delete Path, and the editing of
// each field of the shown mapping.
#include <string>

#include "control_panel/panel/directory_check.h"
#include "control_panel/panel/form1.h"
#include "control_panel/panel/names.h"
#include "control_panel/panel/listed_entries.h"
#include "control_panel/panel/trace.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

namespace {

// Keeps the boxes and options of the shown mapping, its row in PathListView and its PathEntry in
// copy_.paths in step. ShowSelectedMapping fills the controls from a row; edits travel the other
// way, through the handlers set in WirePathsPage. The handlers of the other fields find both row
// and entry by the text in RemotePathText, mark the working copy changed, write both and sort the
// list. Nothing here touches the registry: SaveChanges later writes copy_ by its change flags.
constexpr const char* kAlreadyMapped = "Directory is already mapped";

// Turns the code in a row's sub-item 5 into the text for AuthLocationCombo. Anything but A to D,
// such as the "-" of a new path, gives kLocationAnywhere.
const char* LocationOfCode(std::string_view code)
{
    if (code == "A") return schema::kLocationClassA;
    if (code == "B") return schema::kLocationClassB;
    if (code == "C") return schema::kLocationClassC;
    if (code == "D") return schema::kLocationClassD;
    return schema::kLocationAnywhere;
}

}  // namespace

void Form1::WirePathsPage()
{
    PathListView.ItemClick = [this](form::ListItem* item) { ShowSelectedMapping(item); };
    NewPathButton.Click = [this] { NewPathClick(); };
    DeletePathButton.Click = [this] { DeletePathClick(); };
    // Tag keeps the text as it was when the box got the focus, for the lost-focus handler to tell
    // an edit from a mere visit.
    RemotePathText.GotFocus = [this] { RemotePathText.Tag = RemotePathText.Text(); };
    RemotePathText.LostFocus = [this] { RemotePathLostFocus(); };
    LocalPathText.GotFocus = [this] { LocalPathText.Tag = LocalPathText.Text(); };
    LocalPathText.LostFocus = [this] { LocalPathLostFocus(); };
    // The options act on getting the focus, not on a click. The letters must match those
    // ShowSelectedMapping reads from sub-item 3.
    NoScriptsOption.GotFocus = [this] { ScriptingGotFocus("N", schema::kScriptingNone); };
    WinCGIScriptsOption.GotFocus = [this] { ScriptingGotFocus("W", schema::kScriptingWinCgi); };
    CGIScriptsOption.GotFocus = [this] { ScriptingGotFocus("C", schema::kScriptingCgi); };
    ISAPIScriptsOption.GotFocus = [this] { ScriptingGotFocus("I", schema::kScriptingIsapi); };
    // Tag is "1" only while the box has the focus; AllowDirListClick ignores a click at any other
    // time, so setting the box from code is not taken for an edit.
    AllowDirListCheck.Tag = "0";
    AllowDirListCheck.GotFocus = [this] {
        // A developer's marker of the focus rule, never a box for administrators.
        Trace("Got Focus");
        AllowDirListCheck.Tag = "1";
    };
    AllowDirListCheck.LostFocus = [this] { AllowDirListCheck.Tag = "0"; };
    AllowDirListCheck.Click = [this] { AllowDirListClick(); };
    AuthUserCombo.GotFocus = [this] { AuthUserCombo.Tag = AuthUserCombo.Text(); };
    // An empty Tag means the combo is not being edited, and AuthUserClick then does nothing.
    AuthUserCombo.LostFocus = [this] { AuthUserCombo.Tag.clear(); };
    AuthUserCombo.Click = [this] { AuthUserClick(); };
    AuthLocationCombo.GotFocus = [this] { AuthLocationCombo.Tag = AuthLocationCombo.Text(); };
    AuthLocationCombo.LostFocus = [this] { AuthLocationCombo.Tag.clear(); };
    AuthLocationCombo.Click = [this] { AuthLocationClick(); };
}

form::ListItem* Form1::ItemOfRemotePath() { return PathListView.FindItem(RemotePathText.Text()); }

// The match is exact, case included. The pointer goes into copy_.paths, so it must not be kept
// across an insertion or removal there.
PathEntry* Form1::EntryOfRemotePath()
{
    for (PathEntry& entry : copy_.paths)
        if (entry.remote == RemotePathText.Text()) return &entry;
    return nullptr;
}

void Form1::ShowSelectedMapping(form::ListItem* item)
{
    // Handlers still waiting run now, while the boxes hold the previous mapping; run later, they
    // would read the fields of the new one.
    window_.ProcessPendingEvents();
    PathListView.SetSelectedItem(item);
    // No mapping to show: the fields go to neutral values, and the path boxes get one blank rather
    // than an empty text.
    if (item == nullptr) {
        RemotePathText.SetText(" ");
        LocalPathText.SetText(" ");
        AllowDirListCheck.SetValue(false);
        NoScriptsOption.SetValue(true);
        AuthUserCombo.SetText(schema::kAnyone);
        AuthLocationCombo.SetText(schema::kLocationAnywhere);
        return;
    }
    RemotePathText.SetText(item->text);
    LocalPathText.SetText(item->SubItem(1));
    AllowDirListCheck.SetValue(item->SubItem(2) == "Y");
    const std::string& code = item->SubItem(3);
    if (code == "N") NoScriptsOption.SetValue(true);
    if (code == "W") WinCGIScriptsOption.SetValue(true);
    if (code == "C") CGIScriptsOption.SetValue(true);
    if (code == "I") ISAPIScriptsOption.SetValue(true);
    AuthUserCombo.SetText(item->SubItem(4));
    AuthLocationCombo.SetText(LocationOfCode(item->SubItem(5)));
}

void Form1::NewPathClick()
{
    MarkChanged(&WorkingCopy::pathsChanged);
    if (static_cast<int>(copy_.paths.size()) >= kMaxTableEntries) return;
    // Takes the lowest free number: with /NEW1/ and /NEW3/ listed, n stops at 2 and the path
    // becomes /NEW2/.
    int n = 1;
    auto name = [](int number) {
        std::string text = "/NEW";
        text += std::to_string(number);
        text += "/";
        return text;
    };
    while (PathListView.FindItem(name(n)) != nullptr) ++n;
    // The entry's stored name is not set here; the save takes an entry with an empty one as new
    // and writes all its values.
    PathEntry entry;
    entry.remote.Assign(name(n));
    entry.local.Assign(schema::kDefaultLocalDirectory);
    entry.allowDirList = true;
    entry.scripting.Assign(schema::kScriptingNone);
    entry.authUser.Assign(schema::kAnyone);
    entry.authLocation.Assign(schema::kLocationUnset);
    copy_.paths.push_back(entry);
    form::ListItem& item = PathListView.AddItem(entry.remote);
    PathListView.SetSubItem(item, 1, entry.local);
    PathListView.SetSubItem(item, 2, "Y");
    PathListView.SetSubItem(item, 3, "N");
    PathListView.SetSubItem(item, 4, entry.authUser);
    // The row's mark for kLocationUnset; LocationOfCode shows it as kLocationAnywhere, while the
    // entry keeps the unset value until a location is picked.
    PathListView.SetSubItem(item, 5, "-");
    PathListView.SetSorted(true);
    // item is used after the sort, so this relies on the list keeping the reference good when rows
    // change places.
    ShowSelectedMapping(&item);
}

void Form1::DeletePathClick()
{
    // The callback gets the row to show after the deletion, so the fields don't stay on the
    // deleted mapping.
    DeleteListedEntry(PathListView, copy_.paths, &PathEntry::remote, &WorkingCopy::pathsChanged,
                      [this](form::ListItem* next) { ShowSelectedMapping(next); });
}

void Form1::RemotePathLostFocus()
{
    RenameEntry(RemotePathText, RemotePathOf(RemotePathText.Text()), PathListView, copy_.paths, &PathEntry::remote,
                {"A remote path", capacity::kRemotePath, kAlreadyMapped}, &WorkingCopy::pathsChanged,
                [](form::ListItem& item, const PathEntry&, const form::ListItem& found) {
                    // The renamed path gets a row of its own, so the other five columns are
                    // carried over from the row found under the old name.
                    for (int k = 1; k <= 5; ++k) item.SetSubItem(k, found.SubItem(k));
                });
}

void Form1::LocalPathLostFocus()
{
    // The cleaned text goes back into the box before any check, so a refusal is about the text the
    // administrator then sees.
    std::string text = TrimBlanks(LocalPathText.Text());
    int exists = NormaliseAndCheckDirectory(text, std::string::npos);
    LocalPathText.SetText(text);
    std::string refusal = LengthRefusal("A local path", text, capacity::kLocalDirectory);
    if (!refusal.empty()) {
        ShowError(refusal);
        FocusBack(LocalPathText);
        return;
    }
    if (exists != 0) {
        window_.ShowMessage("Directory does not exist");
        FocusBack(LocalPathText);
        return;
    }
    form::ListItem* item = ItemOfRemotePath();
    if (item == nullptr) return;
    // Compared after the clean-up: blanks typed around an unchanged path are trimmed off again and
    // do not count as a change.
    if (text == LocalPathText.Tag || copy_.paths.empty()) return;
    MarkChanged(&WorkingCopy::pathsChanged);
    PathEntry* entry = EntryOfRemotePath();
    if (entry == nullptr) return;
    entry->local.Assign(text);
    PathListView.SetSubItem(*item, 1, text);
    PathListView.SetSorted(true);
}

void Form1::ScriptingGotFocus(const char* code, const char* scripting)
{
    form::ListItem* item = ItemOfRemotePath();
    // Moving the focus onto the option already in force changes nothing and must not mark the
    // paths as changed.
    if (item == nullptr || item->SubItem(3) == code) return;
    MarkChanged(&WorkingCopy::pathsChanged);
    PathEntry* entry = EntryOfRemotePath();
    if (entry == nullptr) return;
    PathListView.SetSubItem(*item, 3, code);
    entry->scripting.Assign(scripting);
    PathListView.SetSorted(true);
}

void Form1::AllowDirListClick()
{
    form::ListItem* item = ItemOfRemotePath();
    if (LeadingValue(AllowDirListCheck.Tag) != 1.0 || item == nullptr) return;
    MarkChanged(&WorkingCopy::pathsChanged);
    PathEntry* entry = EntryOfRemotePath();
    if (entry == nullptr) return;
    entry->allowDirList = AllowDirListCheck.Value();
    PathListView.SetSubItem(*item, 2, entry->allowDirList ? "Y" : "N");
    PathListView.SetSorted(true);
}

void Form1::AuthUserClick()
{
    form::ListItem* item = ItemOfRemotePath();
    std::string text = AuthUserCombo.Text();
    if (item == nullptr || AuthUserCombo.Tag.empty() || text == AuthUserCombo.Tag) return;
    MarkChanged(&WorkingCopy::pathsChanged);
    PathEntry* entry = EntryOfRemotePath();
    if (entry == nullptr) return;
    entry->authUser.Assign(text);
    PathListView.SetSubItem(*item, 4, text);
    PathListView.SetSorted(true);
    // Moves the reference on for the next choice under the same focus. Going from Ann to Bob and
    // back to Ann would otherwise find Ann still in Tag and drop the last choice.
    AuthUserCombo.Tag = text;
}

void Form1::AuthLocationClick()
{
    form::ListItem* item = ItemOfRemotePath();
    std::string text = AuthLocationCombo.Text();
    if (item == nullptr || AuthLocationCombo.Tag.empty() || text == AuthLocationCombo.Tag) return;
    MarkChanged(&WorkingCopy::pathsChanged);
    PathEntry* entry = EntryOfRemotePath();
    if (entry == nullptr) return;
    entry->authLocation.Assign(text);
    // The row holds only the code while the entry holds the full text; ShowSelectedMapping turns
    // the code back with LocationOfCode.
    PathListView.SetSubItem(*item, 5, LocationCode(text));
    PathListView.SetSorted(true);
    AuthLocationCombo.Tag = text;
}

}  // namespace kelvo::panel
