// The Win32 control panel window, driven through window messages as the
// user's input arrives: controls found by their IDs, text set, buttons
// clicked, tabs switched; the registry read afterwards. Needs a display
// (Xvfb under Wine); skipped without one.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control_panel/panel/form1.h"
#include "control_panel/win32/control_panel_window.h"

namespace kelvo {
namespace {

constexpr const char* kPortMessage = "Port Number set to an illegal value (1-9999 expected, 80 default)";
constexpr const char* kSaveQuestion = "Do you want to save changes?";
constexpr const char* kServerKey = "\\Software\\Dravent\\Kelvo Server";

class ControlPanelWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no display";
        root_ = "Software\\Kelvo Tests\\panel-" + std::to_string(GetCurrentProcessId());
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
        // The store reads its root once, through the C library's environment.
        _putenv_s("KELVO_REGISTRY", root_.c_str());
        Seed();
        panel_ = std::make_unique<panel::Form1>(&boxes_);
        ASSERT_EQ(panel_->Load(), 0);
        window_ = std::make_unique<win32::ControlPanelWindow>(*panel_);
        ASSERT_NE(window_->Handle(), nullptr);
        window_->Show(SW_SHOW);
        SetForegroundWindow(window_->Handle());
        Pump();
    }

    void TearDown() override
    {
        window_.reset();
        panel_.reset();
        if (!root_.empty()) RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
    }

    // What the registry holds before the window opens.
    virtual void Seed() {}

    void Put(const std::string& path, const char* name, const char* value)
    {
        RegSetKeyValueA(HKEY_CURRENT_USER, (root_ + kServerKey + path).c_str(), name, REG_SZ, value,
                        static_cast<DWORD>(std::strlen(value) + 1));
    }

    HWND Child(const form::Control& control) { return GetDlgItem(window_->Handle(), window_->IdOf(control)); }

