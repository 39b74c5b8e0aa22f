// kelvoctl: the control panel's window over the registry hive.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "control_panel/panel/form1.h"
#include "control_panel/qt/control_panel_dialog.h"
#include "control_panel/qt/trace_category.h"
#include "platform/environment.h"

namespace {

// Qt's own choice of platform (offscreen for tests) needs no display.
bool Set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    // Without a display Qt would abort; say so and point to the terminal tool.
    if (!Set("QT_QPA_PLATFORM") && !kelvo::HasDisplay()) {
        std::fprintf(stderr,
                     "kelvoctl: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
                     "edit the configuration with kelvoreg instead\n");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(kelvo::panel::kWindowTitle);
    kelvo::qt::InstallTraceCategory();
    kelvo::qt::QtMessageBoxes boxes;
    kelvo::panel::Form1 panel(&boxes);
    if (panel.Load() != 0) return 1;
    kelvo::qt::ControlPanelDialog dialog(panel);
    boxes.SetParent(&dialog);
    QObject::connect(&dialog, &QDialog::finished, &app, &QApplication::quit);
    dialog.show();
    return app.exec();
}
