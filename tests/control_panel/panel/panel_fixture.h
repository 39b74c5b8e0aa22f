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
#include "tests/support/test_support.h"

namespace kelvo::panel::testing {

inline std::vector<std::string>& TraceLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void CollectTrace(const char* line) { TraceLines().push_back(line); }

inline constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server";

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hive = temp.File("hklm.reg");
        SetRegistryHivePath(hive.c_str());
        TraceLines().clear();
        SetTraceSink(&CollectTrace);
    }
    void TearDown() override { SetTraceSink(nullptr); }

    // Writes a .reg file and imports it into the hive.
    void Import(const std::string& regText)
    {
        std::string file = temp.File("import.reg");
        kelvo::testing::WriteWholeFile(file, "REGEDIT4\r\n\r\n" + regText);
        ASSERT_EQ(ImportRegistryFile(file.c_str()), 0) << LastRegistryError();
    }

    // The REGEDIT4 text of a key below the root ("" for the root itself).
    static std::string Export(const std::string& below)
    {
        std::string path = "Software\\Dravent\\Kelvo Server";
        if (!below.empty()) path += "\\" + below;
        std::string text;
        if (ExportRegistry(path.c_str(), &text) != 0) return "<" + std::string(LastRegistryError()) + ">";
        return text;
    }

    std::string HiveBytes() const { return kelvo::testing::ReadWholeFile(hive); }

    Form1& Open()
    {
        panel = std::make_unique<Form1>(&boxes);
        EXPECT_EQ(panel->Load(), 0);
        return *panel;
    }

    kelvo::testing::TempDir temp;
    std::string hive;
    form::ScriptedMessageBoxes boxes;
    std::unique_ptr<Form1> panel;
};

}  // namespace kelvo::panel::testing
