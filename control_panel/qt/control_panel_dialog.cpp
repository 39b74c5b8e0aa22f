/*
 * Presents the panel's form model as a Qt dialog and feeds the user's input back into it. Build
 * pairs each control with a widget, kept in widgets_ and controls_ for lookup either way. From
 * then on Refresh copies a control's state to its widget, while the handlers connected in Bind
 * report input to the control. The refreshing_ flag separates the two directions, so state being
 * displayed is not taken for input. Events the form posts are delivered from the Qt event loop,
 * and closing first asks the form, which may refuse.
 */
#include "control_panel/qt/control_panel_dialog.h"

#include <QApplication>
#include <algorithm>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTreeWidget>
#include <QValidator>

namespace kelvo::qt {

namespace {

// The length is passed along, so the view needs no terminating NUL.
QString FromText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

std::string ToText(const QString& text) { return text.toUtf8().toStdString(); }

// The window's own icon: a "K" on a blue square.
QIcon MakeIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0x1f, 0x4e, 0x9a));
    QPainter painter(&pixmap);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(24);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, "K");
    return QIcon(pixmap);
}

// Refuses an edit whose text would not fit the box's value, counted in the
// bytes it is stored as (a letter outside ASCII takes more than one).
class StoredLengthValidator : public QValidator {
public:
    StoredLengthValidator(std::size_t maxLength, QObject* parent)
        : QValidator(parent), maxLength_(maxLength)
    {
    }
    State validate(QString& input, int&) const override
    {
        // With a limit of 3, "éa" takes 3 bytes and is accepted, while "éé" takes 4 and is
        // refused. There is no Intermediate answer, so an edit that is too long never enters the
        // box.
        return static_cast<std::size_t>(input.toUtf8().size()) <= maxLength_ ? Acceptable : Invalid;
    }

private:
    std::size_t maxLength_;
};

// The client area: the widest and lowest control, in twips.
constexpr int kClientWidth = 5295;
constexpr int kClientHeight = 4920;
constexpr int kWindowLeft = 1665;
constexpr int kWindowTop = 2160;
constexpr int kFontTwips = 150;
// Between a label's text and the box right of it.
constexpr int kCaptionGapTwips = 45;

}  // namespace

// Blocks in exec until the user answers. An OK box has just one outcome, so its result is not
// examined; the other kind is a question with three answers.
form::MessageAnswer QtMessageBoxes::Show(std::string_view text, std::string_view title,
                                         form::MessageButtons buttons)
{
    QMessageBox box(parent_);
    box.setWindowTitle(FromText(title));
    box.setText(FromText(text));
    if (buttons == form::MessageButtons::kOk) {
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return form::MessageAnswer::kOk;
    }
    box.setIcon(QMessageBox::Question);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    // Escape, or closing the box, counts as Cancel and so reaches the default case below.
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return form::MessageAnswer::kYes;
    case QMessageBox::No:
        return form::MessageAnswer::kNo;
    default:
        return form::MessageAnswer::kCancel;
    }
}

// The order matters: the resolution is read before the first call of Pixels, the widgets are built
// and filled next, and only then are the form's hooks set, since they act on finished widgets.
ControlPanelDialog::ControlPanelDialog(panel::Form1& panel, QWidget* parent)
    : QDialog(parent), panel_(panel)
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) dotsPerInch_ = screen->logicalDotsPerInch();
    setObjectName("Form1");
    setWindowTitle(FromText(panel_.Window().Caption()));
    setWindowIcon(MakeIcon());
    // CustomizeWindowHint turns off the default title bar hints, so just those listed here apply.
    // The size is fixed because the controls sit at fixed places.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(Pixels(kClientWidth), Pixels(kClientHeight));
    // The places were laid out for an 8-point dialog font.
    QFont dialogFont = font();
    // Set in pixels on the same scale as the controls, so text and boxes grow together: at 96 dots
    // per inch, 150 twips make 10 pixels.
    dialogFont.setPixelSize(Pixels(kFontTwips));
    setFont(dialogFont);
    move(Pixels(kWindowLeft), Pixels(kWindowTop));
    Build();
    RefreshAll();

    form::Form& window = panel_.Window();
    window.onControlChanged = [this](form::Control& control) { Refresh(control); };
    window.onFocusRequested = [this](form::Control& control) {
        if (QWidget* widget = WidgetOf(control)) widget->setFocus(Qt::OtherFocusReason);
    };
    window.onEventsPosted = [this] { PostDelivery(); };
    // When the close began in closeEvent, accepting that event ends the dialog. A close begun by
    // the form itself has no such event, so done ends it.
    window.onClosed = [this] {
        if (!inCloseEvent_) done(QDialog::Accepted);
    };
    connect(qApp, &QApplication::focusChanged, this, &ControlPanelDialog::OnFocusChanged);
    // Events posted before the hook above was set have announced themselves to nobody, so their
    // delivery is arranged here.
    if (window.HasPendingEvents()) PostDelivery();
}

