#pragma once
// Renaming and deleting an entry of a table shown in a list view (a MIME
// type, a mapping): the pages that show such tables include this.
#include <string>
#include <vector>

#include "control_panel/panel/form1.h"
#include "control_panel/panel/names.h"

namespace kelvo::panel {

template <class Entry, std::size_t N, class Columns>
void Form1::RenameEntry(form::TextBox& box, const std::string& text, form::ListView& list,
                        std::vector<Entry>& entries, FixedText<N> Entry::*name, const NameRule& rule,
                        bool WorkingCopy::*area, Columns columns)
{
    box.SetText(text);
    form::ListItem* found = list.FindItem(box.Tag);
    if (found == nullptr) return;
    std::string refusal = NameRefusal(rule.what, text, rule.capacity);
    if (!refusal.empty()) {
        ShowError(refusal);
        box.SetText(box.Tag);
        return;
    }
    // Names that differ only in letter case would share one registry key.
    for (int i = 0; i < list.Count(); ++i) {
        const form::ListItem& other = list.Item(i);
        if (other.text != found->text && EqualsIgnoringCase(other.text, text)) {
            window_.ShowMessage(rule.taken);
            box.SetText(box.Tag);
            return;
        }
    }
    if (text == box.Tag) return;
    MarkChanged(area);
    Entry* entry = nullptr;
    for (Entry& candidate : entries)
        if (candidate.*name == box.Tag) {
            entry = &candidate;
            break;
        }
    if (entry == nullptr) return;
    (entry->*name).Assign(text);
    // The item moves to the new name's sorted place with its columns.
    bool wasSelected = list.SelectedItem() == found;
    form::ListItem& item = list.AddItem(text);
    columns(item, *entry, *found);
    list.RemoveItem(list.IndexOf(found));
    list.SetSorted(true);
    if (wasSelected) list.SetSelectedItem(&item);
}

template <class Entry, std::size_t N, class Show>
void Form1::DeleteListedEntry(form::ListView& list, std::vector<Entry>& entries, FixedText<N> Entry::*name,
                              bool WorkingCopy::*area, Show show)
{
    MarkChanged(area);
    form::ListItem* selected = list.SelectedItem();
    if (list.Count() == 0 || selected == nullptr) return;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if ((*it).*name == selected->text) {
            entries.erase(it);
            break;
        }
    // The item after it is shown next, or the one before the last.
    int k = list.IndexOf(selected);
    if (k == list.Count() - 1) --k;
    list.RemoveItem(list.IndexOf(selected));
    if (list.Count() == 0) {
        show(nullptr);
        return;
    }
    form::ListItem* next = &list.Item(k);
    list.SetSelectedItem(next);
    window_.SetFocus(list);
    list.SetSorted(true);
    show(next);
}

}  // namespace kelvo::panel
