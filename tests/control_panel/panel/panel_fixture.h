#pragma once
// A control panel on a registry of its own, with scripted message boxes and
// the debug trace collected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_panel/form/form.h"
#include "control_panel/panel/form1.h"
#include "control_panel/panel/trace.h"
#include "platform/files.h"
#include "store/registry.h"
#include "tests/control_panel/hive_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo::panel::test {

inline std::vector<std::string>& TraceLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void CollectTrace(const char* line) { TraceLines().push_back(line); }

using kelvo::test::QuoteRegText;

inline constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server";

class PanelTest : public kelvo::test::HiveTest {
protected:
    void SetUp() override
    {
        HiveTest::SetUp();
        TraceLines().clear();
        SetTraceSink(&CollectTrace);
    }
    void TearDown() override { SetTraceSink(nullptr); }

    // A folder of the temporary one as a directory box shows it, with the
    // system's separator at its end.
    std::string Directory(const std::string& name) const { return temp.File(name) + kPathSeparatorText; }

    Form1& Open()
    {
        panel = std::make_unique<Form1>(&boxes);
        EXPECT_EQ(panel->Load(), 0);
        return *panel;
    }

    form::ScriptedMessageBoxes boxes;
    std::unique_ptr<Form1> panel;
};

}  // namespace kelvo::panel::test