ControlPanelDialog::~ControlPanelDialog()
{
    // Focus moves while the base dialog tears its widgets down; this part of
    // the object is gone by then.
    disconnect(qApp, &QApplication::focusChanged, this, &ControlPanelDialog::OnFocusChanged);
    form::Form& window = panel_.Window();
    // The form is only referenced here and can outlive the dialog. Its hooks capture this, so they
    // must be gone before the dialog is.
    window.onControlChanged = nullptr;
    window.onFocusRequested = nullptr;
    window.onEventsPosted = nullptr;
    window.onClosed = nullptr;
}

int ControlPanelDialog::Pixels(int twips) const
{
    // There are 1440 twips to an inch, and adding 0.5 before the cut rounds to the nearest pixel.
    // At 96 dots per inch 5295 twips give 353; at 120 they give 441.25, which becomes 441.
    return static_cast<int>(twips * dotsPerInch_ / 1440.0 + 0.5);
}

// Null when the control has no widget; callers that may meet one check for it.
QWidget* ControlPanelDialog::WidgetOf(const form::Control& control) const
{
    return widgets_.value(&control, nullptr);
}

void ControlPanelDialog::Build()
{
    // Controls were created parents first, so each parent's widget exists.
    for (const auto& control : panel_.Window().Controls()) {
        // A control without a parent, or whose parent has no widget, goes directly into the
        // dialog.
        QWidget* parent = control->Parent() != nullptr ? WidgetOf(*control->Parent()) : this;
        QWidget* widget = Create(*control, parent != nullptr ? parent : this);
        widget->setObjectName(FromText(control->Name()));
        // Both maps are filled from the same pair: widgets_ serves Refresh and focus requests,
        // controls_ serves focus changes and key presses.
        widgets_.insert(control.get(), widget);
        controls_.insert(widget, control.get());
        Bind(*control, widget);
    }
    // Lifts the pages above sibling widgets created after them. Which page is visible is settled
    // later, when RefreshAll runs.
    for (int i = 0; i < 5; ++i) WidgetOf(*panel_.Picture1[i])->raise();
    // Has to come last, as each caption is measured against neighbours that must already be in
    // place.
    FitCaptions();
}

void ControlPanelDialog::FitCaptions()
{
    // The places were measured for another font: a caption whose text needs
    // more room in the font in use is widened as far as it needs, but never
    // over a neighbour or past its container; one that still lacks room has
    // its letters set closer. Positions never change.
    for (const auto& control : panel_.Window().Controls()) {
        form::ControlKind kind = control->Kind();
        if (kind != form::ControlKind::kLabel && kind != form::ControlKind::kCheckBox &&
            kind != form::ControlKind::kOptionButton)
            continue;
        QWidget* widget = WidgetOf(*control);
        if (widget == nullptr) continue;
        QRect rect = widget->geometry();
        // The room ends at the container's right edge unless a neighbour starts earlier.
        int limit = widget->parentWidget() != nullptr ? widget->parentWidget()->width() : width();
        for (const auto& other : panel_.Window().Controls()) {
            QWidget* neighbour = WidgetOf(*other);
            if (other.get() == control.get() || neighbour == nullptr ||
                neighbour->parentWidget() != widget->parentWidget())
                continue;
            QRect place = neighbour->geometry();
            // Only widgets that share some height with the caption can be run into; those wholly
            // above or below it do not limit it.
            bool beside = place.top() < rect.bottom() && place.bottom() > rect.top();
            // Left edges never move, so the order in which captions are widened does not affect
            // the result.
            if (beside && place.left() > rect.left()) limit = std::min(limit, place.left());
        }
        int room = limit - rect.left();
        // A label keeps a gap to the box it names.
        int gap = kind == form::ControlKind::kLabel ? Pixels(kCaptionGapTwips) : 0;
        // A lambda, because sizeHint changes with each font set below and must be asked again.
        auto needed = [&] { return widget->sizeHint().width() + gap; };
        // Example: a caption at 10, a neighbour at 90 and a width of 60 leave room for 80. If the
        // text needs 75 the width becomes 75; if it needs 95 the width stops at 80 and the letters
        // are set closer.
        if (needed() > rect.width()) rect.setWidth(std::min(needed(), room));
        QFont font = widget->font();
        // Half a pixel closer is tried first and a whole pixel only if that is not enough; a text
        // that fits keeps its normal spacing.
        for (qreal spacing : {-0.5, -1.0}) {
            if (needed() <= rect.width()) break;
            font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
            widget->setFont(font);
        }
        widget->setGeometry(rect);
    }
}

