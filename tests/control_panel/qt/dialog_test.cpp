/*
 * Runs the real Qt dialog over the panel's form and checks that the widgets and the form behind
 * them agree. Widgets are found by the names of the form's controls and driven with key and mouse
 * events; the results are read from the widgets, the working copy and the exported registry.
 * Message boxes are recorded in shownBoxes: their answers are arranged before the action that
 * brings them up, and Pump then waits until they have been shown.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "common/version.h"
#include "tests/control_panel/qt/qt_fixture.h"

namespace kelvo::qt::test {
namespace {

using DialogTest = QtPanelTest;

// Checks the window as first opened on default settings, then one change of tab. Equal minimum and
// maximum sizes are what keep the window from being resized.
TEST_F(DialogTest, BuildsTheFixedWindowWithItsFivePages)
{
    Open();
    EXPECT_EQ(dialog->windowTitle(), "Kelvo! Server Control");
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    auto* bar = Find<QTabBar>("TabStrip1");
    ASSERT_EQ(bar->count(), 5);
    const char* captions[] = {"&General", "&Logs", "&Paths", "&Users", "&MIME"};
    const char* tips[] = {"General Server Settings", "Log Options", "Path Mappings",
                          "Users and Groups", "Map MIME Types"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bar->tabText(i), captions[i]);
        EXPECT_EQ(bar->tabToolTip(i), tips[i]);
        // The pages are numbered from 0 like the tabs, and only the page of the selected tab may
        // be visible.
        QWidget* page = Find(("Picture1_" + std::to_string(i)).c_str());
        EXPECT_EQ(page->isVisible(), i == 0);
    }
    auto* port = Find<QLineEdit>("PortNumberText");
    EXPECT_EQ(port->text(), "80");
    // The form's layout units go through the same conversion the dialog uses, so the check does
    // not depend on the screen's scale.
    EXPECT_EQ(port->geometry(), QRect(dialog->Pixels(1800), dialog->Pixels(120), dialog->Pixels(495),
                                      dialog->Pixels(285)));
    EXPECT_EQ(Find<QLineEdit>("CurUserPasswordText")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(Find<QPushButton>("ApplyButton")->isEnabled());
    EXPECT_EQ(Find<QPushButton>("DoneButton")->text(), "OK");
    EXPECT_EQ(Find<QCheckBox>("CntLogCountFilesCheck")->text(), "Count Total  Files Sent");
    EXPECT_EQ(Find<QTreeWidget>("MIMEListView")->topLevelItemCount(), 12);
    EXPECT_EQ(Find<QTreeWidget>("PathListView")->headerItem()->text(4), "Usr/Grp");
    // The version, on the window itself beside the buttons, whatever page is in front.
    EXPECT_EQ(Find<QLabel>("VersionLabel")->text(), QString("Version ") + kVersion);
    // The label's parent is the dialog and not a page, so changing tabs cannot hide it.
    EXPECT_EQ(Find<QLabel>("VersionLabel")->parentWidget(), dialog.get());

    ClickTab(2);
    EXPECT_TRUE(Find("Picture1_2")->isVisible());
    EXPECT_FALSE(Find("Picture1_0")->isVisible());
    EXPECT_EQ(Find<QComboBox>("AuthLocationCombo")->currentText(), "Anywhere");
}

// Every caption shows its whole text in the font in use, at its own place,
// and covers no other control.
TEST_F(DialogTest, CaptionsFitTheirTextWithoutCoveringANeighbour)
{
    Open();
    int checked = 0;
    for (const auto& control : panel->Window().Controls()) {
        form::ControlKind kind = control->Kind();
        // Only labels, check boxes and option buttons are measured here; the other kinds matter as
        // neighbours in the inner loop.
        if (kind != form::ControlKind::kLabel && kind != form::ControlKind::kCheckBox &&
            kind != form::ControlKind::kOptionButton)
            continue;
        SCOPED_TRACE(control->Name());
        QWidget* widget = dialog->WidgetOf(*control);
        ASSERT_NE(widget, nullptr);
        const form::Place& place = control->GetPlace();
        EXPECT_EQ(widget->pos(), QPoint(dialog->Pixels(place.left), dialog->Pixels(place.top)));
        // A widget may be wider than its place in the layout when the font needs it, but never
        // narrower, and its corner stays put.
        EXPECT_GE(widget->width(), dialog->Pixels(place.width));
        EXPECT_LE(widget->sizeHint().width(), widget->width());
        if (kind == form::ControlKind::kLabel) {
            EXPECT_LT(widget->fontMetrics().horizontalAdvance(QString::fromStdString(control->Caption())),
                      widget->width());
        }
        for (const auto& other : panel->Window().Controls()) {
            QWidget* neighbour = dialog->WidgetOf(*other);
            // Geometry is relative to the parent, so only widgets with the same parent can be
            // compared.
            if (other.get() == control.get() || neighbour == nullptr ||
                neighbour->parentWidget() != widget->parentWidget())
                continue;
            // Only where the layout itself lets two places touch may they.
            QRect laidOut(widget->pos(), QSize(dialog->Pixels(place.width), dialog->Pixels(place.height)));
            // Compares the place as laid out first, then the widget as it really is. If a place
            // 100 pixels wide grew to 120 and a neighbour began at 110, the places would be apart
            // but the widgets would overlap, and the check would fail.
            if (!laidOut.intersects(neighbour->geometry())) {
                EXPECT_FALSE(widget->geometry().intersects(neighbour->geometry())) << other->Name();
            }
        }
        ++checked;
    }
    // The labels of the pages and the window's version, the check boxes, the
    // option buttons.
    EXPECT_EQ(checked, 18 + 7 + 1 + 4);
}

// Records the focus events of two boxes while Tab moves between them, first with a valid port and
// then with a refused one.
TEST_F(DialogTest, RealTabFiresLostThenGotFocusAndAMessageBoxFiresNeither)
{
    Open();
    std::vector<std::string> events;
    for (form::TextBox* box : {&panel->PortNumberText, &panel->NumThreadsText}) {
        // The panel's own handler is kept and called after the recording, since it does the check
        // that refuses the port. Replacing it outright would leave nothing to test.
        auto lost = box->LostFocus;
        box->LostFocus = [&events, box, lost] {
            events.push_back("Lost " + box->Name());
            lost();
        };
        box->GotFocus = [&events, box] { events.push_back("Got " + box->Name()); };
    }
    auto* port = Find<QLineEdit>("PortNumberText");
    auto* threads = Find<QLineEdit>("NumThreadsText");
    Click(port);
    // Drops the events caused by clicking into the port box, so that only those of the Tab key are
    // compared.
    events.clear();
    PressTab();
    EXPECT_EQ(QApplication::focusWidget(), threads);
    EXPECT_EQ(QApplication::focusWidget(), threads);
    EXPECT_EQ(events, (std::vector<std::string>{"Lost PortNumberText", "Got NumThreadsText"}));

    // A refused port: the box comes and goes, and only the focus put back shows.
    TypeInto(port, "0");
    events.clear();
    // Arranged before the Tab key, because the box comes up as a result of it and waits for an
    // answer.
    AnswerNextBox();
    PressTab();
    ASSERT_TRUE(Pump([this] { return !shownBoxes.empty(); }));
    Settle();
    ASSERT_EQ(shownBoxes.size(), 1u);
    EXPECT_EQ(shownBoxes[0].first, "Kelvo! Server Control");
    EXPECT_EQ(shownBoxes[0].second, "Port Number set to an illegal value (1-9999 expected, 80 default)");
    // The move to the next box is overruled: the focus stays where it was.
    EXPECT_EQ(events, (std::vector<std::string>{"Lost PortNumberText"}));
    // The dialog's own focus widget is asked, which Qt keeps even while the window is not the
    // active one after a message box.
    EXPECT_EQ(dialog->focusWidget(), port);
    EXPECT_EQ(panel->Window().ActiveControl(), &panel->PortNumberText);
    // The refused "0" never reached the working copy, which still has the port it was loaded with.
    EXPECT_EQ(panel->Copy().portNumber, "80");
    // Leaving it again repeats the check.
    AnswerNextBox();
    PressTab();
    ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 2; }));
}

// A refused box that loses the focus to another tab brings its own page back
// to the front with the focus in it; the message shows once, and again only
// when the administrator leaves the box once more.
TEST_F(DialogTest, ARefusedBoxBringsItsPageBackOnceAndKeepsTheTyping)
{
    // The logs folder is never created, so the stored path is refused as soon as its box is left,
    // without any typing.
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs]\r\n"
           "\"Log Path\"=\"" + temp.File("logs/") + "\"\r\n");
    struct Row {
        const char* box;
        int page;
        const char* typed;
        int otherTab;
        const char* message;
    } rows[] = {
        {"PortNumberText", 0, "0", 1, "Port Number set to an illegal value (1-9999 expected, 80 default)"},
        {"LogPathText", 1, "", 0, "Directory does not exist"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.box);
        shownBoxes.clear();
        Open();
        auto* bar = Find<QTabBar>("TabStrip1");
        auto* box = Find<QLineEdit>(row.box);
        ClickTab(row.page);
        // An empty typed text means that the box is only clicked, leaving its stored value as it
        // is.
        if (row.typed[0] != '\0') TypeInto(box, row.typed);
        else Click(box);
        // Answers whatever comes, so that an unwanted second box shows up in the count below and
        // does not hold up the test.
        AnswerEveryBox();
        ClickTab(row.otherTab);
        ASSERT_TRUE(Pump([this] { return !shownBoxes.empty(); }));
        // The desktop makes the window active again; nothing comes back by itself.
        Reactivate();
        // Leaves time for a late second message before the count is checked; without the wait, one
        // could come unnoticed.
        QTest::qWait(100);
        Settle();
        EXPECT_EQ(shownBoxes.size(), 1u);
        EXPECT_EQ(shownBoxes[0].second, row.message);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(bar->currentIndex(), row.page);
        // The form counts its tabs from 1 and Qt from 0, so page 0 is SelectedIndex 1.
        EXPECT_EQ(panel->TabStrip1.SelectedIndex(), row.page + 1);
        EXPECT_TRUE(Find(("Picture1_" + std::to_string(row.page)).c_str())->isVisible());
        EXPECT_EQ(dialog->focusWidget(), box);
        // What is typed now goes into the box in front.
        QString before = box->text();
        // Moves the cursor to the end without selecting, so the key adds to the text and does not
        // replace it.
        box->end(false);
        QTest::keyClicks(box, "x");
        EXPECT_EQ(box->text(), before + "x");
        // Leaving again repeats the check.
        ClickTab(row.otherTab);
        ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 2; }));
        Reactivate();
        Settle();
        EXPECT_EQ(shownBoxes.size(), 2u);
        // The dialog goes before the panel whose controls it shows. The next row then opens both
        // anew.
        dialog.reset();
        panel.reset();
    }
}

// The whole way of one edit: Tab takes the typed port over and enables Apply, and the click writes
// it and clears the change flag.
TEST_F(DialogTest, TypingAPortAndPressingApplyChangesTheHive)
{
    Open();
    auto* port = Find<QLineEdit>("PortNumberText");
    auto* apply = Find<QPushButton>("ApplyButton");
    TypeInto(port, "8080");
    PressTab();
    EXPECT_TRUE(apply->isEnabled());
    Click(apply);
    EXPECT_NE(Export("HTTPD").find("\"Port Number\"=\"8080\""), std::string::npos);
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_FALSE(panel->Copy().changed);
}

// The limits show in the rows: the port box takes five characters and the threads box four, so
// "080801" becomes "08080" and "00100" becomes "0010". Leading zeros and letters within the limit
// are stored as typed.
TEST_F(DialogTest, BoxesTakeNoMoreThanTheirValueStoresAndStoreWhatTheyShow)
{
    // Directories that exist, so the focus may pass through their boxes.
    const std::string folder = temp.File("");
    Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
           "\"Error Message Path\"=\"" + folder + "\"\r\n\"Temp Directory\"=\"" + folder + "\"\r\n");
    Open();
    auto* port = Find<QLineEdit>("PortNumberText");
    auto* threads = Find<QLineEdit>("NumThreadsText");
    struct Row {
        const char* port;
        const char* threads;
        const char* kept;
    } rows[] = {
        {"08080", "0010", "\"Port Number\"=\"08080\"\r\n\"Number of Threads\"=\"0010\""},
        {"80abc", "8", "\"Port Number\"=\"80abc\"\r\n\"Number of Threads\"=\"8\""},
        {"080801", "00100", "\"Port Number\"=\"08080\"\r\n\"Number of Threads\"=\"0010\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        TypeInto(port, row.port);
        TypeInto(threads, row.threads);
        Click(Find<QPushButton>("ApplyButton"));
        EXPECT_NE(Export("HTTPD").find(row.kept), std::string::npos) << Export("HTTPD");
        // What the boxes show must equal what the copy holds, so no character is cut off unseen.
        EXPECT_EQ(port->text().toStdString() + threads->text().toStdString(),
                  std::string(panel->Copy().portNumber) + std::string(panel->Copy().numThreads));
    }
    // A letter outside ASCII counts the bytes it is stored as.
    auto* extension = Find<QLineEdit>("MIMEFileExtText");
    ClickTab(4);
    Click(extension);
    extension->selectAll();
    QTest::keyClick(extension, Qt::Key_Backspace);
    for (int i = 0; i < 5; ++i)
        QTest::sendKeyEvent(QTest::Click, extension, Qt::Key_Eacute, QString::fromUtf8("\xC3\xA9"),
                            Qt::NoModifier);
    // Each letter takes two bytes and the name holds nine, so four letters fill eight bytes and
    // the fifth, which would make ten, is not taken.
    EXPECT_EQ(extension->text(), QString::fromUtf8("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

// Closes twice with the same unsaved edit. Cancel must leave it pending, so the second close asks
// again, and Yes then saves it and closes the window.
TEST_F(DialogTest, ClosingWithAnEditAsksAndCancelKeepsTheWindow)
{
    Open();
    TypeInto(Find<QLineEdit>("NumThreadsText"), "8");
    PressTab();
    AnswerNextBox(QMessageBox::Cancel);
    dialog->close();
    ASSERT_TRUE(Pump([this] { return !shownBoxes.empty(); }));
    EXPECT_EQ(shownBoxes[0].second, "Do you want to save changes?");
    EXPECT_TRUE(dialog->isVisible());
    AnswerNextBox(QMessageBox::Yes);
    dialog->close();
    ASSERT_TRUE(Pump([this] { return shownBoxes.size() == 2; }));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_NE(Export("HTTPD").find("\"Number of Threads\"=\"8\""), std::string::npos);
}

// Sample content for the screenshots. Each count matches the sub-keys listed (three mappings, one
// user, one group with one member), so loading finds no count to repair.
const char* const kDemo =
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n\"Port Number\"=\"8080\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n"
    "\"Number of Directories\"=\"3\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/]\r\n"
    "\"Local Directory\"=\"/srv/kelvo/www/\"\r\n\"Authorized User\"=\"Anyone\"\r\n"
    "\"Allow Directory Listings\"=\"1\"\r\n\"Scripting\"=\"None\"\r\n\"Authorized Location\"=\"Anywhere\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/cgi-bin/]\r\n"
    "\"Local Directory\"=\"/srv/kelvo/cgi-bin/\"\r\n\"Authorized User\"=\"Anyone\"\r\n"
    "\"Allow Directory Listings\"=\"0\"\r\n\"Scripting\"=\"CGI\"\r\n\"Authorized Location\"=\"Anywhere\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/private/]\r\n"
    "\"Local Directory\"=\"/srv/kelvo/private/\"\r\n\"Authorized User\"=\"demo\"\r\n"
    "\"Allow Directory Listings\"=\"0\"\r\n\"Scripting\"=\"None\"\r\n\"Authorized Location\"=\"Class C Subnet\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users]\r\n\"Number of Users\"=\"1\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Users\\demo]\r\n\"Password\"=\"\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups]\r\n\"Number of Groups\"=\"1\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff]\r\n\"Number of Members\"=\"1\"\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Groups\\staff\\Members\\demo]\r\n";

TEST_F(DialogTest, SavesAScreenshotOfEachTab)
{
    Import(kDemo);
    Open();
    // The pictures go to the folder above the one with the test program, one file for each tab,
    // such as kelvoctl-general.png.
    QDir buildFolder(QCoreApplication::applicationDirPath());
    buildFolder.cdUp();
    const char* keys[] = {"general", "logs", "paths", "users", "mime"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(keys[i]);
        ClickTab(i);
        // Clicks near the top of the list so that the picture shows a mapping selected. The click
        // goes to the viewport, as that is the widget that receives a tree's mouse events.
        if (i == 2) Click(Find<QTreeWidget>("PathListView")->viewport(), QPoint(40, 30));
        QImage shot = dialog->grab().toImage();
        // The grabbed image is in device pixels: a window of 400 by 300 at a ratio of 2 gives 800
        // by 600.
        EXPECT_EQ(shot.size(), dialog->size() * dialog->devicePixelRatio());
        QString file = buildFolder.filePath(QString("kelvoctl-%1.png").arg(keys[i]));
        EXPECT_TRUE(shot.save(file)) << file.toStdString();
    }
}

}  // namespace
}  // namespace kelvo::qt::test
