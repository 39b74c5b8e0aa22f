/*
 * Shows the form as a native window with a child window for each control that is not a page, and
 * keeps the two in step. The constructor creates the window, builds the children, copies the
 * form's state into them and then hooks the form's callbacks. User input arrives through Handle
 * and ChildProc and goes to the form as Report calls, while the form's changes come back through
 * Refresh. Refresh raises refreshing_, so that the notifications it causes are not taken for
 * input. Events the form posts are delivered from a queued message.
 */
#include "control_panel/win32/control_panel_window.h"

#include <commctrl.h>

#include <cctype>
#include <string>
#include <vector>

namespace kelvo::win32 {

namespace {

// The client area: the widest and lowest control, in twips.
constexpr int kClientWidth = 5295;
constexpr int kClientHeight = 4920;
constexpr int kWindowLeft = 1665;
constexpr int kWindowTop = 2160;
// The places were laid out for an 8-point dialog font.
constexpr int kFontPoints = 8;
// Room for the entries of an open drop-down list.
constexpr int kDropDownTwips = 1800;
constexpr const char* kClassName = "KelvoControlPanel";
// The form's events are delivered from the queue, never from inside a notification.
constexpr UINT kDeliverMessage = WM_APP + 1;

std::string TextOf(HWND window)
{
    // The buffer takes one byte more than the length for the terminator and is then cut to what
    // was really copied, as the length may be an overestimate. A text of "abc" needs 4 bytes and
    // ends as 3; an empty window or a failed call gives an empty string.
    int length = GetWindowTextLengthA(window);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    int got = GetWindowTextA(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

// The form's place is relative to its container; pages and frames are not
// the child windows' parents here, so every place is made relative to the window.
POINT Origin(const form::Control& control)
{
    POINT origin{0, 0};
    // Each place is relative to its own container, so the offsets add up. A control at left 120 in
    // a frame at 240 on a page at 60 gets an origin of 300, and Create then puts it at 420 twips.
    for (const form::Control* parent = control.Parent(); parent != nullptr; parent = parent->Parent()) {
        origin.x += parent->GetPlace().left;
        origin.y += parent->GetPlace().top;
    }
    return origin;
}

// A control shows only while every page it lies on is in front.
bool OnFrontPage(const form::Control& control)
{
    // The whole chain is walked, since a frame may stand between the control and its page. A
    // control with no page above it always counts as shown.
    for (const form::Control* parent = control.Parent(); parent != nullptr; parent = parent->Parent())
        if (parent->Kind() == form::ControlKind::kPage && !static_cast<const form::Page*>(parent)->IsInFront())
            return false;
    return true;
}

}  // namespace

form::MessageAnswer Win32MessageBoxes::Show(std::string_view text, std::string_view title,
                                            form::MessageButtons buttons)
{
    // MessageBoxA needs terminated strings, which a string_view does not promise, hence the
    // copies.
    std::string body(text);
    std::string caption(title);
    if (buttons == form::MessageButtons::kOk) {
        MessageBoxA(owner_, body.c_str(), caption.c_str(), MB_OK);
        return form::MessageAnswer::kOk;
    }
    switch (MessageBoxA(owner_, body.c_str(), caption.c_str(), MB_YESNOCANCEL | MB_ICONQUESTION)) {
    case IDYES:
        return form::MessageAnswer::kYes;
    case IDNO:
        return form::MessageAnswer::kNo;
    // Esc and the close box arrive here as IDCANCEL, and so does a box that could not be shown,
    // which returns 0.
    default:
        return form::MessageAnswer::kCancel;
    }
}

ControlPanelWindow::ControlPanelWindow(panel::Form1& panel) : panel_(panel)
{
    // The tab strip and list view classes must be registered before Build creates children of
    // them.
    INITCOMMONCONTROLSEX common{sizeof(common), ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&common);
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &ControlPanelWindow::WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    windowClass.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    // A class background may be a system colour's index plus one in place of a real brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kClassName;
    RegisterClassExA(&windowClass);  // fails harmlessly when a second window registers it again

    // Pixels and the font size depend on the resolution, so it is read before either is used.
    HDC screen = GetDC(nullptr);
    dotsPerInch_ = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    if (dotsPerInch_ <= 0) dotsPerInch_ = 96;
    // A negative height asks for the height of the characters, without the internal leading. At 96
    // dots per inch, 8 points give MulDiv(8, 96, 72) = 11, so -11 is passed.
    font_ = CreateFontA(-MulDiv(kFontPoints, dotsPerInch_, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, "MS Shell Dlg");

    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    // This is the client area wanted: 5295 by 4920 twips are 353 by 328 pixels at 96 dots per
    // inch, a twip being 1/1440 inch. AdjustWindowRectEx then grows it by caption and borders,
    // leaving left and top negative, so the outer size has to be taken as differences.
    RECT frame{0, 0, Pixels(kClientWidth), Pixels(kClientHeight)};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
    std::string caption = panel_.Window().Caption();
    // The last argument hands this object to WindowProc, which stores it at WM_NCCREATE, before
    // this call returns.
    hwnd_ = CreateWindowExA(WS_EX_CONTROLPARENT, kClassName, caption.c_str(), style, Pixels(kWindowLeft),
                            Pixels(kWindowTop), frame.right - frame.left, frame.bottom - frame.top, nullptr,
                            nullptr, instance, this);
    if (hwnd_ == nullptr) return;
    Build();
    RefreshAll();

    form::Form& window = panel_.Window();
    // The callbacks hold a bare pointer to this object, so it must outlive them or clear them, as
    // the destructor does.
    window.onControlChanged = [this](form::Control& control) { Refresh(control); };
    window.onFocusRequested = [this](form::Control& control) {
        if (HWND child = WindowOf(control)) SetFocus(child);
    };
    window.onEventsPosted = [this] { PostDelivery(); };
    // When the form closes on its own, the window is destroyed here. During Close the flag holds
    // this back, and Close destroys the window once RequestClose has returned.
    window.onClosed = [this] {
        if (!inClose_ && hwnd_ != nullptr) DestroyWindow(hwnd_);
    };
    // Events posted before the callback was hooked raised no message, so they need one now.
    if (window.HasPendingEvents()) PostDelivery();
}

ControlPanelWindow::~ControlPanelWindow()
{
    // The callbacks go first, so that nothing the form does from here on can reach a window being
    // taken down.
    form::Form& window = panel_.Window();
    window.onControlChanged = nullptr;
    window.onFocusRequested = nullptr;
    window.onEventsPosted = nullptr;
    window.onClosed = nullptr;
    // DestroyWindow runs the WM_DESTROY case before it returns, and that sets hwnd_ to null. A
    // window already closed by the user is therefore not destroyed twice. The font is deleted
    // afterwards, when no child uses it any more.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    if (font_ != nullptr) DeleteObject(font_);
    ForgetPageBrush();
}

void ControlPanelWindow::Show(int how)
{
    ShowWindow(hwnd_, how);
    UpdateWindow(hwnd_);
}

HWND ControlPanelWindow::WindowOf(const form::Control& control) const
{
    // Pages have no entry here, and after WM_DESTROY nothing has, so callers must be ready for
    // null.
    auto found = windows_.find(&control);
    return found != windows_.end() ? found->second : nullptr;
}

int ControlPanelWindow::IdOf(const form::Control& control) const
{
    auto found = ids_.find(&control);
    return found != ids_.end() ? found->second : 0;
}

form::Control* ControlPanelWindow::ControlOf(int id) const
{
    // An id is kFirstId plus the control's position in the form's list, so kFirstId + 3 is
    // controls[3]. This holds only while the list keeps the order it had in Build. Ids outside the
    // range give null.
    const auto& controls = panel_.Window().Controls();
    int index = id - kFirstId;
    if (index < 0 || index >= static_cast<int>(controls.size())) return nullptr;
    return controls[static_cast<std::size_t>(index)].get();
}

void ControlPanelWindow::Build()
{
    const auto& controls = panel_.Window().Controls();
    HWND tab = nullptr;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        form::Control& control = *controls[i];
        int id = kFirstId + static_cast<int>(i);
        // Pages get an id as well, although Create makes no window for them, so ids and list
        // positions stay aligned.
        ids_[&control] = id;
        HWND child = Create(control, id);
        if (child == nullptr) continue;
        windows_[&control] = child;
        SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        // A subclass is known by its procedure and id together; WM_DESTROY must pass this same id
        // to remove it.
        SetWindowSubclass(child, &ControlPanelWindow::ChildProc, static_cast<UINT_PTR>(id),
                          reinterpret_cast<DWORD_PTR>(this));
        if (control.Kind() == form::ControlKind::kTabStrip) tab = child;
    }
    // The tab strip lies under the pages' controls; frames under theirs.
    for (const auto& control : controls)
        if (control->Kind() == form::ControlKind::kFrame)
            SetWindowPos(WindowOf(*control), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Each move to the bottom goes below the earlier ones, so the strip has to come after the
    // frames to end up beneath them too.
    if (tab != nullptr) SetWindowPos(tab, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (tab != nullptr) AddTabToolTips(tab);
}

void ControlPanelWindow::AddTabToolTips(HWND tab)
{
    // Windows' tab strip makes a tool of each tab itself; Wine's makes none.
    // Either way the text is asked of the window, by the tab's index.
    auto tips = reinterpret_cast<HWND>(SendMessageA(tab, TCM_GETTOOLTIPS, 0, 0));
    // A nonzero count means the strip has already registered its tabs, and adding them again would
    // double the tools.
    if (tips == nullptr || SendMessageA(tips, TTM_GETTOOLCOUNT, 0, 0) > 0) return;
    int count = static_cast<int>(SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0));
    for (int index = 0; index < count; ++index) {
        TTTOOLINFOA tool{};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_SUBCLASS;
        tool.hwnd = tab;
        // The tab's index comes back as idFrom when OnNotify is asked for the text. The callback
        // value below makes the tip ask for it instead of holding a copy.
        tool.uId = static_cast<UINT_PTR>(index);
        tool.lpszText = LPSTR_TEXTCALLBACKA;
        SendMessageA(tab, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&tool.rect));
        SendMessageA(tips, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

// Works in two steps: the first switch picks class and styles, the second fills in what can only
// be sent to an existing window, such as tabs, columns and the text limit. Values and selections
// are left to Refresh.
HWND ControlPanelWindow::Create(form::Control& control, int id)
{
    const form::Place& place = control.GetPlace();
    POINT origin = Origin(control);
    // Both offsets are added in twips and converted once, so the container's and the control's
    // rounding errors cannot add up.
    int left = Pixels(origin.x + place.left);
    int top = Pixels(origin.y + place.top);
    int width = Pixels(place.width);
    int height = Pixels(place.height);
    std::string caption = control.Caption();
    // Every child starts visible, and UpdateVisibility later hides those on covered pages. The
    // children overlap as siblings, so WS_CLIPSIBLINGS is needed to keep the tab strip from
    // painting over the controls that lie on it.
    DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
    DWORD extended = 0;
    const char* className = nullptr;
    switch (control.Kind()) {
    case form::ControlKind::kPage:
        // A page is only a place and a condition for showing: its controls are direct children of
        // the main window.
        return nullptr;
    case form::ControlKind::kTabStrip:
        className = WC_TABCONTROLA;
        style |= WS_TABSTOP | TCS_TOOLTIPS;
        break;
    case form::ControlKind::kFrame:
        className = "BUTTON";
        style |= BS_GROUPBOX;
        break;
    case form::ControlKind::kLabel:
        className = "STATIC";
        // The titles above the three lists are centred.
        if (control.Name().ends_with("ListLabel")) style |= SS_CENTER;
        break;
    case form::ControlKind::kTextBox: {
        auto& box = static_cast<form::TextBox&>(control);
        className = "EDIT";
        // The caption would otherwise become the box's text; Refresh sets the real text.
        caption.clear();
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        if (box.Masked()) style |= ES_PASSWORD;
        extended = WS_EX_CLIENTEDGE;
        break;
    }
    case form::ControlKind::kCheckBox:
        className = "BUTTON";
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        // This one has its box right of the caption.
        if (control.Name() == "AllowDirListCheck") style |= BS_LEFTTEXT;
        break;
    case form::ControlKind::kOptionButton:
        // Not automatic: the form clears the others of its group.
        className = "BUTTON";
        style |= WS_TABSTOP | BS_RADIOBUTTON;
        break;
    case form::ControlKind::kComboBox:
        className = "COMBOBOX";
        caption.clear();
        style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
        // A drop-down combo box counts the open list in its window height. Without the extra 1800
        // twips, 120 pixels at 96 dots per inch, the list would have little or no room.
        height += Pixels(kDropDownTwips);
        break;
    case form::ControlKind::kListBox:
        className = "LISTBOX";
        caption.clear();
        // LBS_NOTIFY is what makes the list send LBN_SELCHANGE, on which OnCommand relies.
        // LBS_NOINTEGRALHEIGHT keeps the height given instead of shrinking it to whole rows.
        style |= WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
        extended = WS_EX_CLIENTEDGE;
        break;
    case form::ControlKind::kListView:
        className = WC_LISTVIEWA;
        caption.clear();
        // LVS_SHOWSELALWAYS keeps the selected row marked while another control has the focus.
        style |= WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS;
        extended = WS_EX_CLIENTEDGE;
        break;
    case form::ControlKind::kCommandButton:
        className = "BUTTON";
        style |= WS_TABSTOP | (&control == &panel_.DoneButton ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        break;
    }
    // For a child window the menu argument carries its id, which ControlOf later turns back into
    // the control.
    HWND child = CreateWindowExA(extended, className, caption.c_str(), style, left, top, width, height, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr),
                                 nullptr);
    if (child == nullptr) return nullptr;
    switch (control.Kind()) {
    case form::ControlKind::kTabStrip: {
        auto& strip = static_cast<form::TabStrip&>(control);
        int index = 0;
        for (const form::Tab& tab : strip.Tabs()) {
            // The item structure wants a writable pointer, so the caption is copied first.
            std::string text = tab.caption;
            TCITEMA item{};
            item.mask = TCIF_TEXT;
            item.pszText = text.data();
            SendMessageA(child, TCM_INSERTITEMA, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&item));
        }
        break;
    }
    case form::ControlKind::kTextBox: {
        auto& box = static_cast<form::TextBox&>(control);
        // Without a positive maximum the box keeps its own default limit.
        if (box.MaxLength() > 0) SendMessageA(child, EM_LIMITTEXT, box.MaxLength(), 0);
        break;
    }
    case form::ControlKind::kListView: {
        auto& view = static_cast<form::ListView&>(control);
        SendMessageA(child, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        int index = 0;
        for (const form::ColumnHeader& column : view.Columns()) {
            std::string text = column.text;
            LVCOLUMNA header{};
            header.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
            header.pszText = text.data();
            header.cx = Pixels(column.width);
            header.iSubItem = index;
            SendMessageA(child, LVM_INSERTCOLUMNA, static_cast<WPARAM>(index++), reinterpret_cast<LPARAM>(&header));
        }
        break;
    }
    default:
        break;
    }
    return child;
}

LRESULT CALLBACK ControlPanelWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ControlPanelWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO, and those after WM_DESTROY
    // has cleared the pointer find no object and get the default handling.
    if (self == nullptr) return DefWindowProcA(hwnd, message, wParam, lParam);
    // CreateWindowExA has not returned yet, but Handle already needs hwnd_ to pass messages on.
    if (message == WM_NCCREATE) self->hwnd_ = hwnd;
    return self->Handle(message, wParam, lParam);
}

LRESULT ControlPanelWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_NOTIFY:
        return OnNotify(reinterpret_cast<NMHDR*>(lParam));
    case kDeliverMessage:
        // Cleared before the delivery, so that an event posted by a running handler can queue a
        // new message.
        deliveryPosted_ = false;
        panel_.Window().DeliverPostedEvents();
        return 0;
    case DM_GETDEFID:
        // The dialog manager asks this to learn which button Enter presses; the flag in the high
        // word says that the id is valid.
        return MAKELRESULT(IdOf(panel_.DoneButton), DC_HASDEFID);
    case WM_NEXTDLGCTL: {
        // As a dialog takes it: a control named, or the next or previous in Tab order.
        HWND target = LOWORD(lParam) != 0 ? reinterpret_cast<HWND>(wParam)
                                          : GetNextDlgTabItem(hwnd_, GetFocus(), wParam != 0);
        if (target != nullptr && IsChild(hwnd_, target)) SetFocus(target);
        // The move is complete when the call returns, its GotFocus and LostFocus run.
        panel_.Window().DeliverPostedEvents();
        return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // PageBrushFor must run first, because it also sets pageColour_. The text background then
        // matches the brush, which stays owned by this object and is not for the control to
        // delete.
        if (HBRUSH brush = PageBrushFor(reinterpret_cast<HWND>(lParam))) {
            SetBkColor(reinterpret_cast<HDC>(wParam), pageColour_);
            SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNTEXT));
            return reinterpret_cast<LRESULT>(brush);
        }
        return DefWindowProcA(hwnd_, message, wParam, lParam);
    case WM_SYSCOLORCHANGE:
    case WM_THEMECHANGED:
        // The colour was sampled under the old theme; the repaint asked for next samples it anew.
        ForgetPageBrush();
        InvalidateRect(hwnd_, nullptr, TRUE);
        return DefWindowProcA(hwnd_, message, wParam, lParam);
    case WM_SYSCHAR:
        if (SelectTabByLetter(wParam)) return 0;
        return DefWindowProcA(hwnd_, message, wParam, lParam);
    case WM_CLOSE:
        Close();
        return 0;
    case WM_DESTROY: {
        // The window gets this message while its children still exist, so their subclasses can be
        // removed here, before their own destruction sends messages through ChildProc. With hwnd_
        // null, PostDelivery and the destructor know that the window is gone.
        HWND gone = hwnd_;
        hwnd_ = nullptr;
        for (auto& [control, child] : windows_) RemoveWindowSubclass(child, &ControlPanelWindow::ChildProc, IdOf(*control));
        windows_.clear();
        SetWindowLongPtrA(gone, GWLP_USERDATA, 0);
        // Ends RunMessageLoop with the result 0.
        PostQuitMessage(0);
        return 0;
    }
    default:
        return DefWindowProcA(hwnd_, message, wParam, lParam);
    }
}

void ControlPanelWindow::Close()
{
    form::Form& window = panel_.Window();
    // A form that is already closed has nothing left to ask, so only the window remains to be
    // destroyed.
    if (window.IsClosed()) {
        DestroyWindow(hwnd_);
        return;
    }
    // RequestClose runs form code that may call onClosed, which must not destroy the window in the
    // middle of the request. If the form refuses, the window stays open. The handle is tested
    // again afterwards because the request may have run anything.
    inClose_ = true;
    bool closing = window.RequestClose();
    inClose_ = false;
    if (closing && hwnd_ != nullptr) DestroyWindow(hwnd_);
}

void ControlPanelWindow::OnCommand(int id, int code)
{
    // Enter and Esc, as the dialog manager sends them.
    if (id == IDOK) id = IdOf(panel_.DoneButton), code = BN_CLICKED;
    if (id == IDCANCEL) {
        Close();
        return;
    }
    form::Control* control = ControlOf(id);
    // Setting a box's text in Refresh sends EN_CHANGE just as typing does; the flag keeps that
    // echo from being reported as an edit.
    if (control == nullptr || refreshing_) return;
    HWND child = WindowOf(*control);
    switch (control->Kind()) {
    case form::ControlKind::kTextBox:
        if (code == EN_CHANGE) {
            auto& box = *static_cast<form::TextBox*>(control);
            std::string text = TextOf(child);
            // A change notice whose text the form already holds is no edit.
            if (text != box.Text()) box.ReportEdit(text);
        }
        break;
    case form::ControlKind::kCheckBox:
        // The check box is automatic and has flipped itself before the notice arrives, so
        // BM_GETCHECK reads the new state.
        if (code == BN_CLICKED)
            static_cast<form::CheckBox*>(control)->ReportToggled(SendMessageA(child, BM_GETCHECK, 0, 0) == BST_CHECKED);
        break;
    case form::ControlKind::kOptionButton:
        // Clicking an option that is already chosen reports nothing and just sets its mark again,
        // so an option can't be turned off by clicking it.
        if (code == BN_CLICKED) {
            auto& option = *static_cast<form::OptionButton*>(control);
            if (!option.Value()) option.ReportToggled(true);
            else SendMessageA(child, BM_SETCHECK, BST_CHECKED, 0);
        }
        break;
    case form::ControlKind::kComboBox:
        if (code == CBN_SELCHANGE)
            static_cast<form::ComboBox*>(control)->ReportSelected(static_cast<int>(SendMessageA(child, CB_GETCURSEL, 0, 0)));
        break;
    case form::ControlKind::kListBox:
        if (code == LBN_SELCHANGE)
            static_cast<form::ListBox*>(control)->ReportSelected(static_cast<int>(SendMessageA(child, LB_GETCURSEL, 0, 0)));
        break;
    case form::ControlKind::kCommandButton:
        if (code == BN_CLICKED) {
            // Enter may press it while another control has the focus.
            if (panel_.Window().ActiveControl() != control) OnChildFocus(child);
            static_cast<form::CommandButton*>(control)->ReportClick();
        }
        break;
    default:
        break;
    }
}

LRESULT ControlPanelWindow::OnNotify(NMHDR* header)
{
    // The tab strip's tool tip asks for a tab's text by the tab's index, in
    // the character set it was made with.
    const auto& tabs = panel_.TabStrip1.Tabs();
    // The two tip requests are answered before the control lookup below, since their idFrom is a
    // tab's index and not a control's id.
    if (header->code == TTN_GETDISPINFOA) {
        auto* tip = reinterpret_cast<NMTTDISPINFOA*>(header);
        if (tip->hdr.idFrom < tabs.size()) {
            // The tip reads the text after this method has returned, so the text has to live in a
            // member and not in a local.
            tipText_ = tabs[tip->hdr.idFrom].toolTip;
            tip->lpszText = tipText_.data();
        }
        return 0;
    }
    if (header->code == TTN_GETDISPINFOW) {
        auto* tip = reinterpret_cast<NMTTDISPINFOW*>(header);
        if (tip->hdr.idFrom < tabs.size()) {
            const std::string& text = tabs[tip->hdr.idFrom].toolTip;
            // The first call only measures. With -1 as the length the terminator is counted, so
            // "Log" needs 4 wide characters. If it fails with 0, one null character remains and
            // the tip is empty.
            int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
            tipWide_.assign(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
            MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, tipWide_.data(), length);
            tip->lpszText = tipWide_.data();
        }
        return 0;
    }
    form::Control* control = ControlOf(static_cast<int>(header->idFrom));
    if (control == nullptr || refreshing_) return 0;
    if (control->Kind() == form::ControlKind::kTabStrip && header->code == TCN_SELCHANGE) {
        // Windows counts tabs from 0 and the form from 1, so the third tab is read as 2 and
        // reported as 3. Refresh subtracts the one again.
        int index = static_cast<int>(SendMessageA(header->hwndFrom, TCM_GETCURSEL, 0, 0));
        static_cast<form::TabStrip*>(control)->ReportTabSelected(index + 1);
    }
    if (control->Kind() != form::ControlKind::kListView) return 0;
    auto& view = *static_cast<form::ListView*>(control);
    switch (header->code) {
    case LVN_COLUMNCLICK:
        view.ReportColumnClick(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem + 1);
        break;
    case LVN_ITEMCHANGED: {
        auto* change = reinterpret_cast<NMLISTVIEW*>(header);
        // This notice comes for every change of state, including focus and deselection. Going from
        // row 2 to row 5 reports row 2 losing the selection and row 5 gaining it, and only the
        // gain is passed on.
        if ((change->uNewState & LVIS_SELECTED) != 0 && (change->uOldState & LVIS_SELECTED) == 0 &&
            change->iItem >= 0) {
            itemReported_ = true;
            view.ReportItemClick(change->iItem);
        }
        break;
    }
    case NM_CLICK: {
        // A click on the selected item still counts; a new one was just reported.
        auto* click = reinterpret_cast<NMITEMACTIVATE*>(header);
        bool reported = itemReported_;
        itemReported_ = false;
        if (!reported && click->iItem >= 0) view.ReportItemClick(click->iItem);
        break;
    }
    default:
        break;
    }
    return 0;
}

// Sees each child's messages ahead of the control's own procedure. Cases that break still reach
// the control through DefSubclassProc; those that return have dealt with the message themselves.
LRESULT CALLBACK ControlPanelWindow::ChildProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                              DWORD_PTR data)
{
    auto* self = reinterpret_cast<ControlPanelWindow*>(data);
    form::Control* control = self->ControlOf(GetDlgCtrlID(hwnd));
    const bool textBox = control != nullptr && control->Kind() == form::ControlKind::kTextBox;
    switch (message) {
    case WM_SETFOCUS:
        self->OnChildFocus(hwnd);
        break;
    case WM_ERASEBKGND:
        // A frame paints only its line and title: its inside would keep
        // whatever the page in front before showed there.
        if (control != nullptr && control->Kind() == form::ControlKind::kFrame) {
            if (HBRUSH brush = self->PageBrushFor(hwnd)) {
                RECT area;
                GetClientRect(hwnd, &area);
                FillRect(reinterpret_cast<HDC>(wParam), &area, brush);
                return 1;
            }
        }
        break;
    case WM_PAINT:
        // The box paints itself first and the hint goes on top, as the box's own painting would
        // otherwise cover it.
        if (textBox && !static_cast<form::TextBox*>(control)->Placeholder().empty() &&
            GetWindowTextLengthA(hwnd) == 0) {
            LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
            self->PaintPlaceholder(hwnd, static_cast<form::TextBox*>(control)->Placeholder());
            return result;
        }
        break;
    case WM_SYSCHAR:
        // No control claimed the letter: perhaps a tab's.
        if (self->SelectTabByLetter(wParam)) return 0;
        break;
    // In a box with text these keys lead to EN_CHANGE, but in an empty one nothing changes and no
    // notice comes, so the request is made from the key itself.
    case WM_KEYDOWN:
        // Delete or Backspace in an empty box asks to empty it all the same.
        if (textBox && (wParam == VK_DELETE || wParam == VK_BACK) && GetWindowTextLengthA(hwnd) == 0)
            static_cast<form::TextBox*>(control)->ReportClearRequested();
        break;
    default:
        break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// An empty box's placeholder, greyed: a hint, not its text.
void ControlPanelWindow::PaintPlaceholder(HWND box, const std::string& hint)
{
    RECT area;
    // The formatting rectangle is where the box would draw its own text, so the hint stands where
    // typing will appear.
    SendMessageA(box, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&area));
    HDC dc = GetDC(box);
    HGDIOBJ previous = SelectObject(dc, font_);
    SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    SetBkMode(dc, TRANSPARENT);
    // DT_NOPREFIX shows an ampersand in the hint as it is instead of underlining the next letter.
    DrawTextA(dc, hint.c_str(), -1, &area, DT_SINGLELINE | DT_LEFT | DT_NOPREFIX);
    SelectObject(dc, previous);
    ReleaseDC(box, dc);
}

HBRUSH ControlPanelWindow::PageBrushFor(HWND child)
{
    // Only what shows the page through its background; boxes and lists keep their own.
    form::Control* control = ControlOf(GetDlgCtrlID(child));
    // The second test makes sure that the window really is the control's own and not another one
    // with the same id.
    if (control == nullptr || WindowOf(*control) != child) return nullptr;
    switch (control->Kind()) {
    case form::ControlKind::kLabel:
    case form::ControlKind::kFrame:
    case form::ControlKind::kCheckBox:
    case form::ControlKind::kOptionButton:
        break;
    default:
        return nullptr;
    }
    bool onPage = false;
    // Goes up through all containers, so a check box in a frame on a page counts as lying on the
    // page.
    for (const form::Control* parent = control->Parent(); parent != nullptr; parent = parent->Parent())
        onPage = onPage || parent->Kind() == form::ControlKind::kPage;
    if (!onPage) return nullptr;
    // The colour is sampled once and kept until ForgetPageBrush. The strip is made to paint itself
    // into a bitmap, and the pixel in the middle of its body is read, because a theme's colour
    // need not be a system colour.
    if (pageBrush_ == nullptr) {
        // The tab strip's body as it paints it, a theme's colour or the dialog's.
        pageColour_ = GetSysColor(COLOR_BTNFACE);
        if (HWND tab = WindowOf(panel_.TabStrip1)) {
            RECT area;
            GetClientRect(tab, &area);
            // TCM_ADJUSTRECT with FALSE shrinks the whole area to the part below the tabs. A body
            // from 4 to 296 across and 24 to 196 down is sampled at (150, 110).
            RECT body = area;
            SendMessageA(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&body));
            HDC screen = GetDC(tab);
            HDC memory = CreateCompatibleDC(screen);
            // Made to match the strip's own device context: a new memory context holds a one-bit
            // bitmap, and one matching that would lose the colour.
            HBITMAP bitmap = CreateCompatibleBitmap(screen, area.right, area.bottom);
            HGDIOBJ previous = SelectObject(memory, bitmap);
            // Should the strip leave its body unpainted, the sample is then the dialog's colour.
            FillRect(memory, &area, GetSysColorBrush(COLOR_BTNFACE));
            SendMessageA(tab, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT);
            COLORREF painted = GetPixel(memory, (body.left + body.right) / 2, (body.top + body.bottom) / 2);
            if (painted != CLR_INVALID) pageColour_ = painted;
            // The bitmap has to be out of the context before it can be deleted.
            SelectObject(memory, previous);
            DeleteObject(bitmap);
            DeleteDC(memory);
            ReleaseDC(tab, screen);
        }
        pageBrush_ = CreateSolidBrush(pageColour_);
    }
    return pageBrush_;
}

void ControlPanelWindow::ForgetPageBrush()
{
    if (pageBrush_ != nullptr) DeleteObject(pageBrush_);
    // Null is the sign for PageBrushFor to sample again.
    pageBrush_ = nullptr;
}

// Takes the character after a caption's first ampersand as its letter: with "&Users", Alt+U
// selects that tab, in either case. The first tab that matches wins, and false lets the caller
// pass the key on.
bool ControlPanelWindow::SelectTabByLetter(WPARAM character)
{
    const auto& tabs = panel_.TabStrip1.Tabs();
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const std::string& caption = tabs[i].caption;
        std::size_t mark = caption.find('&');
        // A caption with no ampersand, or with one at its very end, has no letter.
        if (mark == std::string::npos || mark + 1 >= caption.size()) continue;
        // The cast matters because tolower is undefined for negative values, which a plain char
        // above 127 may have.
        if (std::tolower(static_cast<unsigned char>(caption[mark + 1])) != std::tolower(static_cast<int>(character & 0xFF)))
            continue;
        panel_.TabStrip1.ReportTabSelected(static_cast<int>(i) + 1);
        // The strip itself was not clicked, so it has to be told the new tab. TCM_SETCURSEL sends
        // no TCN_SELCHANGE, so this does not report the tab a second time.
        Refresh(panel_.TabStrip1);
        return true;
    }
    return false;
}

