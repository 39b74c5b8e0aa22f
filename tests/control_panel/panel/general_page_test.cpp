/*
 * Edits the general page of the control panel as a user would and checks what each edit leaves
 * behind. A box is checked when the focus leaves it, so the tests type a text, move the focus and
 * then look at the message boxes, the working copy, the Apply button and the active control. An
 * accepted text goes into the working copy and marks its area changed; a refused one shows a
 * message, leaves the copy alone and brings the focus back. Only the last test applies its changes
 * and reads them back from the registry.
 */
#include <gtest/gtest.h>

#include "tests/control_panel/panel/panel_fixture.h"

namespace kelvo::panel::test {
namespace {

class GeneralPageTest : public PanelTest {
protected:
    // A hive whose three directories exist.
    Form1& OpenWithDirectories()
    {
        // The directories have to be there before a path box is left, or its check would refuse
        // the path that came from the registry. Directory gives the same path as temp.File with
        // the closing separator.
        kelvo::test::MakeDirectory(temp.File("errors"));
        kelvo::test::MakeDirectory(temp.File("tmp"));
        kelvo::test::MakeDirectory(temp.File("logs"));
        // Import puts the REGEDIT4 header in front, so this text begins directly with a key.
        Import("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
               "\"Error Message Path\"=" + QuoteRegText(Directory("errors")) + "\r\n"
               "\"Temp Directory\"=" + QuoteRegText(Directory("tmp")) + "\r\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Logs]\r\n"
               "\"Log Path\"=" + QuoteRegText(Directory("logs")) + "\r\n");
        return Open();
    }

    // Takes the focus out of whichever box has it, which runs that box's check. After a refusal
    // the focus is back in the box.
    void Leave(Form1& form) { form.Window().UserFocus(form.TabStrip1); }

