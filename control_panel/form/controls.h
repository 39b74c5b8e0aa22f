#pragma once
// The controls of a form. Setting a value from code changes the state at once
// and, where the toolkit does so, raises the control's Click then and there;
// the User* operations are the user's input and queue their events.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control_panel/form/form.h"

namespace kelvo::form {

// A borderless panel; the pages of a tab strip are stacked at one place.
class Page : public Control {
public:
    Page(Form& form, std::string name, int index, Control* parent, Place place);
    int Index() const { return index_; }
    // Brings the page in front of the others stacked with it.
    void BringToFront();
    bool IsInFront() const { return front_; }

private:
    int index_;
    bool front_ = false;
};

class Frame : public Control {
public:
    Frame(Form& form, std::string name, Control* parent, Place place, std::string caption)
        : Control(form, ControlKind::kFrame, std::move(name), parent, place, std::move(caption))
    {
    }
};

class Label : public Control {
public:
    Label(Form& form, std::string name, Control* parent, Place place, std::string caption)
        : Control(form, ControlKind::kLabel, std::move(name), parent, place, std::move(caption))
    {
    }
};

class CommandButton : public Control {
public:
    CommandButton(Form& form, std::string name, Control* parent, Place place, std::string caption)
        : Control(form, ControlKind::kCommandButton, std::move(name), parent, place,
                  std::move(caption))
    {
    }
    // The skin reports a press; the button already has the focus.
    void ReportClick();
    // A test's mouse click: the focus moves to the button, then Click.
    void UserClick();
};

struct Tab {
    std::string caption;
    std::string key;
    std::string toolTip;
};

class TabStrip : public Control {
public:
    TabStrip(Form& form, std::string name, Control* parent, Place place, std::vector<Tab> tabs);
    const std::vector<Tab>& Tabs() const { return tabs_; }
    // Position of the selected tab, counted from 1.
    int SelectedIndex() const { return selected_; }
    // Selects from code: no Click, the pages stay as they are.
    void SetSelectedIndex(int index);
    void ReportTabSelected(int index);

private:
    std::vector<Tab> tabs_;
    int selected_ = 1;
};

class TextBox : public Control {
public:
    TextBox(Form& form, std::string name, Control* parent, Place place, std::string text,
            bool masked = false);
    const std::string& Text() const { return text_; }
    void SetText(std::string_view text);
    bool Masked() const { return masked_; }
    // The most bytes the user may type, 0 for no limit: what the box's value
    // can store, so what the user sees is what is kept.
    std::size_t MaxLength() const { return maxLength_; }
    void SetMaxLength(std::size_t length) { maxLength_ = length; }
    // Shown greyed while the box is empty.
    const std::string& Placeholder() const { return placeholder_; }
    void SetPlaceholder(std::string_view text);
    // The user typed: the box takes the text, within its maximum length; no
    // event of its own.
    void ReportEdit(std::string_view text);
    // A test's typing: focus into the box, then its text replaced, as far as
    // the box takes it.
    void UserType(std::string_view text);