void ControlPanelWindow::OnChildFocus(HWND child)
{
    // Only moves between the window's own controls count: a message box
    // coming and going gives the focus back to the same control, which fires nothing.
    form::Control* control = ControlOf(GetDlgCtrlID(child));
    if (control == nullptr || !control->CanFocus()) return;
    if (panel_.Window().ActiveControl() == control) return;
    panel_.Window().UserMovedFocus(*control);
}

void ControlPanelWindow::PostDelivery()
{
    // One queued message serves however many events are posted before it arrives. If posting fails
    // the flag stays false, and the next event tries again.
    if (deliveryPosted_ || hwnd_ == nullptr) return;
    deliveryPosted_ = PostMessageA(hwnd_, kDeliverMessage, 0, 0) != FALSE;
}

void ControlPanelWindow::RefreshAll()
{
    for (const auto& control : panel_.Window().Controls()) Refresh(*control);
    UpdateVisibility();
}

void ControlPanelWindow::UpdateVisibility()
{
    for (const auto& control : panel_.Window().Controls()) {
        HWND child = WindowOf(*control);
        if (child == nullptr) continue;
        bool shown = OnFrontPage(*control);
        // The style, not IsWindowVisible: that is false for all while the window is hidden.
        bool visible = (GetWindowLongA(child, GWL_STYLE) & WS_VISIBLE) != 0;
        // Only real changes are made, and SW_SHOWNA shows a control without activating it.
        if (visible != shown) ShowWindow(child, shown ? SW_SHOWNA : SW_HIDE);
    }
}