    std::vector<std::string> Shown() const
    {
        std::vector<std::string> texts;
        for (const auto& box : boxes.shown) texts.push_back(box.text);
        return texts;
    }
};

// Compared with the box's text word for word, so a change of wording in the panel has to be made
// here too.
const char* const kPortMessage = "Port Number set to an illegal value (1-9999 expected, 80 default)";
const char* const kThreadsMessage =
    "Number of threads must be set to a value between 1 and 100, 4 to 8 is recommended for light activity";

// For a refused row kept is left empty and not read: the tests then expect the value the form
// opened with.
struct NumberRow {
    const char* typed;
    bool accepted;
    const char* kept;
};

TEST_F(GeneralPageTest, PortIsCheckedByItsLeadingNumberAndKeptAsTyped)
{
    // The number at the start decides, and the text is stored as it stands: "80abc" counts as 80
    // and stays "80abc". "080801" is cut to five characters, "08080", which is 8080 and in range;
    // uncut it would be 80801 and too large. Texts without a leading number are refused like 0.
    const NumberRow rows[] = {
        {"8080", true, "8080"}, {"9999", true, "9999"}, {"1", true, "1"},
        {"80abc", true, "80abc"}, {"080801", true, "08080"}, {" 81", true, " 81"}, {"0", false, ""},
        {"10000", false, ""}, {"abc", false, ""}, {"", false, ""}, {"-5", false, ""},
    };
    for (const NumberRow& row : rows) {
        SCOPED_TRACE(row.typed);
        // The boxes outlive the row, so they are emptied here; otherwise a refused row's message
        // would fail the next row.
        boxes = form::ScriptedMessageBoxes();
        Form1& form = Open();
        form.PortNumberText.UserType(row.typed);
        // Nothing is checked while typing; this move is what triggers the check.
        form.Window().UserFocus(form.NumThreadsText);
        if (row.accepted) {
            EXPECT_TRUE(boxes.shown.empty());
            EXPECT_EQ(form.Copy().portNumber, row.kept);
            EXPECT_EQ(form.PortNumberText.Text(), row.kept);
            EXPECT_TRUE(form.Copy().generalChanged && form.Copy().changed);
            EXPECT_TRUE(form.ApplyButton.Enabled());
            EXPECT_EQ(form.Window().ActiveControl(), &form.NumThreadsText);
        } else {
            EXPECT_EQ(Shown(), std::vector<std::string>{kPortMessage});
            EXPECT_EQ(boxes.shown[0].title, "Kelvo! Server Control");
            // With no port imported the form opens with "80", and a refused text must not replace
            // it.
            EXPECT_EQ(form.Copy().portNumber, "80");
            EXPECT_FALSE(form.Copy().changed);
            EXPECT_FALSE(form.ApplyButton.Enabled());
            EXPECT_EQ(form.Window().ActiveControl(), &form.PortNumberText);
        }
    }
}

TEST_F(GeneralPageTest, ThreadCountIsOneToOneHundred)
{
    // Both ends of the range and the nearest value outside each.
    const NumberRow rows[] = {
        {"1", true, "1"}, {"100", true, "100"}, {"101", false, ""}, {"0", false, ""},
    };
    for (const NumberRow& row : rows) {
        SCOPED_TRACE(row.typed);
        boxes = form::ScriptedMessageBoxes();
        Form1& form = Open();
        form.NumThreadsText.UserType(row.typed);
        form.Window().UserFocus(form.PortNumberText);
        EXPECT_EQ(Shown(), row.accepted ? std::vector<std::string>{}
                                        : std::vector<std::string>{kThreadsMessage});
        EXPECT_EQ(form.Copy().numThreads, row.accepted ? row.kept : "4");
        EXPECT_EQ(form.Window().ActiveControl(),
                  row.accepted ? &form.PortNumberText : &form.NumThreadsText);
        // Every later leave repeats the check while the text is refused.
        form.Window().UserFocus(form.PortNumberText);
        // An accepted count let the focus move on, so the repeated move does nothing. A refused
        // one pulled the focus back, so moving away again shows a second message.
        EXPECT_EQ(boxes.shown.size(), row.accepted ? 0u : 2u);
    }
}

TEST_F(GeneralPageTest, TabbingThroughWithoutTypingMarksTheGeneralValuesChanged)
{
    // Existing directories are needed here: the error and temp path boxes are visited too, and
    // their checks must pass without a message.
    Form1& form = OpenWithDirectories();
    for (form::Control* box : {static_cast<form::Control*>(&form.PortNumberText), static_cast<form::Control*>(&form.NumThreadsText),
                               static_cast<form::Control*>(&form.ErrorMsgPathText),
                               static_cast<form::Control*>(&form.TempPathText)})
        form.Window().UserFocus(*box);
    Leave(form);
    EXPECT_TRUE(boxes.shown.empty());
    // Leaving a box stores its text even when it is the same as before, and that alone counts as a
    // change. The log path box is not visited, so the logs area stays unchanged.
    EXPECT_TRUE(form.Copy().generalChanged);
    EXPECT_FALSE(form.Copy().logsChanged);
    EXPECT_TRUE(form.ApplyButton.Enabled());
}

TEST_F(GeneralPageTest, DirectoryBoxesGainTheirSeparatorAndMustNameADirectory)
{
    kelvo::test::MakeDirectory(temp.File("web"));
    // A plain file shows that existing is not enough: the path must name a directory.
    kelvo::test::WriteWholeFile(temp.File("file"), "x");
    struct Row {
        std::string typed;
        bool accepted;
        std::string shown;
    };
    // The root, as the default local directory names it, keeps its separator.
    const std::string root = schema::kDefaultLocalDirectory;
    const std::string separator = kPathSeparatorText;
    // The separator is added before the verdict, so refused texts show it as well. An empty text
    // is refused although the box then shows a lone separator.
    const Row rows[] = {
        {temp.File("web"), true, Directory("web")},
        {Directory("web"), true, Directory("web")},
        {root, true, root},
        {temp.File("missing"), false, Directory("missing")},
        {temp.File("file"), false, Directory("file")},
        {"web", false, "web" + separator},
        {"", false, separator},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        boxes = form::ScriptedMessageBoxes();
        Form1& form = OpenWithDirectories();
        // Ties a text box to the working copy field it fills and to the flag its change sets. The
        // pointer to member lets one loop check either flag.
        struct Box {
            form::TextBox* box;
            const Text<schema::panel::kDirectory>* value;
            bool WorkingCopy::*area;
        };
        const Box boxesUnderTest[] = {
            {&form.ErrorMsgPathText, &form.Copy().errorMsgPath, &WorkingCopy::generalChanged},
            {&form.TempPathText, &form.Copy().tempPath, &WorkingCopy::generalChanged},
            {&form.LogPathText, &form.Copy().logPath, &WorkingCopy::logsChanged},
        };
        for (const Box& entry : boxesUnderTest) {
            SCOPED_TRACE(entry.box->Name());
            // A copy, because value points into the live working copy and would show the new text
            // after an accepted edit.
            std::string before(entry.value->view());
            boxes.shown.clear();
            entry.box->UserType(row.typed);
            Leave(form);
            EXPECT_EQ(entry.box->Text(), row.shown);
            if (row.accepted) {
                EXPECT_TRUE(boxes.shown.empty());
                EXPECT_EQ(*entry.value, row.shown);
                EXPECT_TRUE(form.Copy().*entry.area);
            } else {
                EXPECT_EQ(Shown(), std::vector<std::string>{"Directory does not exist"});
                EXPECT_EQ(*entry.value, before);
                EXPECT_EQ(form.Window().ActiveControl(), entry.box);
                // The focus cannot leave while the text is refused, so the old path is typed back
                // to free it before the next box is tried.
                entry.box->UserType(before);
                Leave(form);
            }
        }
    }
}

TEST_F(GeneralPageTest, CountLogSwitchGreysItsBoxesWithoutUnticking)
{
    Form1& form = Open();
    form.CntLogEnabledCheck.UserClick();
    EXPECT_FALSE(form.Copy().cntLogEnabled);
    for (form::CheckBox* box : {&form.CntLogCountFilesCheck, &form.CntLogCountConnectsCheck,
                                &form.CntLogCountKBytesCheck})
        EXPECT_FALSE(box->Enabled());
    // Greying must not clear the tick: switching the log on again has to bring back the earlier
    // choice.
    EXPECT_TRUE(form.CntLogCountFilesCheck.Value());
    EXPECT_TRUE(form.Copy().logsChanged);
    EXPECT_TRUE(form.ApplyButton.Enabled());
    form.CntLogEnabledCheck.UserClick();
    EXPECT_TRUE(form.CntLogCountKBytesCheck.Enabled());
    // Unticked from the start and untouched by the two switches, so the single click on it further
    // down ticks it and "1" is what must be stored.
    EXPECT_FALSE(form.CntLogCountConnectsCheck.Value());

    // The common log is left off from here on, so that Apply has to store the tick of a greyed
    // box: "Convert IP" is still "1" beside "Enabled" at "0".
    form.ComLogEnabledCheck.UserClick();
    EXPECT_FALSE(form.ComLogConvertIPCheck.Enabled());
    EXPECT_TRUE(form.ComLogConvertIPCheck.Value());
    form.CntLogCountConnectsCheck.UserClick();
    form.RefLogEnabledCheck.UserClick();
    form.ApplyButton.UserClick();
    // Compares the whole key, so a missing or additional value would fail. The next two checks
    // only look for one value within their keys.
    EXPECT_EQ(Export("Logs\\HTTPD Common"),
              Comparable(std::string("REGEDIT4\r\n\r\n[") + kRoot +
                  "\\Logs\\HTTPD Common]\r\n\"Enabled\"=\"0\"\r\n\"Convert IP\"=\"1\"\r\n\r\n"));
    EXPECT_NE(Export("Logs\\HTTPD Count").find("\"Count Connects\"=\"1\""), std::string::npos);
    EXPECT_NE(Export("Logs\\HTTPD Reference").find("\"Enabled\"=\"0\""), std::string::npos);
}

}  // namespace
}  // namespace kelvo::panel::test
