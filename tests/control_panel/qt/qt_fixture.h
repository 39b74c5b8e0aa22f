#pragma once
// The real dialog under the offscreen platform, on a hive of its own.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control_panel/panel/form1.h"
#include "control_panel/qt/control_panel_dialog.h"
#include "store/registry.h"
#include "tests/control_panel/hive_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo::qt::test {

inline QApplication*& Application()
{
    static QApplication* app = nullptr;
    return app;
}

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "qt_tests";
    static char* argv[] = {name, nullptr};
    if (Application() == nullptr) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        Application() = new QApplication(argc, argv);
    }
    return *Application();
}

// The application ends before the program's exit handlers run, which Qt needs.
class QtEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete Application();
        Application() = nullptr;
    }
};

inline ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Turns the event loop until condition holds or the deadline passes.
inline bool Pump(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lets queued events run: the form's deliveries are posted behind Qt's own.
inline void Settle()
{
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class QtPanelTest : public kelvo::test::HiveTest {
protected:
    void SetUp() override
    {
        App();
        HiveTest::SetUp();
    }

    void Open()
    {
        panel = std::make_unique<panel::Form1>(&boxes);
        ASSERT_EQ(panel->Load(), 0);
        dialog = std::make_unique<ControlPanelDialog>(*panel);
        boxes.SetParent(dialog.get());
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        Settle();
    }

    void TearDown() override
    {
        // Answer any question the closing asks, then drop the window.
        dialog.reset();
        panel.reset();
    }

    template <class T = QWidget>
    T* Find(const char* name)
    {
        T* widget = dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    void ClickTab(int index)
    {
        QTabBar* bar = dialog->findChild<QTabBar*>("TabStrip1");
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
        Settle();
    }

    void Click(QWidget* widget, QPoint at = {})
    {
        Reactivate();
        QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
        Settle();
    }

    // Replaces a box's text by typing, as a user who selected all of it does.
    void TypeInto(QLineEdit* edit, const QString& text)
    {
        Click(edit);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
        Settle();
    }

    // The window becomes active again after a message box, as a desktop makes it.
    void Reactivate()
    {
        if (QApplication::activeWindow() == dialog.get()) return;
        dialog->activateWindow();
        Pump([this] { return QApplication::activeWindow() == dialog.get(); }, 2000);
    }

    void PressTab()
    {
        Reactivate();
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        Settle();
    }

    // Answers the next message box with button when it shows; records its text.
    void AnswerNextBox(QMessageBox::StandardButton button = QMessageBox::Ok)
    {
        auto* timer = new QTimer(dialog.get());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            shownBoxes.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
            timer->stop();
            timer->deleteLater();
            box->button(button)->click();
        });
        timer->start();
    }

    // Answers every message box with OK as it shows, recording each: a box
    // that keeps coming back fails the test instead of holding it.
    void AnswerEveryBox()
    {
        auto* timer = new QTimer(dialog.get());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            shownBoxes.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
            box->button(QMessageBox::Ok)->click();
        });
        timer->start();
    }

    QtMessageBoxes boxes;
    std::unique_ptr<panel::Form1> panel;
    std::unique_ptr<ControlPanelDialog> dialog;
    std::vector<std::pair<std::string, std::string>> shownBoxes;  // title, text
};

}  // namespace kelvo::qt::test