void ControlPanelWindow::Refresh(form::Control& control)
{
    if (control.Kind() == form::ControlKind::kPage) {
        // Only the front page is shown, so Tab never walks into a covered one.
        UpdateVisibility();
        return;
    }
    HWND child = WindowOf(control);
    if (child == nullptr) return;
    // Refresh can be entered again while it is still sending messages. Putting back the old value,
    // and not false, keeps the outer call's guard up until that call is done.
    bool wasRefreshing = refreshing_;
    refreshing_ = true;
    EnableWindow(child, control.Enabled());
    switch (control.Kind()) {
    case form::ControlKind::kTabStrip:
        SendMessageA(child, TCM_SETCURSEL, static_cast<WPARAM>(static_cast<form::TabStrip&>(control).SelectedIndex() - 1), 0);
        break;
    case form::ControlKind::kTextBox: {
        auto& box = static_cast<form::TextBox&>(control);
        // Setting the text moves the caret to the start, so while the user types and both sides
        // agree the box is left alone.
        if (TextOf(child) != box.Text()) SetWindowTextA(child, box.Text().c_str());
        InvalidateRect(child, nullptr, TRUE);  // the placeholder may have changed
        break;
    }
    case form::ControlKind::kCheckBox:
        SendMessageA(child, BM_SETCHECK, static_cast<form::CheckBox&>(control).Value() ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
    case form::ControlKind::kOptionButton:
        SendMessageA(child, BM_SETCHECK, static_cast<form::OptionButton&>(control).Value() ? BST_CHECKED : BST_UNCHECKED, 0);
        break;
    case form::ControlKind::kComboBox:
    case form::ControlKind::kListBox: {
        // Combo box and list box differ only in their message numbers. The entries shown are read
        // back and compared, and the list is refilled only if they differ, since emptying it also
        // loses the scroll position.
        auto& list = static_cast<form::EntryList&>(control);
        bool combo = control.Kind() == form::ControlKind::kComboBox;
        UINT count = combo ? CB_GETCOUNT : LB_GETCOUNT;
        UINT getLength = combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN;
        UINT getText = combo ? CB_GETLBTEXT : LB_GETTEXT;
        std::vector<std::string> shown;
        int entries = static_cast<int>(SendMessageA(child, count, 0, 0));
        for (int i = 0; i < entries; ++i) {
            // The length excludes the terminator that the copy writes, so one byte is added for
            // the call and cut off afterwards.
            std::string text(static_cast<std::size_t>(SendMessageA(child, getLength, i, 0)) + 1, '\0');
            SendMessageA(child, getText, i, reinterpret_cast<LPARAM>(text.data()));
            text.resize(text.size() - 1);
            shown.push_back(text);
        }
        if (shown != list.Entries()) {
            SendMessageA(child, combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0, 0);
            for (const std::string& entry : list.Entries())
                SendMessageA(child, combo ? CB_ADDSTRING : LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
        }
        // Set every time, because a refill clears the selection; an index of -1 leaves nothing
        // selected.
        SendMessageA(child, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(list.ListIndex()), 0);
        break;
    }
    case form::ControlKind::kListView: {
        auto& view = static_cast<form::ListView&>(control);
        int columns = static_cast<int>(view.Columns().size());
        // Rebuilt only when the rows differ, so the view keeps its scroll position.
        bool same = SendMessageA(child, LVM_GETITEMCOUNT, 0, 0) == view.Count();
        char buffer[1024];
        for (int i = 0; same && i < view.Count(); ++i) {
            // Column 0 is the row's own text; from column 1 on it is the sub-item of the same
            // number. The first difference stops both loops.
            for (int k = 0; same && k < columns; ++k) {
                LVITEMA item{};
                item.iSubItem = k;
                item.pszText = buffer;
                item.cchTextMax = sizeof(buffer);
                SendMessageA(child, LVM_GETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
                const std::string& want = k == 0 ? view.Item(i).text : view.Item(i).SubItem(k);
                same = want == buffer;
            }
        }
        if (!same) {
            SendMessageA(child, LVM_DELETEALLITEMS, 0, 0);
            for (int i = 0; i < view.Count(); ++i) {
                const form::ListItem& row = view.Item(i);
                for (int k = 0; k < columns; ++k) {
                    std::string text = k == 0 ? row.text : row.SubItem(k);
                    LVITEMA item{};
                    item.mask = LVIF_TEXT;
                    item.iItem = i;
                    item.iSubItem = k;
                    item.pszText = text.data();
                    // Column 0 inserts the row, and the other columns can only be set on a row
                    // that exists, so k must start at 0.
                    SendMessageA(child, k == 0 ? LVM_INSERTITEMA : LVM_SETITEMTEXTA, static_cast<WPARAM>(i),
                                 reinterpret_cast<LPARAM>(&item));
                }
            }
        }
        // An item index of -1 addresses all rows, so the first message clears every selection
        // before the chosen row is marked. Both cause LVN_ITEMCHANGED, which OnNotify drops while
        // refreshing_ is set. With no selected item the index is negative and the view stays
        // unselected.
        int selected = view.IndexOf(view.SelectedItem());
        LVITEMA state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = 0;
        SendMessageA(child, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
        if (selected >= 0) {
            state.state = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageA(child, LVM_SETITEMSTATE, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(&state));
            SendMessageA(child, LVM_ENSUREVISIBLE, static_cast<WPARAM>(selected), FALSE);
        }
        break;
    }
    default:
        break;
    }
    refreshing_ = wasRefreshing;
}

int ControlPanelWindow::RunMessageLoop(HWND dialog)
{
    MSG message;
    // GetMessageA returns 0 for WM_QUIT and -1 for an error, and either ends the loop. The
    // dialog's handle is tested each time because the window may be destroyed while messages are
    // still waiting.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        // Tab, the arrow keys, Enter and Esc as in a dialog.
        if (dialog != nullptr && IsWindow(dialog) && IsDialogMessageA(dialog, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // After WM_QUIT this is the code given to PostQuitMessage.
    return static_cast<int>(message.wParam);
}

}  // namespace kelvo::win32
