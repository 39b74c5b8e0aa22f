/*
 * Plays a user against a form's controls and compares what their handlers recorded with the
 * expected sequence. The focus tests share one fixture whose handlers append a line to a common
 * event list, so a single vector shows both which events fired and in what order. A test clears
 * that list after its setup, so that only the action under test is compared. The list, combo,
 * option and list view tests build a bare form and count or collect events themselves.
 */
#include "control_panel/form/controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::form {
namespace {

// The controls belong to the form and are held here by reference, so form must be declared before
// them. The handlers capture this, which ties them to this one object: a Fixture must stay where
// it was built.
struct Fixture {
    Form form{"Test Window"};
    ScriptedMessageBoxes boxes;
    std::vector<std::string> events;
    TextBox& first = form.Add<TextBox>("First", nullptr, Place{}, "");
    TextBox& second = form.Add<TextBox>("Second", nullptr, Place{}, "");
    CheckBox& check = form.Add<CheckBox>("Check", nullptr, Place{}, "Check", false);
    CommandButton& button = form.Add<CommandButton>("Button", nullptr, Place{}, "Go");

    Fixture()
    {
        form.SetMessageBoxes(&boxes);
        for (Control* control : {static_cast<Control*>(&first), static_cast<Control*>(&second),
                                 static_cast<Control*>(&check), static_cast<Control*>(&button)}) {
            // A test that assigns its own handler to a control replaces the recording one, so it
            // must push its own line if the event is to appear in the list.
            control->GotFocus = [this, control] { events.push_back("Got " + control->Name()); };
            control->LostFocus = [this, control] { events.push_back("Lost " + control->Name()); };
            control->Click = [this, control] { events.push_back("Click " + control->Name()); };
        }
    }
};

TEST(Form, FocusEventsFireOnlyWhenTheActiveControlChanges)
{
    Fixture f;
    f.form.UserMovedFocus(f.first);
    // The second move names the control that is already active, so it adds no further "Got First".
    f.form.UserMovedFocus(f.first);
    f.form.ProcessPendingEvents();
    f.form.UserMovedFocus(f.second);
    f.form.ProcessPendingEvents();
    EXPECT_EQ(f.events, (std::vector<std::string>{"Got First", "Lost First", "Got Second"}));
}

TEST(Form, MessageBoxFiresNoFocusEvent)
{
    Fixture f;
    // The box opens in the middle of a focus change, after the loss and before the gain. If it
    // counted as a focus change itself, extra Lost or Got lines would stand between the two
    // expected ones.
    f.second.LostFocus = [&f] {
        f.events.push_back("Lost Second");
        f.form.ShowMessage("Refused");
    };
    f.form.UserMovedFocus(f.second);
    f.form.ProcessPendingEvents();
    f.events.clear();
    // Typing into a control that is not active moves the focus there first, and the events run
    // within the call, with no ProcessPendingEvents needed.
    f.first.UserType("x");
    EXPECT_EQ(f.events, (std::vector<std::string>{"Lost Second", "Got First"}));
    ASSERT_EQ(f.boxes.shown.size(), 1u);
    EXPECT_EQ(f.boxes.shown[0].title, "Test Window");
    EXPECT_EQ(f.boxes.shown[0].text, "Refused");
}

TEST(Form, FocusSetByAHandlerOverrulesTheUsersAction)
{
    Fixture f;
    f.first.LostFocus = [&f] {
        f.events.push_back("Lost First");
        f.form.SetFocus(f.first);
    };
    f.form.UserMovedFocus(f.first);
    f.form.ProcessPendingEvents();
    f.events.clear();
    // The click would normally give "Got Button" and "Click Button". Because the LostFocus handler
    // claims the focus back, both are dropped, and the return to the first box raises no "Got
    // First" either.
    f.button.UserClick();
    EXPECT_EQ(f.events, (std::vector<std::string>{"Lost First"}));
    EXPECT_EQ(f.form.ActiveControl(), &f.first);
}

TEST(Form, PendingEventsRunBeforeTheRestOfAHandler)
{
    Fixture f;
    f.button.Click = [&f] {
        f.form.UserMovedFocus(f.second);
        f.form.ProcessPendingEvents();
        // Recorded last on purpose: the nested ProcessPendingEvents must already have delivered
        // "Lost Button" and "Got Second" by the time the handler reaches this line.
        f.events.push_back("Click Button");
    };
    f.button.UserClick();
    EXPECT_EQ(f.events, (std::vector<std::string>{"Got Button", "Lost Button", "Got Second",
                                                  "Click Button"}));
}

TEST(CheckBox, ValueSetFromCodeRaisesClickOnlyOnAChange)
{
    Fixture f;
    // The box starts unticked, so this call changes nothing and stays silent; the next one raises
    // the single Click. Neither moves the focus, whereas UserClick below also gives "Got Check".
    f.check.SetValue(false);
    f.check.SetValue(true);
    EXPECT_EQ(f.events, (std::vector<std::string>{"Click Check"}));
    f.events.clear();
    f.check.UserClick();
    EXPECT_FALSE(f.check.Value());
    EXPECT_EQ(f.events, (std::vector<std::string>{"Got Check", "Click Check"}));
}

TEST(ScriptedMessageBoxes, AnswersInOrderAndCancelsWhenOutOfAnswers)
{
    ScriptedMessageBoxes boxes;
    // One answer for three boxes: the first takes it, and the others fall back on their buttons,
    // kOk where OK is the sole choice and kCancel where cancelling is possible.
    boxes.Answer(MessageAnswer::kNo);
    EXPECT_EQ(boxes.Show("a", "t", MessageButtons::kYesNoCancel), MessageAnswer::kNo);
    EXPECT_EQ(boxes.Show("b", "t", MessageButtons::kOk), MessageAnswer::kOk);
    EXPECT_EQ(boxes.Show("c", "t", MessageButtons::kYesNoCancel), MessageAnswer::kCancel);
    EXPECT_EQ(boxes.shown.size(), 3u);
}

TEST(ListBox, SortedOrderIgnoresCaseAndKeepsEqualsInArrival)
{
    Form form("t");
    ListBox& list = form.Add<ListBox>("List", nullptr, Place{}, true);
    // "BOB" goes behind "bob" and "alice" behind "Alice", because an entry equal but for case is
    // placed after those already there.
    for (const char* name : {"bob", "Alice", "BOB", "carol", "alice"}) list.AddItem(name);
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"Alice", "alice", "bob", "BOB", "carol"}));
    // Five entries have indexes 0 to 4, so 5 and -1 are both out of range and read as empty text.
    EXPECT_EQ(list.List(5), "");
    EXPECT_EQ(list.List(-1), "");
    list.RemoveItem(1);
    EXPECT_EQ(list.ListCount(), 4);
    EXPECT_EQ(list.ListIndex(), -1);
}