// Makes the widget with its fixed properties and place. Changing state such as text, selection and
// enabling is left to Refresh, and signals to Bind. The Qt parent owns the result.
QWidget* ControlPanelDialog::Create(form::Control& control, QWidget* parent)
{
    const form::Place& place = control.GetPlace();
    QRect rect(Pixels(place.left), Pixels(place.top), Pixels(place.width), Pixels(place.height));
    QString caption = FromText(control.Caption());
    QWidget* widget = nullptr;
    switch (control.Kind()) {
    case form::ControlKind::kPage:
        widget = new QWidget(parent);
        break;
    case form::ControlKind::kTabStrip: {
        auto& strip = static_cast<form::TabStrip&>(control);
        auto* body = new QFrame(parent);
        body->setFrameShape(QFrame::StyledPanel);
        tabBar_ = new QTabBar(parent);
        tabBar_->setDrawBase(false);
        tabBar_->setExpanding(false);
        for (const form::Tab& tab : strip.Tabs()) {
            int index = tabBar_->addTab(FromText(tab.caption));
            tabBar_->setTabToolTip(index, FromText(tab.toolTip));
            tabBar_->setTabData(index, FromText(tab.key));
        }
        int barHeight = tabBar_->sizeHint().height();
        tabBar_->setGeometry(rect.left(), rect.top(), rect.width(), barHeight);
        // The body starts one pixel above the lower edge of the tabs so that the two join, and is
        // one pixel taller to make up for it. With a strip height of 300 and a bar of 24 it starts
        // at 23 and is 277 high, still ending at 300.
        body->setGeometry(rect.left(), rect.top() + barHeight - 1, rect.width(),
                          rect.height() - barHeight + 1);
        // The body is plain background and must lie beneath its sibling widgets.
        body->lower();
        // Returns early because the place of the whole strip, set at the end for other kinds,
        // would stretch the bar over the body.
        return tabBar_;
    }
    case form::ControlKind::kFrame:
        widget = new QGroupBox(caption, parent);
        break;
    case form::ControlKind::kLabel: {
        auto* label = new QLabel(caption, parent);
        // The titles above the three lists are centred.
        if (control.Name().ends_with("ListLabel")) label->setAlignment(Qt::AlignCenter);
        widget = label;
        break;
    }
    case form::ControlKind::kTextBox: {
        auto& box = static_cast<form::TextBox&>(control);
        auto* edit = new QLineEdit(parent);
        if (box.Masked()) edit->setEchoMode(QLineEdit::Password);
        // A MaxLength of 0 means no limit. QLineEdit counts characters while the validator counts
        // bytes, so the validator is what holds for letters outside ASCII. The edit owns it.
        if (box.MaxLength() > 0) {
            edit->setMaxLength(static_cast<int>(box.MaxLength()));
            edit->setValidator(new StoredLengthValidator(box.MaxLength(), edit));
        }
        widget = edit;
        break;
    }
    case form::ControlKind::kCheckBox: {
        auto* check = new QCheckBox(caption, parent);
        // This one has its box right of the caption.
        if (control.Name() == "AllowDirListCheck") check->setLayoutDirection(Qt::RightToLeft);
        widget = check;
        break;
    }
    case form::ControlKind::kOptionButton:
        widget = new QRadioButton(caption, parent);
        break;
    case form::ControlKind::kComboBox:
        widget = new QComboBox(parent);
        break;
    case form::ControlKind::kListBox:
        widget = new QListWidget(parent);
        break;
    case form::ControlKind::kListView: {
        auto& view = static_cast<form::ListView&>(control);
        auto* tree = new QTreeWidget(parent);
        tree->setRootIsDecorated(false);
        tree->setUniformRowHeights(true);
        tree->setSelectionMode(QAbstractItemView::SingleSelection);
        tree->setAllColumnsShowFocus(true);
        QStringList headers;
        for (const form::ColumnHeader& column : view.Columns()) headers << FromText(column.text);
        tree->setHeaderLabels(headers);
        // Without this the header sends no sectionClicked, and sorting by column would not work.
        tree->header()->setSectionsClickable(true);
        tree->header()->setStretchLastSection(false);
        for (int i = 0; i < static_cast<int>(view.Columns().size()); ++i)
            tree->setColumnWidth(i, Pixels(view.Columns()[static_cast<std::size_t>(i)].width));
        widget = tree;
        break;
    }
    case form::ControlKind::kCommandButton: {
        auto* button = new QPushButton(caption, parent);
        // Buttons in a QDialog are auto-default unless told otherwise, and Enter in a text box
        // would then press one of them.
        button->setAutoDefault(false);
        widget = button;
        break;
    }
    }
    widget->setGeometry(rect);
    return widget;
}