    // Runs the window's messages until none are left and the form has no
    // events queued, within a deadline.
    void Pump()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            MSG message;
            bool any = false;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                any = true;
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            if (!any && !panel_->Window().HasPendingEvents()) return;
            if (std::chrono::steady_clock::now() > deadline) return;
        }
    }

    void Type(const form::Control& control, const char* text)
    {
        SetFocus(Child(control));
        Pump();  // its GotFocus runs before the first key, as with a user
        SendMessageA(Child(control), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
        Pump();
    }

    void SelectTab(int index)
    {
        HWND tab = Child(panel_->TabStrip1);
        SendMessageA(tab, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
        // A program's TCM_SETCURSEL sends no notification; the user's click does.
        NMHDR header{tab, static_cast<UINT_PTR>(window_->IdOf(panel_->TabStrip1)), TCN_SELCHANGE};
        SendMessageA(window_->Handle(), WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
        Pump();
    }

    void Click(const form::Control& control)
    {
        SendMessageA(Child(control), BM_CLICK, 0, 0);
        Pump();
    }

    bool KeyExists(const std::string& path)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, (root_ + kServerKey + path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    std::string Value(const std::string& path, const char* name)
    {
        char data[512] = {};
        DWORD size = sizeof(data) - 1;
        if (RegGetValueA(HKEY_CURRENT_USER, (root_ + kServerKey + path).c_str(), name, RRF_RT_REG_SZ, nullptr, data,
                         &size) != ERROR_SUCCESS)
            return "<missing>";
        return data;
    }

    std::string root_;
    form::ScriptedMessageBoxes boxes_;
    std::unique_ptr<panel::Form1> panel_;
    std::unique_ptr<win32::ControlPanelWindow> window_;
};

TEST_F(ControlPanelWin32, RefusedPortSaysWhyAndTakesTheFocusBack)
{
    Type(panel_->PortNumberText, "0");
    SetFocus(Child(panel_->NumThreadsText));
    Pump();
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, kPortMessage);
    EXPECT_EQ(GetFocus(), Child(panel_->PortNumberText));
    EXPECT_EQ(panel_->Window().ActiveControl(), &panel_->PortNumberText);
    EXPECT_TRUE(panel_->Picture1[0]->IsInFront());
    EXPECT_TRUE(IsWindowVisible(Child(panel_->PortNumberText)));
}

TEST_F(ControlPanelWin32, TabsShowOnlyTheirPage)
{
    SelectTab(2);
    EXPECT_TRUE(panel_->Picture1[2]->IsInFront());
    EXPECT_TRUE(IsWindowVisible(Child(panel_->NewPathButton)));
    EXPECT_FALSE(IsWindowVisible(Child(panel_->PortNumberText)));
}

TEST_F(ControlPanelWin32, AltAndATabsLetterBringsItsPageAndEachTabHasItsTip)
{
    struct Row {
        char letter;
        int page;
        const char* tip;
    };
    const Row rows[] = {{'l', 1, "Log Options"},      {'P', 2, "Path Mappings"}, {'u', 3, "Users and Groups"},
                        {'m', 4, "Map MIME Types"}, {'g', 0, "General Server Settings"}};
    HWND tab = Child(panel_->TabStrip1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        // The keyboard sends it to the control with the focus.
        SendMessageA(GetFocus() != nullptr ? GetFocus() : window_->Handle(), WM_SYSCHAR, row.letter, 1u << 29);
        Pump();
        EXPECT_TRUE(panel_->Picture1[row.page]->IsInFront());
        EXPECT_EQ(SendMessageA(tab, TCM_GETCURSEL, 0, 0), row.page);

        // The tool tip asks in the character set it was made with.
        auto tips = reinterpret_cast<HWND>(SendMessageA(tab, TCM_GETTOOLTIPS, 0, 0));
        NMTTDISPINFOA narrow{};
        narrow.hdr = {tips, static_cast<UINT_PTR>(row.page), TTN_GETDISPINFOA};
        SendMessageA(window_->Handle(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&narrow));
        ASSERT_NE(narrow.lpszText, nullptr);
        EXPECT_STREQ(narrow.lpszText, row.tip);
        NMTTDISPINFOW wide{};
        wide.hdr = {tips, static_cast<UINT_PTR>(row.page), TTN_GETDISPINFOW};
        SendMessageA(window_->Handle(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&wide));
        ASSERT_NE(wide.lpszText, nullptr);
        EXPECT_EQ(std::wstring(wide.lpszText), std::wstring(row.tip, row.tip + std::strlen(row.tip)));
    }
    // A tool for each tab, whether the tab strip made them or the window did.
    auto tips = reinterpret_cast<HWND>(SendMessageA(tab, TCM_GETTOOLTIPS, 0, 0));
    ASSERT_NE(tips, nullptr);
    EXPECT_EQ(SendMessageA(tips, TTM_GETTOOLCOUNT, 0, 0), 5);
}

// Labels, boxes and frames on a page show the page through them: their
// background is the tab strip's body, whatever colour the theme gives it.
TEST_F(ControlPanelWin32, ControlsOnAPageHaveThePagesBackground)
{
    const form::Control* label = nullptr;
    for (const auto& control : panel_->Window().Controls())
        if (control->Name() == "PortNumberLabel") label = control.get();
    ASSERT_NE(label, nullptr);
    HWND tab = Child(panel_->TabStrip1);
    RECT body;
    GetClientRect(tab, &body);
    SendMessageA(tab, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&body));
    MapWindowPoints(tab, window_->Handle(), reinterpret_cast<POINT*>(&body), 2);
    // A point near the edge of the body, a little inside the right end of a
    // control, a little inside the lower right corner of a frame.
    struct Probe {
        int page;
        const form::Control* control;
        int fromRight;
        int fromBottom;
    };
    const Probe probes[] = {{0, label, 2, 4}, {1, &panel_->ComLogConvertIPCheck, 2, 4}, {1, &panel_->Frame2, 8, 6}};
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.control->Name());
        SelectTab(probe.page);
        RedrawWindow(window_->Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        RECT place;
        GetWindowRect(Child(*probe.control), &place);
        MapWindowPoints(nullptr, window_->Handle(), reinterpret_cast<POINT*>(&place), 2);
        HDC dc = GetDC(window_->Handle());
        COLORREF page = GetPixel(dc, body.right - 4, body.bottom - 4);
        COLORREF inside = GetPixel(dc, place.right - probe.fromRight, place.bottom - probe.fromBottom);
        ReleaseDC(window_->Handle(), dc);
        EXPECT_EQ(inside, page);
    }
}

