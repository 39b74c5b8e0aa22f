// The General and Logs pages: port, threads, the three directories and the
// log switches.
#include <string>

#include "control_panel/panel/directory_check.h"
#include "control_panel/panel/form1.h"

namespace kelvo::panel {

namespace capacity = schema::panel;

namespace {

constexpr long long kHighestPort = 9999;
constexpr const char* kPortMessage = "Port Number set to an illegal value (1-9999 expected, 80 default)";
constexpr long long kMostThreads = 100;
constexpr const char* kThreadsMessage =
    "Number of threads must be set to a value between 1 and 100, 4 to 8 is recommended for light activity";
constexpr const char* kNoDirectoryMessage = "Directory does not exist";

}  // namespace

void Form1::WireGeneralPage()
{
    PortNumberText.LostFocus = [this] { PortNumberLostFocus(); };
    NumThreadsText.LostFocus = [this] { NumThreadsLostFocus(); };
    ErrorMsgPathText.LostFocus = [this] {
        DirectoryLostFocus(ErrorMsgPathText, copy_.errorMsgPath, &WorkingCopy::generalChanged);
    };
    TempPathText.LostFocus = [this] {
        DirectoryLostFocus(TempPathText, copy_.tempPath, &WorkingCopy::generalChanged);
    };
    LogPathText.LostFocus = [this] {
        DirectoryLostFocus(LogPathText, copy_.logPath, &WorkingCopy::logsChanged);
    };
    const std::array<form::CheckBox*, schema::kLogFlagCount> checks = LogFlagChecks();
    std::size_t at = 0;
    for (const schema::LogFlags& log : schema::kLogFlags) {
        const std::size_t first = at;
        const std::size_t end = first + log.flagCount;
        for (; at < end; ++at) {
            checks[at]->Click = [this, checks, at, first, end] {
                LogCheckClick(*checks[at], copy_.*kLogFlagFields[at].flag);
                // A log's Enabled switches its other flags.
                if (at != first) return;
                for (std::size_t other = first + 1; other < end; ++other)
                    checks[other]->SetEnabled(checks[first]->Value());
            };
        }
    }
}

std::array<form::CheckBox*, schema::kLogFlagCount> Form1::LogFlagChecks()
{
    return {&ComLogEnabledCheck,    &ComLogConvertIPCheck,     &CntLogEnabledCheck, &CntLogCountFilesCheck,
            &CntLogCountConnectsCheck, &CntLogCountKBytesCheck, &RefLogEnabledCheck};
}

template <std::size_t N>
void Form1::NumberLostFocus(form::TextBox& box, FixedText<N>& value, long long highest, const char* message)
{
    long long number = LeadingNumber(box.Text());
    if (number <= 0 || number > highest) {
        window_.ShowMessage(message);
        FocusBack(box);
        return;
    }
    // Kept as typed, as far as the stored value holds; the box shows what is kept.
    value.Assign(box.Text());
    box.SetText(value);
    MarkChanged(&WorkingCopy::generalChanged);
}

void Form1::PortNumberLostFocus()
{
    NumberLostFocus(PortNumberText, copy_.portNumber, kHighestPort, kPortMessage);
}

void Form1::NumThreadsLostFocus()
{
    NumberLostFocus(NumThreadsText, copy_.numThreads, kMostThreads, kThreadsMessage);
}

// value must be a field of the area whose flag is passed, or the edit would mark the wrong area as
// changed.
void Form1::DirectoryLostFocus(form::TextBox& box, Text<capacity::kDirectory>& value,
                               bool WorkingCopy::*area)
{
    std::string text = box.Text();
    int exists = NormaliseAndCheckDirectory(text, capacity::kDirectory);
    // Put back before the result is looked at, so the box shows the text as the check left it even
    // when the directory is refused.
    box.SetText(text);
    if (exists != 0) {
        window_.ShowMessage(kNoDirectoryMessage);
        FocusBack(box);
        return;
    }
    value.Assign(text);
    MarkChanged(area);
}

void Form1::LogCheckClick(form::CheckBox& box, bool& flag)
{
    // Taken from the box rather than toggled, so flag and box cannot drift apart.
    flag = box.Value();
    MarkChanged(&WorkingCopy::logsChanged);
}

}  // namespace kelvo::panel