    // The user asked to empty a box that is already empty (Delete or
    // Backspace in it): a box standing for a value it does not show uses it
    // to remove that value. Queued.
    std::function<void()> ClearRequested;
    void ReportClearRequested();
    // A test's Delete key in the box: focus into it, then the request.
    void UserRequestClear();

private:
    std::string text_;
    std::string placeholder_;
    bool masked_;
    std::size_t maxLength_ = 0;
};

class CheckBox : public Control {
public:
    CheckBox(Form& form, std::string name, Control* parent, Place place, std::string caption,
             bool value);
    bool Value() const { return value_; }
    // Raises Click when the value changes.
    void SetValue(bool value);
    // The skin reports a toggle by the user; its Click is queued.
    void ReportToggled(bool value);
    // A test's mouse click: focus, toggle, Click.
    void UserClick();

private:
    bool value_;
};

// Option buttons sharing a parent form one choice.
class OptionButton : public Control {
public:
    OptionButton(Form& form, std::string name, Control* parent, Place place, std::string caption,
                 bool value);
    bool Value() const { return value_; }
    // Selects this button and clears the others of its group; no focus event.
    void SetValue(bool value);
    void ReportToggled(bool value);
    // A test's click or arrow key: the button takes the focus and is selected.
    void UserSelect();

private:
    void ClearSiblings();
    bool value_;
};

// Entries of a list box or drop-down list.
class EntryList : public Control {
public:
    EntryList(Form& form, ControlKind kind, std::string name, Control* parent, Place place,
              bool sorted);
    bool Sorted() const { return sorted_; }
    // Adds the entry at its sorted place (at the end when unsorted); returns its index.
    int AddItem(std::string_view text);
    void RemoveItem(int index);
    // The entry at index, "" past the end.
    std::string List(int index) const;
    int ListCount() const { return static_cast<int>(entries_.size()); }
    void Clear();
    // -1 for none.
    int ListIndex() const { return index_; }
    // Selects from code and raises Click.
    void SetListIndex(int index);
    // The selected entry's text, "" for none.
    std::string Text() const { return List(index_); }
    const std::vector<std::string>& Entries() const { return entries_; }
    // The skin reports the user's choice; Click is queued.
    void ReportSelected(int index);
    // A test's pick: the list takes the focus, the entry is chosen, Click.
    void UserSelect(int index);

private:
    std::vector<std::string> entries_;
    int index_ = -1;
    bool sorted_;
};

class ListBox : public EntryList {
public:
    ListBox(Form& form, std::string name, Control* parent, Place place, bool sorted = true)
        : EntryList(form, ControlKind::kListBox, std::move(name), parent, place, sorted)
    {
    }
};

// A drop-down list without typing.
class ComboBox : public EntryList {
public:
    ComboBox(Form& form, std::string name, Control* parent, Place place, bool sorted)
        : EntryList(form, ControlKind::kComboBox, std::move(name), parent, place, sorted)
    {
    }
    // Selects the entry of that text (ignoring case) and raises Click; a text
    // not in the list selects none.
    void SetText(std::string_view text);
};

struct ColumnHeader {
    std::string text;
    std::string key;
    int width;  // twips
};

struct ListItem {
    std::string text;
    std::vector<std::string> subItems;  // sub-item k at [k - 1]
    const std::string& SubItem(int k) const;
    void SetSubItem(int k, std::string_view value);
};

// A list view in report mode.
class ListView : public Control {
public:
    ListView(Form& form, std::string name, Control* parent, Place place,
             std::vector<ColumnHeader> columns);
    const std::vector<ColumnHeader>& Columns() const { return columns_; }

    ListItem& AddItem(std::string_view text);
    void RemoveItem(int index);
    int Count() const { return static_cast<int>(items_.size()); }
    ListItem& Item(int index) const { return *items_[static_cast<std::size_t>(index)]; }
    int IndexOf(const ListItem* item) const;
    // Null for none.
    ListItem* SelectedItem() const { return selected_; }
    void SetSelectedItem(ListItem* item);
    // The first item whose text equals text, ignoring case.
    ListItem* FindItem(std::string_view text) const;
    void SetSubItem(ListItem& item, int k, std::string_view value);

    int SortKey() const { return sortKey_; }
    void SetSortKey(int key) { sortKey_ = key; }
    bool Sorted() const { return sorted_; }
    // Switching sorting on orders the items by the sort key's column,
    // ascending, ignoring case, keeping the order of equal ones.
    void SetSorted(bool sorted);

    // ColumnClick with the column's position counted from 1.
    std::function<void(int)> ColumnClick;
    std::function<void(ListItem*)> ItemClick;

    // The skin reports a click; the events are queued.
    void ReportColumnClick(int column);
    void ReportItemClick(int index);
    // A test's clicks: the list takes the focus for an item.
    void UserClickColumn(int column);
    void UserClickItem(int index);

private:
    void Sort();
    std::vector<ColumnHeader> columns_;
    std::vector<std::unique_ptr<ListItem>> items_;
    ListItem* selected_ = nullptr;
    int sortKey_ = 0;
    bool sorted_ = false;
};

// Compares ignoring ASCII letter case, byte by byte: the order sorted lists keep.
int CompareIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kelvo::form