// Signals come in two sorts. textEdited, clicked and activated fire for the user's actions alone,
// so they report directly. currentChanged, toggled, currentRowChanged and currentItemChanged also
// fire when the program changes the widget, so their handlers check refreshing_ first.
void ControlPanelDialog::Bind(form::Control& control, QWidget* widget)
{
    switch (control.Kind()) {
    case form::ControlKind::kTabStrip: {
        auto& strip = static_cast<form::TabStrip&>(control);
        connect(tabBar_, &QTabBar::currentChanged, this, [this, &strip](int index) {
            // Qt counts tabs from 0 and the form from 1, so the first tab is reported as 1.
            if (!refreshing_) strip.ReportTabSelected(index + 1);
        });
        break;
    }
    case form::ControlKind::kTextBox: {
        auto& box = static_cast<form::TextBox&>(control);
        connect(static_cast<QLineEdit*>(widget), &QLineEdit::textEdited, this,
                [&box](const QString& text) { box.ReportEdit(ToText(text)); });
        // Lets eventFilter see Delete and Backspace in an empty box, where QLineEdit has no change
        // to signal.
        widget->installEventFilter(this);
        break;
    }
    case form::ControlKind::kCheckBox: {
        auto& check = static_cast<form::CheckBox&>(control);
        connect(static_cast<QCheckBox*>(widget), &QCheckBox::clicked, this,
                [&check](bool checked) { check.ReportToggled(checked); });
        break;
    }
    case form::ControlKind::kOptionButton: {
        auto& option = static_cast<form::OptionButton&>(control);
        // Checking one radio button unchecks another, and toggled fires for both, so both options
        // learn their new value.
        connect(static_cast<QRadioButton*>(widget), &QRadioButton::toggled, this,
                [this, &option](bool checked) {
                    if (!refreshing_) option.ReportToggled(checked);
                });
        break;
    }
    case form::ControlKind::kComboBox: {
        auto& combo = static_cast<form::ComboBox&>(control);
        connect(static_cast<QComboBox*>(widget), &QComboBox::activated, this,
                [&combo](int index) { combo.ReportSelected(index); });
        break;
    }
    case form::ControlKind::kListBox: {
        auto& list = static_cast<form::ListBox&>(control);
        connect(static_cast<QListWidget*>(widget), &QListWidget::currentRowChanged, this,
                [this, &list](int row) {
                    if (!refreshing_) list.ReportSelected(row);
                });
        break;
    }
    case form::ControlKind::kListView: {
        auto& view = static_cast<form::ListView&>(control);
        auto* tree = static_cast<QTreeWidget*>(widget);
        connect(tree, &QTreeWidget::currentItemChanged, this,
                [this, &view, tree](QTreeWidgetItem* item, QTreeWidgetItem*) {
                    if (refreshing_ || item == nullptr) return;
                    // Clicking a new row fires currentItemChanged first and itemClicked after it;
                    // the mark tells the second handler that the row has been reported.
                    tree->setProperty("reported", true);
                    view.ReportItemClick(tree->indexOfTopLevelItem(item));
                });
        connect(tree, &QTreeWidget::itemClicked, this,
                [this, &view, tree](QTreeWidgetItem* item, int) {
                    // A click on the current item still counts; a new one was just reported.
                    bool reported = tree->property("reported").toBool();
                    tree->setProperty("reported", false);
                    if (!refreshing_ && !reported) view.ReportItemClick(tree->indexOfTopLevelItem(item));
                });
        connect(tree->header(), &QHeaderView::sectionClicked, this,
                [&view](int section) { view.ReportColumnClick(section + 1); });
        break;
    }
    case form::ControlKind::kCommandButton: {
        auto& button = static_cast<form::CommandButton&>(control);
        connect(static_cast<QPushButton*>(widget), &QPushButton::clicked, this,
                [&button] { button.ReportClick(); });
        break;
    }
    default:
        break;
    }
}