TEST_F(ControlPanelWin32, NewMappingIsSavedByOk)
{
    SelectTab(2);
    Click(panel_->NewPathButton);
    ASSERT_EQ(ListView_GetItemCount(Child(panel_->PathListView)), 1);
    Click(panel_->DoneButton);
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_FALSE(IsWindow(window_->Handle()));
    EXPECT_EQ(Value("\\Directory Mappings", "Number of Directories"), "1");
    EXPECT_TRUE(KeyExists("\\Directory Mappings\\/NEW1/"));
}

TEST_F(ControlPanelWin32, ClosingWithChangesAsksFirst)
{
    struct Case {
        form::MessageAnswer answer;
        bool stillOpen;
        const char* port;
    };
    // Cancel keeps the window; No closes it unsaved.
    for (const Case& c : {Case{form::MessageAnswer::kCancel, true, "80"}, Case{form::MessageAnswer::kNo, false, "80"}}) {
        boxes_.shown.clear();
        Type(panel_->PortNumberText, "81");
        SetFocus(Child(panel_->NumThreadsText));
        Pump();
        boxes_.Answer(c.answer);
        PostMessageA(window_->Handle(), WM_CLOSE, 0, 0);
        Pump();
        ASSERT_EQ(boxes_.shown.size(), 1u);
        EXPECT_EQ(boxes_.shown[0].text, kSaveQuestion);
        EXPECT_EQ(IsWindow(window_->Handle()) != FALSE, c.stillOpen);
        EXPECT_EQ(Value("\\HTTPD", "Port Number"), c.port);
    }
}

// A user whose name a mapping names.
class ControlPanelWin32WithUser : public ControlPanelWin32 {
protected:
    void Seed() override
    {
        Put("\\Users", "Number of Users", "1");
        Put("\\Users\\bob", "Password", "");
        Put("\\Directory Mappings", "Number of Directories", "1");
        Put("\\Directory Mappings\\/", "Local Directory", "C:\\");
        Put("\\Directory Mappings\\/", "Authorized User", "bob");
        Put("\\Directory Mappings\\/", "Allow Directory Listings", "1");
        Put("\\Directory Mappings\\/", "Scripting", "None");
        Put("\\Directory Mappings\\/", "Authorized Location", "Anywhere");
    }
};

TEST_F(ControlPanelWin32WithUser, RenamedUserTakesItsMappingsAlong)
{
    SelectTab(3);
    HWND users = Child(panel_->UserList);
    SetFocus(users);
    SendMessageA(users, LB_SETCURSEL, 0, 0);
    // A program's LB_SETCURSEL sends no notification; the user's click does.
    SendMessageA(window_->Handle(), WM_COMMAND, MAKEWPARAM(window_->IdOf(panel_->UserList), LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(users));
    Pump();
    ASSERT_EQ(panel_->CurUserNameText.Text(), "bob");
    Type(panel_->CurUserNameText, "robert");
    SetFocus(Child(panel_->TabStrip1));
    Pump();
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_EQ(panel_->UserList.Text(), "robert");
    EXPECT_EQ(panel_->Copy().paths[0].authUser, "robert");
    Click(panel_->DoneButton);
    EXPECT_TRUE(boxes_.shown.empty());
    EXPECT_FALSE(IsWindow(window_->Handle()));
    EXPECT_TRUE(KeyExists("\\Users\\robert"));
    EXPECT_FALSE(KeyExists("\\Users\\bob"));
    EXPECT_EQ(Value("\\Directory Mappings\\/", "Authorized User"), "robert");
}

}  // namespace
}  // namespace kelvo
