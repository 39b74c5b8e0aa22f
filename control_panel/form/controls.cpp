/*
 * Keeps the state of the form's controls and turns changes into redraw notices and events. Set
 * methods serve the program: they store a value and call Changed. Report methods record what the
 * user has already done and do not call Changed on the reporting control, while User methods act
 * out the user's step, moving the focus and processing pending events as they go. Tabs, columns
 * and sub-items count from 1; list entries and rows count from 0, with -1 for no choice in an
 * entry list.
 */
#include "control_panel/form/controls.h"

#include <algorithm>

#include "platform/text.h"

namespace kelvo::form {

// Gives the order used by sorted lists and list views. When one text is a prefix of the other the
// shorter comes first, so "ab" sorts before "ABC".
int CompareIgnoringCase(std::string_view a, std::string_view b)
{
    std::size_t count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not plain char
        // is signed.
        unsigned char x = static_cast<unsigned char>(ToUpperAscii(a[i]));
        unsigned char y = static_cast<unsigned char>(ToUpperAscii(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

Page::Page(Form& form, std::string name, int index, Control* parent, Place place)
    : Control(form, ControlKind::kPage, std::move(name), parent, place, {}), index_(index)
{
}

namespace {

// Pages stacked together: the siblings of a page of the same kind.
std::vector<Page*> StackOf(const Page& page)
{
    std::vector<Page*> stack;
    for (const auto& control : page.Owner().Controls())
        if (control->Kind() == ControlKind::kPage && control->Parent() == page.Parent())
            stack.push_back(static_cast<Page*>(control.get()));
    return stack;
}

}  // namespace

void Page::BringToFront()
{
    for (Page* other : StackOf(*this)) {
        bool front = other == this;
        // Only pages whose flag flips are notified, so bringing the front page forward again does
        // nothing.
        if (other->front_ != front) {
            other->front_ = front;
            other->Changed();
        }
    }
}

void CommandButton::ReportClick() { PostClick(); }

void CommandButton::UserClick()
{
    if (!Enabled()) return;
    Owner().UserMovedFocus(*this);
    PostClick();
    Owner().ProcessPendingEvents();
}

TabStrip::TabStrip(Form& form, std::string name, Control* parent, Place place,
                   std::vector<Tab> tabs)
    : Control(form, ControlKind::kTabStrip, std::move(name), parent, place, {}),
      tabs_(std::move(tabs))
{
}

void TabStrip::SetSelectedIndex(int index)
{
    if (index < 1 || index > static_cast<int>(tabs_.size()) || index == selected_) return;
    selected_ = index;
    Changed();
}

// Posts a click even when the tab was already selected, whereas SetSelectedIndex ignores that case
// and posts none.
void TabStrip::ReportTabSelected(int index)
{
    if (index < 1 || index > static_cast<int>(tabs_.size())) return;
    selected_ = index;
    PostClick();
}

TextBox::TextBox(Form& form, std::string name, Control* parent, Place place, std::string text,
                 bool masked)
    : Control(form, ControlKind::kTextBox, std::move(name), parent, place, {}),
      text_(std::move(text)), masked_(masked)
{
}

void TextBox::SetText(std::string_view text)
{
    if (text_ == text) return;
    text_ = text;
    Changed();
}

void TextBox::SetPlaceholder(std::string_view text)
{
    if (placeholder_ == text) return;
    placeholder_ = text;
    Changed();
}

void TextBox::ReportEdit(std::string_view text)
{
    // The limit counts bytes, and 0 means no limit. With a limit of 4, "abcé" takes 5 bytes; byte
    // 4 continues the é, so the cut moves back to 3 and leaves "abc".
    if (maxLength_ > 0 && text.size() > maxLength_) {
        // Stop before a character that would not fit whole.
        std::size_t length = maxLength_;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
        text = text.substr(0, length);
    }
    text_ = text;
}

void TextBox::UserType(std::string_view text)
{
    Owner().UserMovedFocus(*this);
    // Events already waiting run before the edit, so their handlers still see the old text.
    Owner().ProcessPendingEvents();
    ReportEdit(text);
    Changed();
}

void TextBox::ReportClearRequested()
{
    // The handler is looked up when the event runs, not when it is posted, so one set in between
    // is still called.
    Owner().Post([this] {
        if (ClearRequested) ClearRequested();
    });
}

void TextBox::UserRequestClear()
{
    Owner().UserMovedFocus(*this);
    ReportClearRequested();
    Owner().ProcessPendingEvents();
}

CheckBox::CheckBox(Form& form, std::string name, Control* parent, Place place,
                   std::string caption, bool value)
    : Control(form, ControlKind::kCheckBox, std::move(name), parent, place, std::move(caption)),
      value_(value)
{
}

// Unlike the other setters for text, tabs and option buttons, a change made here also raises the
// click. The early return ends the recursion if a click handler sets the same value again.
void CheckBox::SetValue(bool value)
{
    if (value_ == value) return;
    value_ = value;
    Changed();
    RaiseClick();
}

void CheckBox::ReportToggled(bool value)
{
    value_ = value;
    PostClick();
}

void CheckBox::UserClick()
{
    if (!Enabled()) return;
    Owner().UserMovedFocus(*this);
    value_ = !value_;
    Changed();
    PostClick();
    Owner().ProcessPendingEvents();
}

OptionButton::OptionButton(Form& form, std::string name, Control* parent, Place place,
                           std::string caption, bool value)
    : Control(form, ControlKind::kOptionButton, std::move(name), parent, place,
              std::move(caption)),
      value_(value)
{
}

// Option buttons with the same parent form one group. This button's own value is left to the
// caller.
void OptionButton::ClearSiblings()
{
    for (const auto& control : Owner().Controls()) {
        if (control.get() == this || control->Kind() != ControlKind::kOptionButton ||
            control->Parent() != Parent())
            continue;
        auto* other = static_cast<OptionButton*>(control.get());
        if (other->value_) {
            other->value_ = false;
            other->Changed();
        }
    }
}

// Setting true clears the rest of the group even if this button was already on. Setting false
// touches no other button, so a group can end up with none chosen.
void OptionButton::SetValue(bool value)
{
    if (value) ClearSiblings();
    if (value_ == value) return;
    value_ = value;
    Changed();
}

void OptionButton::ReportToggled(bool value)
{
    if (value) ClearSiblings();
    value_ = value;
}

void OptionButton::UserSelect()
{
    if (!Enabled()) return;
    Owner().UserMovedFocus(*this);
    SetValue(true);
    Owner().ProcessPendingEvents();
}

EntryList::EntryList(Form& form, ControlKind kind, std::string name, Control* parent,
                     Place place, bool sorted)
    : Control(form, kind, std::move(name), parent, place, {}), sorted_(sorted)
{
}

// In a sorted list the new text goes after its equals: adding "BETA" to "Alpha", "beta", "Gamma"
// returns index 2.
int EntryList::AddItem(std::string_view text)
{
    auto at = entries_.end();
    if (sorted_)
        at = std::upper_bound(entries_.begin(), entries_.end(), text,
                              [](std::string_view value, const std::string& entry) {
                                  return CompareIgnoringCase(value, entry) < 0;
                              });
    int index = static_cast<int>(at - entries_.begin());
    entries_.insert(at, std::string(text));
    // Keeps the same entry selected when the insertion pushes it down. With no selection, -1 is
    // below any index and stays.
    if (index_ >= index) ++index_;
    Changed();
    return index;
}

void EntryList::RemoveItem(int index)
{
    if (index < 0 || index >= ListCount()) return;
    entries_.erase(entries_.begin() + index);
    // Removing the selected entry drops the selection without a click; removing one above it
    // shifts the index so that it still names the same entry.
    if (index_ == index)
        index_ = -1;
    else if (index_ > index)
        --index_;
    Changed();
}

std::string EntryList::List(int index) const
{
    if (index < 0 || index >= ListCount()) return {};
    return entries_[static_cast<std::size_t>(index)];
}

void EntryList::Clear()
{
    entries_.clear();
    index_ = -1;
    Changed();
}

// An index out of range clears the selection, and the click is raised even if the index stays the
// same. ReportSelected instead ignores a bad index.
void EntryList::SetListIndex(int index)
{
    if (index < -1 || index >= ListCount()) index = -1;
    index_ = index;
    Changed();
    RaiseClick();
}

void EntryList::ReportSelected(int index)
{
    if (index < -1 || index >= ListCount()) return;
    index_ = index;
    PostClick();
}

void EntryList::UserSelect(int index)
{
    if (!Enabled()) return;
    // The list takes the focus on the press; the choice comes after.
    Owner().UserMovedFocus(*this);
    Owner().ProcessPendingEvents();
    // The range is checked here, after the pending events have run, because their handlers may
    // have shortened the list.
    ReportSelected(index);
    Changed();
    Owner().ProcessPendingEvents();
}

// The first match that differs at most in case wins. A text not in the list clears the selection,
// and either way SetListIndex raises the click.
void ComboBox::SetText(std::string_view text)
{
    int found = -1;
    for (int i = 0; i < ListCount(); ++i)
        if (EqualsIgnoringCase(Entries()[static_cast<std::size_t>(i)], text)) {
            found = i;
            break;
        }
    SetListIndex(found);
}

const std::string& ListItem::SubItem(int k) const
{
    // Static, so the reference returned for a missing sub-item stays valid.
    static const std::string kEmpty;
    if (k < 1 || k > static_cast<int>(subItems.size())) return kEmpty;
    return subItems[static_cast<std::size_t>(k - 1)];
}

void ListItem::SetSubItem(int k, std::string_view value)
{
    if (k < 1) return;
    // Missing places before k become empty: setting sub-item 3 on an item with none leaves 1 and 2
    // blank.
    if (static_cast<int>(subItems.size()) < k) subItems.resize(static_cast<std::size_t>(k));
    subItems[static_cast<std::size_t>(k - 1)] = value;
}

ListView::ListView(Form& form, std::string name, Control* parent, Place place,
                   std::vector<ColumnHeader> columns)
    : Control(form, ControlKind::kListView, std::move(name), parent, place, {}),
      columns_(std::move(columns))
{
}

// Rows are held by pointer, so the returned reference survives later insertions and sorts until
// the row is removed.
ListItem& ListView::AddItem(std::string_view text)
{
    auto item = std::make_unique<ListItem>();
    item->text = text;
    // The first column shows the item's own text, so four columns need three sub-items.
    item->subItems.resize(columns_.empty() ? 0 : columns_.size() - 1);
    ListItem& result = *item;
    items_.push_back(std::move(item));
    if (sorted_) Sort();
    Changed();
    return result;
}

void ListView::RemoveItem(int index)
{
    if (index < 0 || index >= Count()) return;
    // Must precede the erase, which destroys the row that selected_ points to.
    if (selected_ == items_[static_cast<std::size_t>(index)].get()) selected_ = nullptr;
    items_.erase(items_.begin() + index);
    Changed();
}

int ListView::IndexOf(const ListItem* item) const
{
    for (int i = 0; i < Count(); ++i)
        if (items_[static_cast<std::size_t>(i)].get() == item) return i;
    return -1;
}

void ListView::SetSelectedItem(ListItem* item)
{
    // A pointer that is not one of this view's rows counts as no selection.
    if (item != nullptr && IndexOf(item) < 0) item = nullptr;
    selected_ = item;
    Changed();
}

ListItem* ListView::FindItem(std::string_view text) const
{
    for (const auto& item : items_)
        if (EqualsIgnoringCase(item->text, text)) return item.get();
    return nullptr;
}

void ListView::SetSubItem(ListItem& item, int k, std::string_view value)
{
    item.SetSubItem(k, value);
    Changed();
}

void ListView::Sort()
{
    int key = sortKey_;
    // Stable, so rows with equal keys keep their order. Only the owning pointers move, which
    // leaves selected_ on the same row. Key 0 sorts by the item's text, a higher key by that
    // sub-item.
    std::stable_sort(items_.begin(), items_.end(),
                     [key](const std::unique_ptr<ListItem>& a, const std::unique_ptr<ListItem>& b) {
                         const std::string& x = key == 0 ? a->text : a->SubItem(key);
                         const std::string& y = key == 0 ? b->text : b->SubItem(key);
                         return CompareIgnoringCase(x, y) < 0;
                     });
}

void ListView::SetSorted(bool sorted)
{
    sorted_ = sorted;
    if (sorted_) Sort();
    Changed();
}

void ListView::ReportColumnClick(int column)
{
    if (column < 1 || column > static_cast<int>(columns_.size())) return;
    Owner().Post([this, column] {
        if (ColumnClick) ColumnClick(column);
    });
}

void ListView::ReportItemClick(int index)
{
    if (index < 0 || index >= Count()) return;
    ListItem* item = items_[static_cast<std::size_t>(index)].get();
    selected_ = item;
    Owner().Post([this, item] {
        // The row may be removed before the event runs. IndexOf only compares addresses, so it can
        // test the pointer without reading a destroyed row.
        if (ItemClick && IndexOf(item) >= 0) ItemClick(item);
    });
}

void ListView::UserClickColumn(int column)
{
    ReportColumnClick(column);
    Owner().ProcessPendingEvents();
}

void ListView::UserClickItem(int index)
{
    if (!Enabled() || index < 0 || index >= Count()) return;
    Owner().UserMovedFocus(*this);
    ReportItemClick(index);
    Changed();
    Owner().ProcessPendingEvents();
}

}  // namespace kelvo::form
