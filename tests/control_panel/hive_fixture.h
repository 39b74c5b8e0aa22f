#pragma once
// A hive of its own in a temporary folder, with the means to fill it from
// .reg text and read a key back as REGEDIT4 text.
#include <gtest/gtest.h>

#include <string>

#include "common/registry_schema.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace kelvo::test {

class HiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hive = temp.File("hklm.reg");
        SetRegistryHivePath(hive.c_str());
    }

    // Writes a .reg file and imports it into the hive.
    void Import(const std::string& regText)
    {
        std::string file = temp.File("import.reg");
        WriteWholeFile(file, "REGEDIT4\r\n\r\n" + regText);
        ASSERT_EQ(ImportRegistryFile(file.c_str()), 0) << LastRegistryError();
    }

    // The REGEDIT4 text of a key below the root ("" for the root itself).
    static std::string Export(const std::string& below)
    {
        std::string path = schema::kRootKey;
        if (!below.empty()) path += "\\" + below;
        std::string text;
        if (ExportRegistry(path.c_str(), &text) != 0) return "<" + std::string(LastRegistryError()) + ">";
        return text;
    }

    std::string HiveBytes() const { return ReadWholeFile(hive); }

    TempDir temp;
    std::string hive;
};

}  // namespace kelvo::test