TEST(ListBox, SelectionFollowsItsEntryAndSettingItRaisesClick)
{
    Form form("t");
    ListBox& list = form.Add<ListBox>("List", nullptr, Place{}, true);
    int clicks = 0;
    list.Click = [&clicks] { ++clicks; };
    list.AddItem("m");
    list.SetListIndex(0);
    EXPECT_EQ(clicks, 1);
    // "a" sorts ahead of "m", so the selected entry moves from index 0 to 1 and the selection has
    // to move with it.
    list.AddItem("a");
    EXPECT_EQ(list.ListIndex(), 1);
    EXPECT_EQ(list.Text(), "m");
    list.RemoveItem(1);
    EXPECT_EQ(list.ListIndex(), -1);
    list.Clear();
    EXPECT_EQ(list.ListCount(), 0);
}

TEST(ComboBox, TextSelectsTheEntryOfThatText)
{
    Form form("t");
    ComboBox& combo = form.Add<ComboBox>("Combo", nullptr, Place{}, false);
    int clicks = 0;
    combo.Click = [&clicks] { ++clicks; };
    combo.AddItem("Zeta");
    combo.AddItem("Alpha");
    EXPECT_EQ(combo.List(0), "Zeta");
    // The match ignores case, and the text then takes the entry's own spelling, "Alpha". The list
    // is unsorted, so that entry is at index 1.
    combo.SetText("alpha");
    EXPECT_EQ(combo.ListIndex(), 1);
    EXPECT_EQ(combo.Text(), "Alpha");
    combo.SetText("missing");
    EXPECT_EQ(combo.ListIndex(), -1);
    // Both SetText calls count, including the one that leaves nothing selected.
    EXPECT_EQ(clicks, 2);
}

