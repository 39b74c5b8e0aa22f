#pragma once
// The Win32 skin of Form1: one common control per form control at its place,
// each bound both ways. The form's state shows at once; the user's typing,
// clicks and focus moves reach the form as its events, delivered queued
// through the window's message queue.
#include <windows.h>

#include <map>
#include <string>

#include "control_panel/form/controls.h"
#include "control_panel/panel/form1.h"

namespace kelvo::win32 {

// Message boxes as MessageBoxA, over the window.
class Win32MessageBoxes : public form::MessageBoxes {
public:
    void SetOwner(HWND owner) { owner_ = owner; }
    form::MessageAnswer Show(std::string_view text, std::string_view title,
                             form::MessageButtons buttons) override;

private:
    HWND owner_ = nullptr;
};

class ControlPanelWindow {
public:
    // Creates the window, hidden; Show() makes it visible.
    explicit ControlPanelWindow(panel::Form1& panel);
    ~ControlPanelWindow();
    ControlPanelWindow(const ControlPanelWindow&) = delete;
    ControlPanelWindow& operator=(const ControlPanelWindow&) = delete;

    HWND Handle() const { return hwnd_; }
    void Show(int how);
    // The child window of a form control, null for a page.
    HWND WindowOf(const form::Control& control) const;
    // The child's control ID: its position among the form's controls, from kFirstId.
    static constexpr int kFirstId = 1000;
    int IdOf(const form::Control& control) const;
    int Pixels(int twips) const { return MulDiv(twips, dotsPerInch_, 1440); }
    // Runs the message loop until the window is gone; returns the quit code.
    static int RunMessageLoop(HWND dialog);

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ChildProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      UINT_PTR id, DWORD_PTR data);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void Build();
    HWND Create(form::Control& control, int id);
    void OnCommand(int id, int code);
    LRESULT OnNotify(NMHDR* header);
    void OnChildFocus(HWND child);
    // Alt and a tab's marked letter select the tab, as a click on it does.
    bool SelectTabByLetter(WPARAM character);
    // The background for a label, frame, check or option box on a page: the
    // tab strip's body colour; null for any other control.
    HBRUSH PageBrushFor(HWND child);
    void ForgetPageBrush();
    void PaintPlaceholder(HWND box, const std::string& hint);
    void AddTabToolTips(HWND tab);
    void Refresh(form::Control& control);
    void RefreshAll();
    void UpdateVisibility();
    void PostDelivery();
    void Close();
    form::Control* ControlOf(int id) const;

    panel::Form1& panel_;
    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr;
    int dotsPerInch_ = 96;
    std::map<const form::Control*, HWND> windows_;
    std::map<const form::Control*, int> ids_;
    bool refreshing_ = false;
    bool deliveryPosted_ = false;
    bool inClose_ = false;
    bool itemReported_ = false;
    std::string tipText_;  // kept while the tool tip shows it
    std::wstring tipWide_;
    HBRUSH pageBrush_ = nullptr;
    COLORREF pageColour_ = 0;
};

}  // namespace kelvo::win32
