// The REGEDIT4 parser over any bytes, as a hive and as an import: a parse
// either fails with "<file>:<line>: <reason>" or gives changes whose tree,
// written out and read back, writes out the same text again. The store's own
// reading of a hive file must agree with the parser.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "store/hive_format.h"
#include "store/registry.h"

namespace {

using kelvo::fuzz::ProcessTempDir;
using kelvo::fuzz::WriteWholeFile;

constexpr const char* kFileName = "input.reg";

void CheckError(const std::string& error)
{
    FUZZ_CHECK(error.starts_with(std::string(kFileName) + ":"));
    std::size_t at = std::string_view(kFileName).size() + 1;
    std::size_t digits = at;
    while (digits < error.size() && error[digits] >= '0' && error[digits] <= '9') ++digits;
    FUZZ_CHECK(digits > at);
    FUZZ_CHECK(error.compare(digits, 2, ": ") == 0 && error.size() > digits + 2);
}

// Writes the tree, reads the text back as a hive, and writes it again.
std::string CheckRoundTrip(const kelvo::HiveKey& root)
{
    std::string text = kelvo::FormatRegFile(root, "");
    std::vector<kelvo::RegChange> changes;
    std::string error;
    if (kelvo::ParseRegFile(text, kelvo::kRegFileHive, kFileName, &changes, &error) != 0) {
        std::fprintf(stderr, "written hive does not parse: %s\n--- text ---\n%s\n", error.c_str(), text.c_str());
        FUZZ_CHECK(!"written hive parses");
    }
    kelvo::HiveKey again;
    kelvo::ApplyRegChanges(again, changes);
    std::string rewritten = kelvo::FormatRegFile(again, "");
    if (rewritten != text) {
        std::fprintf(stderr, "--- written ---\n%s\n--- read back and written ---\n%s\n", text.c_str(),
                     rewritten.c_str());
        FUZZ_CHECK(rewritten == text);
    }
    return text;
}

// A tree for imports to change: keys and values for deletions to hit.
void FillBase(kelvo::HiveKey& root)
{
    kelvo::HiveKey& server = kelvo::CreateKeyByPath(root, {"Software", "Dravent", "Kelvo Server", "HTTPD"});
    kelvo::StoreValue(server, "Port Number", 1, std::string_view("80\0", 3));
    kelvo::StoreValue(server, "", 4, std::string_view("\x1f\0\0\0", 4));
    kelvo::CreateKeyByPath(root, {"Software", "Dravent", "Kelvo Server", "Users", "alice"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::vector<kelvo::RegChange> changes;
    std::string error;
    int hiveResult = kelvo::ParseRegFile(bytes, kelvo::kRegFileHive, kFileName, &changes, &error);
    std::string hiveText;
    if (hiveResult != 0) {
        CheckError(error);
    } else {
        kelvo::HiveKey root;
        kelvo::ApplyRegChanges(root, changes);
        hiveText = CheckRoundTrip(root);
    }

    changes.clear();
    error.clear();
    if (kelvo::ParseRegFile(bytes, kelvo::kRegFileImport, kFileName, &changes, &error) != 0) {
        CheckError(error);
    } else {
        kelvo::HiveKey root;
        FillBase(root);
        kelvo::ApplyRegChanges(root, changes);
        CheckRoundTrip(root);
    }

    // The store reads the same bytes from a file as the parser does.
    std::string path = ProcessTempDir() + "/hklm.reg";
    FUZZ_CHECK(WriteWholeFile(path, bytes));
    kelvo::SetRegistryHivePath(path.c_str());
    std::string exported;
    int exportResult = kelvo::ExportRegistry("", &exported);
    FUZZ_CHECK((exportResult == 0) == (hiveResult == 0));
    if (exportResult == 0) FUZZ_CHECK(exported == hiveText);
    return 0;
}
