#pragma once
// A control panel on a hive of its own in a temporary folder, with scripted
// message boxes and the debug trace collected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_panel/form/form.h"
#include "control_panel/panel/form1.h"
#include "control_panel/panel/trace.h"
#include "platform/registry.h"
#include "tests/control_panel/hive_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo::panel::test {

inline std::vector<std::string>& TraceLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void CollectTrace(const char* line) { TraceLines().push_back(line); }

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
