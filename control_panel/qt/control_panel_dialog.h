#pragma once
// The Qt skin of Form1: one widget per form control at its place, each bound
// both ways. The form's state shows at once; the user's typing, clicks and
// focus moves reach the form as its events, delivered queued.
#include <QDialog>
#include <QHash>
#include <QMessageBox>
#include <QPointer>

#include "control_panel/form/controls.h"
#include "control_panel/panel/form1.h"

class QTabBar;
class QWidget;

namespace kelvo::qt {

// Message boxes as QMessageBox, over the dialog.
class QtMessageBoxes : public form::MessageBoxes {
public:
    void SetParent(QWidget* parent) { parent_ = parent; }
    form::MessageAnswer Show(std::string_view text, std::string_view title,
                             form::MessageButtons buttons) override;

private:
    QPointer<QWidget> parent_;
};

class ControlPanelDialog : public QDialog {
    Q_OBJECT

public:
    explicit ControlPanelDialog(panel::Form1& panel, QWidget* parent = nullptr);
    ~ControlPanelDialog() override;

    QWidget* WidgetOf(const form::Control& control) const;
    // Pixels for a length in twips at the screen's resolution.
    int Pixels(int twips) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Build();
    void FitCaptions();
    QWidget* Create(form::Control& control, QWidget* parent);
    void Bind(form::Control& control, QWidget* widget);
    void Refresh(form::Control& control);
    void RefreshAll();
    void OnFocusChanged(QWidget* old, QWidget* now);
    void PostDelivery();

    panel::Form1& panel_;
    QHash<const form::Control*, QWidget*> widgets_;
    QHash<const QWidget*, form::Control*> controls_;
    QTabBar* tabBar_ = nullptr;
    double dotsPerInch_ = 96.0;
    bool refreshing_ = false;
    bool deliveryPosted_ = false;
    bool inCloseEvent_ = false;
};

}  // namespace kelvo::qt
