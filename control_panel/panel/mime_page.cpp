// The MIME page: the types list, New and Delete Type, the extension and the
// description of the shown type.
#include <string>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/names.h"
#include "control_panel/panel/listed_entries.h"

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
    DeleteListedEntry(MIMEListView, copy_.mimeTypes, &MimeEntry::extension, &WorkingCopy::mimeChanged,
                      [this](const form::ListItem* next) {
                          MIMEFileExtText.SetText(next == nullptr ? std::string(" ") : next->text);
                          MIMEDescriptionText.SetText(next == nullptr ? std::string(" ") : next->SubItem(1));
                      });
}

void Form1::ExtensionLostFocus()
{
    RenameEntry(MIMEFileExtText, TrimBlanks(MIMEFileExtText.Text()), MIMEListView, copy_.mimeTypes,
                &MimeEntry::extension, {"An extension", capacity::kMimeExtension, "Type is already mapped"},
                &WorkingCopy::mimeChanged, [](form::ListItem& item, const MimeEntry& entry, const form::ListItem&) {
                    item.SetSubItem(1, entry.description);
                });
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
