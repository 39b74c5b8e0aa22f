// The window's own events: the three buttons, closing, tabs, column sorting.
#include "control_panel/panel/form1.h"

namespace kelvo::panel {

namespace {

void SortByColumn(form::ListView& view, int column)
{
    // Column clicks count from 1 and sort keys from 0: a click on the first column gives key 0.
    view.SetSortKey(column - 1);
    view.SetSorted(true);
}

}  // namespace

void Form1::WireWindow()
{
    ApplyButton.Click = [this] { ApplyButtonClick(); };
    DoneButton.Click = [this] { DoneButtonClick(); };
    CancelButton.Click = [this] { CancelButtonClick(); };
    window_.QueryUnload = [this] { return QueryUnload(); };
    TabStrip1.Click = [this] { TabStripClick(); };
    PathListView.ColumnClick = [this](int column) { SortByColumn(PathListView, column); };
    MIMEListView.ColumnClick = [this](int column) { SortByColumn(MIMEListView, column); };
}

void Form1::ApplyButtonClick()
{
    // SaveChanges returns 0 on success; after a failure the button stays enabled for another try.
    if (SaveChanges() == 0) ApplyButton.SetEnabled(false);
}

void Form1::DoneButtonClick()
{
    SaveChanges();
    window_.RequestClose();
}

void Form1::CancelButtonClick()
{
    if (copy_.changed) {
        form::MessageAnswer answer =
            window_.ShowMessage("Do you want to exit without saving changes?", {},
                                form::MessageButtons::kYesNoCancel);
        if (answer == form::MessageAnswer::kCancel) return;
        // The question is whether to leave without saving, so Yes discards. Clearing the flag
        // keeps QueryUnload from asking a second time, while No saves first.
        if (answer == form::MessageAnswer::kYes)
            copy_.changed = false;
        else
            SaveChanges();
    }
    window_.RequestClose();
}

// True keeps the window open, false lets it close.
bool Form1::QueryUnload()
{
    if (!copy_.changed) return false;
    form::MessageAnswer answer = window_.ShowMessage("Do you want to save changes?", {},
                                                     form::MessageButtons::kYesNoCancel);
    if (answer == form::MessageAnswer::kCancel) return true;
    // A save that failed keeps the window open with its edits.
    if (answer == form::MessageAnswer::kYes) return SaveChanges() != 0;
    return false;
}

void Form1::TabStripClick()
{
    // Tabs count from 1 and pages from 0: tab 1 brings Picture1[0] forward. With no tab selected,
    // index 0 becomes -1 and is ignored.
    int index = TabStrip1.SelectedIndex() - 1;
    if (index >= 0 && index < 5) Picture1[index]->BringToFront();
}

}  // namespace kelvo::panel