void ControlPanelDialog::RefreshAll()
{
    for (const auto& control : panel_.Window().Controls()) Refresh(*control);
}

// Brings one widget in line with its control. Nothing is reported back meanwhile: the blocker
// silences this widget, and refreshing_ covers handlers that other widgets set off.
void ControlPanelDialog::Refresh(form::Control& control)
{
    QWidget* widget = WidgetOf(control);
    if (widget == nullptr) return;
    // The earlier value is restored at the end rather than false, so a Refresh nested in another
    // does not lift the outer one's guard.
    bool wasRefreshing = refreshing_;
    refreshing_ = true;
    QSignalBlocker blocker(widget);
    widget->setEnabled(control.Enabled());
    switch (control.Kind()) {
    case form::ControlKind::kPage: {
        // Only the front page is shown, so Tab never walks into a covered one.
        bool front = static_cast<form::Page&>(control).IsInFront();
        widget->setVisible(front);
        if (front) widget->raise();
        break;
    }
    case form::ControlKind::kTabStrip:
        tabBar_->setCurrentIndex(static_cast<form::TabStrip&>(control).SelectedIndex() - 1);
        break;
    case form::ControlKind::kTextBox: {
        auto* edit = static_cast<QLineEdit*>(widget);
        auto& box = static_cast<form::TextBox&>(control);
        QString text = FromText(box.Text());
        // setText moves the cursor to the end, so setting an equal text while the user types in
        // the middle would disturb the typing.
        if (edit->text() != text) edit->setText(text);
        QString placeholder = FromText(box.Placeholder());
        if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
        break;
    }
    case form::ControlKind::kCheckBox:
        static_cast<QCheckBox*>(widget)->setChecked(static_cast<form::CheckBox&>(control).Value());
        break;
    case form::ControlKind::kOptionButton: {
        auto* radio = static_cast<QRadioButton*>(widget);
        bool value = static_cast<form::OptionButton&>(control).Value();
        // An exclusive group cannot be cleared one button at a time.
        radio->setAutoExclusive(false);
        radio->setChecked(value);
        radio->setAutoExclusive(true);
        break;
    }
    case form::ControlKind::kComboBox: {
        auto& combo = static_cast<form::ComboBox&>(control);
        auto* box = static_cast<QComboBox*>(widget);
        QStringList entries;
        for (const std::string& entry : combo.Entries()) entries << FromText(entry);
        QStringList shown;
        for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
        // The entries are replaced only when they differ; the selection is set in either case, and
        // -1 selects nothing.
        if (shown != entries) {
            box->clear();
            box->addItems(entries);
        }
        box->setCurrentIndex(combo.ListIndex());
        break;
    }
    case form::ControlKind::kListBox: {
        auto& list = static_cast<form::ListBox&>(control);
        auto* box = static_cast<QListWidget*>(widget);
        QStringList entries;
        for (const std::string& entry : list.Entries()) entries << FromText(entry);
        QStringList shown;
        for (int i = 0; i < box->count(); ++i) shown << box->item(i)->text();
        if (shown != entries) {
            box->clear();
            box->addItems(entries);
        }
        box->setCurrentRow(list.ListIndex());
        break;
    }
    case form::ControlKind::kListView: {
        auto& view = static_cast<form::ListView&>(control);
        auto* tree = static_cast<QTreeWidget*>(widget);
        std::vector<QStringList> rows;
        for (int i = 0; i < view.Count(); ++i) {
            const form::ListItem& item = view.Item(i);
            // Column 0 is the item's own text; the sub-items follow from 1.
            QStringList texts{FromText(item.text)};
            for (std::size_t k = 1; k < view.Columns().size(); ++k)
                texts << FromText(item.SubItem(static_cast<int>(k)));
            rows.push_back(texts);
        }
        // Rebuilt only when the rows differ, so the view keeps its scroll position.
        bool same = tree->topLevelItemCount() == static_cast<int>(rows.size());
        for (int i = 0; same && i < static_cast<int>(rows.size()); ++i) {
            const QStringList& row = rows[static_cast<std::size_t>(i)];
            for (int k = 0; same && k < row.size(); ++k) same = tree->topLevelItem(i)->text(k) == row[k];
        }
        if (!same) {
            tree->clear();
            // Each item is handed to the tree, which owns it and deletes it on the next clear.
            for (const QStringList& texts : rows) new QTreeWidgetItem(tree, texts);
        }
        // Set even when the rows were kept, since the selection can change by itself. A negative
        // index means none is selected, and then both the current item and the highlight are
        // removed.
        int selected = view.IndexOf(view.SelectedItem());
        QTreeWidgetItem* current = selected >= 0 ? tree->topLevelItem(selected) : nullptr;
        tree->setCurrentItem(current);
        if (current == nullptr)
            tree->clearSelection();
        else
            tree->scrollToItem(current);
        break;
    }
    default:
        break;
    }
    refreshing_ = wasRefreshing;
}

