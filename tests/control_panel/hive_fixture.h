#pragma once
// A registry of its own (a hive file in a temporary folder on POSIX, a
// private tree on Windows), with the means to fill it from .reg text and
// read a key back as REGEDIT4 text.
#include <gtest/gtest.h>

#include <string>

#include "common/registry_schema.h"
#include "store/registry.h"
#include "tests/support/private_registry.h"
#include "tests/support/test_support.h"

namespace kelvo::test {

class HiveTest : public ::testing::Test {
protected:
    // Writes a .reg file and imports it into the registry.
    void Import(const std::string& regText)
    {
        std::string file = temp.File("import.reg");
        WriteWholeFile(file, "REGEDIT4\r\n\r\n" + regText);
        ASSERT_EQ(ImportRegistryFile(file.c_str()), 0) << LastRegistryError();
    }

    // The REGEDIT4 text of a key below the root ("" for the root itself), as
    // Comparable gives it.
    static std::string Export(const std::string& below)
    {
        std::string path = schema::kRootKey;
        if (!below.empty()) path += "\\" + below;
        std::string text;
        if (ExportRegistry(path.c_str(), &text) != 0) return "<" + std::string(LastRegistryError()) + ">";
        return Comparable(text);
    }

    // A text for comparing with Export and HiveBytes: the same on POSIX; on
    // Windows each key's values sorted, as the registry orders them itself.
    static std::string Comparable(const std::string& regText) { return PrivateRegistry::Comparable(regText); }

    std::string HiveBytes() const { return Comparable(registry.Contents()); }

    TempDir temp;
    PrivateRegistry registry{temp};
};

}  // namespace kelvo::test