TEST(OptionButton, SelectingOneClearsTheOthersOfItsFrame)
{
    Form form("t");
    Frame& frame = form.Add<Frame>("Frame", nullptr, Place{}, "F");
    OptionButton& a = form.Add<OptionButton>("A", &frame, Place{}, "A", true);
    OptionButton& b = form.Add<OptionButton>("B", &frame, Place{}, "B", false);
    // Its parent is the form and not the frame, so it belongs to another group and keeps its value
    // when B is selected.
    OptionButton& other = form.Add<OptionButton>("Other", nullptr, Place{}, "O", true);
    b.SetValue(true);
    EXPECT_FALSE(a.Value());
    EXPECT_TRUE(b.Value());
    EXPECT_TRUE(other.Value());
}

TEST(ListView, SortsByTheKeyColumnIgnoringCaseAndStably)
{
    Form form("t");
    ListView& view = form.Add<ListView>("View", nullptr, Place{},
                                        std::vector<ColumnHeader>{{"A", "A", 100}, {"B", "B", 100}});
    struct Row {
        const char* text;
        const char* sub;
    };
    for (Row row : {Row{"/b", "x"}, Row{"/A", "y"}, Row{"/c", "X"}, Row{"/a2", "a"}}) {
        ListItem& item = view.AddItem(row.text);
        // Index 0 is the item's own text, so column B is sub-item 1.
        item.SetSubItem(1, row.sub);
    }
    auto order = [&view] {
        std::vector<std::string> texts;
        for (int i = 0; i < view.Count(); ++i) texts.push_back(view.Item(i).text);
        return texts;
    };
    EXPECT_EQ(order(), (std::vector<std::string>{"/b", "/A", "/c", "/a2"}));
    view.ColumnClick = [&view](int column) {
        // The event counts columns from 1 and the sort key from 0: a click on column 2 sorts by
        // sub-item 1.
        view.SetSortKey(column - 1);
        view.SetSorted(true);
    };
    view.UserClickColumn(2);
    // The keys order as a, x, X, y. "x" and "X" are equal, so "/b" stays ahead of "/c" as it
    // arrived.
    EXPECT_EQ(order(), (std::vector<std::string>{"/a2", "/b", "/c", "/A"}));
    // A second click on the same column sets the same key again; it does not reverse the order.
    view.UserClickColumn(2);
    EXPECT_EQ(order(), (std::vector<std::string>{"/a2", "/b", "/c", "/A"}));
    view.UserClickColumn(1);
    EXPECT_EQ(order(), (std::vector<std::string>{"/A", "/a2", "/b", "/c"}));
    // The view is still sorted by its first column, so a new item goes straight to its sorted
    // place.
    view.AddItem("/0");
    EXPECT_EQ(view.Item(0).text, "/0");
}

TEST(ListView, FindsItemsIgnoringCaseAndTracksTheSelection)
{
    Form form("t");
    ListView& view = form.Add<ListView>("View", nullptr, Place{},
                                        std::vector<ColumnHeader>{{"A", "A", 100}, {"B", "B", 100}});
    view.AddItem("/Docs/");
    ListItem& second = view.AddItem("/x/");
    EXPECT_EQ(view.FindItem("/DOCS/"), &view.Item(0));
    // The whole text must match: without the closing slash "/docs" is not "/Docs/".
    EXPECT_EQ(view.FindItem("/docs"), nullptr);
    EXPECT_EQ(second.SubItem(1), "");
    EXPECT_EQ(second.SubItem(7), "");
    std::vector<ListItem*> clicked;
    view.ItemClick = [&clicked](ListItem* item) { clicked.push_back(item); };
    view.UserClickItem(1);
    EXPECT_EQ(view.SelectedItem(), &second);
    EXPECT_EQ(clicked, (std::vector<ListItem*>{&second}));
    view.RemoveItem(1);
    EXPECT_EQ(view.SelectedItem(), nullptr);
    EXPECT_EQ(view.Count(), 1);
}

TEST(Form, ClosingAsksQueryUnloadAndDropsPendingEvents)
{
    Fixture f;
    bool refuse = true;
    int closed = 0;
    // Returning true refuses the close, so the first request leaves the form open and does not
    // call onClosed.
    f.form.QueryUnload = [&refuse] { return refuse; };
    f.form.onClosed = [&closed] { ++closed; };
    EXPECT_FALSE(f.form.RequestClose());
    EXPECT_FALSE(f.form.IsClosed());
    refuse = false;
    // Leaves a focus change without processing it, so that the close has something to drop.
    f.form.UserMovedFocus(f.first);
    EXPECT_TRUE(f.form.RequestClose());
    EXPECT_TRUE(f.form.IsClosed());
    EXPECT_FALSE(f.form.HasPendingEvents());
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace kelvo::form
