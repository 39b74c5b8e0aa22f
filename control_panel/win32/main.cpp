// kelvoctl: the control panel's window over the registry.
#include <windows.h>

#include "control_panel/panel/form1.h"
#include "control_panel/win32/control_panel_window.h"

// Loads the form, builds its window and runs the message loop, returning 1 if loading or window
// creation fails.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show)
{
    kelvo::win32::Win32MessageBoxes boxes;
    kelvo::panel::Form1 panel(&boxes);
    if (panel.Load() != 0) return 1;
    kelvo::win32::ControlPanelWindow window(panel);
    if (window.Handle() == nullptr) return 1;
    // The panel takes the boxes before any window exists, so their owner is set here.
    boxes.SetOwner(window.Handle());
    window.Show(show);
    return kelvo::win32::ControlPanelWindow::RunMessageLoop(window.Handle());
}