// Passes on focus moves made by the user, so that the form can run its own focus events, such as
// the rename on leaving a name box.
void ControlPanelDialog::OnFocusChanged(QWidget*, QWidget* now)
{
    // Only moves between the window's own controls count: a message box, a
    // popup or another window coming and going fires nothing.
    if (now == nullptr) return;
    form::Control* control = controls_.value(now, nullptr);
    if (control == nullptr && now == tabBar_) control = &panel_.TabStrip1;
    if (control == nullptr || !control->CanFocus()) return;
    // The form already regards this control as active, so there is no move to tell it about.
    if (panel_.Window().ActiveControl() == control) return;
    panel_.Window().UserMovedFocus(*control);
}

// However many events are posted in a row, one queued call is enough, because it delivers what is
// waiting. Queuing also lets the handler that posted them finish first.
void ControlPanelDialog::PostDelivery()
{
    if (deliveryPosted_) return;
    deliveryPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the delivery, so that an event posted while it runs can queue a
            // further call.
            deliveryPosted_ = false;
            panel_.Window().DeliverPostedEvents();
        },
        Qt::QueuedConnection);
}

bool ControlPanelDialog::eventFilter(QObject* watched, QEvent* event)
{
    // Delete or Backspace in an empty box asks to empty it all the same.
    if (event->type() == QEvent::KeyPress) {
        // Null when the watched object is not a line edit; the lookup below then finds no control
        // and the key is passed on as usual.
        auto* edit = qobject_cast<QLineEdit*>(watched);
        int key = static_cast<QKeyEvent*>(event)->key();
        form::Control* control = controls_.value(edit, nullptr);
        if (edit != nullptr && edit->text().isEmpty() && (key == Qt::Key_Delete || key == Qt::Key_Backspace) &&
            control != nullptr && control->Kind() == form::ControlKind::kTextBox)
            static_cast<form::TextBox*>(control)->ReportClearRequested();
    }
    // The key is not swallowed: the box still gets it after the form has been told.
    return QDialog::eventFilter(watched, event);
}

void ControlPanelDialog::closeEvent(QCloseEvent* event)
{
    // The form has already agreed to close, so it is not asked again.
    if (panel_.Window().IsClosed()) {
        event->accept();
        return;
    }
    // Tells the onClosed hook, which may run inside RequestClose, that the event below ends the
    // dialog and done must not be called as well.
    inCloseEvent_ = true;
    bool closing = panel_.Window().RequestClose();
    inCloseEvent_ = false;
    if (closing)
        event->accept();
    else
        event->ignore();
}

// Escape arrives here, and the base version would hide the dialog without a close event. Going
// through close means the form is asked about unsaved changes first.
void ControlPanelDialog::reject() { close(); }

}  // namespace kelvo::qt
