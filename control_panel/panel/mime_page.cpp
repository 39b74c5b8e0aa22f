// The MIME page: the types list, New and Delete Type, the extension and the
// description of the shown type.
#include <string>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/names.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

void Form1::WireMimePage()
{
    MIMEListView.ItemClick = [this](form::ListItem* item) { ShowSelectedType(item); };
    NewMIMETypeButton.Click = [this] { NewTypeClick(); };
    DeleteMIMETypeButton.Click = [this] { DeleteTypeClick(); };
    // ExtensionLostFocus needs the old extension twice: as the key that still finds the row and
    // the entry, and as the text to put back after a refusal.
    MIMEFileExtText.GotFocus = [this] { MIMEFileExtText.Tag = MIMEFileExtText.Text(); };
    MIMEFileExtText.LostFocus = [this] { ExtensionLostFocus(); };
    MIMEDescriptionText.GotFocus = [this] { MIMEDescriptionText.Tag = MIMEDescriptionText.Text(); };
    MIMEDescriptionText.LostFocus = [this] { DescriptionLostFocus(); };
}

void Form1::ShowSelectedType(form::ListItem* item)
{
    window_.ProcessPendingEvents();
    MIMEListView.SetSelectedItem(item);
    MIMEFileExtText.SetText(item == nullptr ? std::string(" ") : item->text);
    MIMEDescriptionText.SetText(item == nullptr ? std::string(" ") : item->SubItem(1));
}

void Form1::NewTypeClick()
{
    MarkChanged(&WorkingCopy::mimeChanged);
    if (static_cast<int>(copy_.mimeTypes.size()) >= kMaxTableEntries) return;
    // The lowest free number wins: with NEW1 and NEW3 in the list, the new type becomes NEW2.
    int n = 1;
    while (MIMEListView.FindItem("NEW" + std::to_string(n)) != nullptr) ++n;
    MimeEntry entry;
    // No stored sub-key name is given to the entry, which is how SaveTable knows it as new and
    // writes it whole.
    entry.extension.Assign("NEW" + std::to_string(n));
    entry.description.Assign(" ");
    copy_.mimeTypes.push_back(entry);
    MIMEListView.AddItem(entry.extension);
    MIMEListView.SetSorted(true);
}

void Form1::DeleteTypeClick()
{
    MarkChanged(&WorkingCopy::mimeChanged);
    form::ListItem* selected = MIMEListView.SelectedItem();
    if (MIMEListView.Count() == 0 || selected == nullptr) return;
    // Matched by extension, not by position: the list is sorted while the vector keeps its own
    // order.
    for (auto it = copy_.mimeTypes.begin(); it != copy_.mimeTypes.end(); ++it)
        if (it->extension == selected->text) {
            copy_.mimeTypes.erase(it);
            break;
        }
    // After the removal, position k holds the row that followed the deleted one. Deleting the last
    // of three rows (k = 2) steps back to 1; deleting the only row gives -1, which the empty-list
    // return below keeps from being used.
    int k = MIMEListView.IndexOf(selected);
    if (k == MIMEListView.Count() - 1) --k;
    MIMEListView.RemoveItem(MIMEListView.IndexOf(selected));
    if (MIMEListView.Count() == 0) {
        MIMEFileExtText.SetText(" ");
        MIMEDescriptionText.SetText(" ");
        return;
    }
    // Fetched before the sort, since sorting may put another row at position k.
    form::ListItem* next = &MIMEListView.Item(k);
    MIMEListView.SetSelectedItem(next);
    window_.SetFocus(MIMEListView);
    MIMEListView.SetSorted(true);
    MIMEFileExtText.SetText(next->text);
    MIMEDescriptionText.SetText(next->SubItem(1));
}

void Form1::ExtensionLostFocus()
{
    std::string text = TrimBlanks(MIMEFileExtText.Text());
    MIMEFileExtText.SetText(text);
    // The list still holds the old extension, so the search goes by Tag and not by the text just
    // typed.
    form::ListItem* found = MIMEListView.FindItem(MIMEFileExtText.Tag);
    if (found == nullptr) return;
    std::string refusal = NameRefusal("An extension", text, capacity::kMimeExtension);
    if (!refusal.empty()) {
        ShowError(refusal);
        MIMEFileExtText.SetText(MIMEFileExtText.Tag);
        return;
    }
    // Extensions that differ only in letter case would share one registry key.
    for (int i = 0; i < MIMEListView.Count(); ++i) {
        const form::ListItem& other = MIMEListView.Item(i);
        // The row being renamed is left out of the comparison, so a change of case alone, "htm" to
        // "HTM", is accepted.
        if (other.text != found->text && EqualsIgnoringCase(other.text, text)) {
            window_.ShowMessage("Type is already mapped");
            MIMEFileExtText.SetText(MIMEFileExtText.Tag);
            return;
        }
    }
    if (text == MIMEFileExtText.Tag) return;
    MarkChanged(&WorkingCopy::mimeChanged);
    MimeEntry* entry = nullptr;
    for (MimeEntry& candidate : copy_.mimeTypes)
        if (candidate.extension == MIMEFileExtText.Tag) {
            entry = &candidate;
            break;
        }
    if (entry == nullptr) return;
    // Only the extension changes. The entry's stored name still gives the old sub-key, so the save
    // can move that key with its values.
    entry->extension.Assign(text);
    // Has to be read before the old row is removed; the replacement row takes over the selection
    // below.
    bool wasSelected = MIMEListView.SelectedItem() == found;
    form::ListItem& item = MIMEListView.AddItem(text);
    item.SetSubItem(1, entry->description);
    MIMEListView.RemoveItem(MIMEListView.IndexOf(found));
    MIMEListView.SetSorted(true);
    if (wasSelected) MIMEListView.SetSelectedItem(&item);
}

void Form1::DescriptionLostFocus()
{
    std::string text = TrimBlanks(MIMEDescriptionText.Text());
    MIMEDescriptionText.SetText(text);
    // The description box has no key of its own: the row and the entry are found through the
    // extension shown beside it.
    form::ListItem* item = MIMEListView.FindItem(MIMEFileExtText.Text());
    if (item == nullptr || text == MIMEDescriptionText.Tag) return;
    // A description is stored as a registry value, not as a key name, so it may be empty or hold a
    // backslash; only its length is limited.
    std::string refusal = LengthRefusal("A description", text, capacity::kMimeDescription);
    if (!refusal.empty()) {
        ShowError(refusal);
        MIMEDescriptionText.SetText(MIMEDescriptionText.Tag);
        return;
    }
    MarkChanged(&WorkingCopy::mimeChanged);
    MimeEntry* entry = nullptr;
    for (MimeEntry& candidate : copy_.mimeTypes)
        if (candidate.extension == MIMEFileExtText.Text()) {
            entry = &candidate;
            break;
        }
    if (entry == nullptr) return;
    entry->description.Assign(text);
    MIMEListView.SetSubItem(*item, 1, text);
    MIMEListView.SetSorted(true);
}

}  // namespace kelvo::panel
