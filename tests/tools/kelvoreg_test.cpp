/*
 * Runs the built kelvoreg program as a child process and checks its exit status, what it prints on
 * both streams and the hive file it leaves behind. Each run is told its hive through the
 * KELVO_REGISTRY variable, so the runs of one test share state through that file, and each test
 * starts in a temporary folder of its own. The expected statuses follow one scheme: 0 for success,
 * 1 for a request that was refused or failed, 2 for a command line that is wrong in itself. One
 * test also opens the control panel's form inside this process, to compare its first configuration
 * with the program's.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/version.h"
#include "control_panel/panel/form1.h"
#include "platform/password.h"
#include "store/registry.h"
#include "tests/support/test_support.h"
#include "tests/support/os_calls.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// What one finished run left: the status RunProgram returned, and both streams as whole texts.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class KelvoregTest : public ::testing::Test {
protected:
    // Runs the real kelvoreg on the test's hive.
    Outcome Run(const std::vector<std::string>& args, const std::string& input = "")
    {
        return RunOn(hive, args, input);
    }
    // The three stream files have fixed names in dir, so each run reuses those of the run before.
    // The Outcome holds copies of their text, which is why a test can still check an earlier
    // outcome after later runs.
    Outcome RunOn(const std::string& hivePath, const std::vector<std::string>& args, const std::string& input = "")
    {
        // Without KELVO_BIN the program is looked for relative to the working directory, so the
        // tests must then start where build/bin can be found.
        const char* bin = std::getenv("KELVO_BIN");
        std::string program = std::string(bin != nullptr ? bin : "build/bin") + "/kelvoreg";
        WriteWholeFile(dir.File("stdin"), input);
        int status = test::RunProgram(program, args, {dir.File("stdin"), dir.File("stdout"), dir.File("stderr")},
                                         {{"KELVO_REGISTRY", hivePath}});
        return Outcome{status, ReadWholeFile(dir.File("stdout")), ReadWholeFile(dir.File("stderr"))};
    }

    TempDir dir;
    // Must stay below dir, whose File it calls: members are initialised in the order they are
    // declared. The folder etc does not exist at first; a test that writes the hive itself makes
    // it, elsewhere the program has to.
    std::string hive = dir.File("etc/hklm.reg");
};

TEST_F(KelvoregTest, ImportThenExportGivesBackTheKeysAndValues)
{
    const std::string file = dir.File("kelvo.reg");
    WriteWholeFile(file,
                   "REGEDIT4\n"
                   "\n"
                   "; written by hand, LF line ends, children before parents\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\HTML]\n"
                   "\"MIME Description\"=\"text/html\"\n"
                   "\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\n"
                   "\"Port Number\"=\"8080\"\n"
                   "\"Error Message Path\"=\"C:\\\\KELVO\\\\ERROR\\\\\"\n"
                   "\"Count\"=dword:1f\n"
                   "\"Multi\"=hex(7):61,00,\\\n"
                   "  62,00,00\n"
                   "\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\n"
                   "\"Number of Types\"=\"1\"\n");
    Outcome imported = Run({"import", file});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "");

    // The normal form of the same data. Parents the import never named appear as keys without
    // values, HTTPD comes before MIME although MIME\HTML was imported first, and values stay in
    // the order they were set. The dword 1f is padded to 0000001f, the continued hex line is
    // joined, the hand-written comment is gone and every line ends in CR LF.
    const std::string expected =
        "REGEDIT4\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]\r\n"
        "\"Port Number\"=\"8080\"\r\n"
        "\"Error Message Path\"=\"C:\\\\KELVO\\\\ERROR\\\\\"\r\n"
        "\"Count\"=dword:0000001f\r\n"
        "\"Multi\"=hex(7):61,00,62,00,00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]\r\n"
        "\"Number of Types\"=\"1\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME\\HTML]\r\n"
        "\"MIME Description\"=\"text/html\"\r\n\r\n";
    Outcome exported = Run({"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, expected);
    EXPECT_EQ(ReadWholeFile(hive), expected);

    // The path is given with the short root name and in lower case, yet the export prints the full
    // root and the stored spelling.
    Outcome mime = Run({"export", "hklm\\software\\dravent\\kelvo server\\mime"});
    // The closing bracket makes the search stop at MIME itself and not at a key below it. MIME and
    // its sub-key come last, so the tail of the full text is the whole expected export; the
    // parents above MIME are not in it.
    const std::size_t mimeStart = expected.find("[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\MIME]");
    EXPECT_EQ(mime.out, "REGEDIT4\r\n\r\n" + expected.substr(mimeStart));
}

TEST_F(KelvoregTest, SetQueryAndDelete)
{
    const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD";
    ASSERT_EQ(Run({"set", key, "Port Number", "80"}).status, 0);
    // The key Sub does not exist yet, so set has to make it. The value holds a backslash and
    // quotes, which a query for that one value must print without .reg escapes.
    ASSERT_EQ(Run({"set", "HKLM\\Software\\Dravent\\Kelvo Server\\HTTPD\\Sub", "Path", "C:\\a \"b\""}).status, 0);

    Outcome value = Run({"query", key, "port number"});
    EXPECT_EQ(value.status, 0);
    EXPECT_EQ(value.out, "80\n");
    Outcome listing = Run({"query", key});
    EXPECT_EQ(listing.status, 0);
    // A listing gives values in their quoted .reg form, then sub-keys by name alone with a
    // backslash after each.
    EXPECT_EQ(listing.out, "\"Port Number\"=\"80\"\nSub\\\n");
    EXPECT_EQ(Run({"query", key + "\\Sub", "Path"}).out, "C:\\a \"b\"\n");

    // Deletes two levels above the key queried next, so this passes only if everything below the
    // named key goes too.
    ASSERT_EQ(Run({"delete", "HKLM\\Software\\Dravent"}).status, 0);
    Outcome gone = Run({"query", key});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "kelvoreg: " + key + ": key not found\n");
}

TEST_F(KelvoregTest, TypedValuesPrintInTheirRegistryForm)
{
    test::MakeDirectory(dir.File("etc"));
    WriteWholeFile(hive,
                   "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"d\"=dword:0000001f\r\n\"m\"=hex(7):61,00,00\r\n\r\n");
    EXPECT_EQ(Run({"query", "HKLM\\K", "d"}).out, "dword:0000001f\n");
    EXPECT_EQ(Run({"query", "HKLM\\K", "m"}).out, "hex(7):61,00,00\n");
    EXPECT_EQ(Run({"export"}).out, ReadWholeFile(hive));
}

TEST_F(KelvoregTest, ErrorsExitNonZeroWithOneLine)
{
    const std::string broken = dir.File("broken.reg");
    // The bad dword is on the fourth line, counting the blank one, hence the ":4:" expected for
    // the malformed import.
    WriteWholeFile(broken, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=dword:xyz\r\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;  // the first line of standard error
    };
    // A path without a root is a usage error, 2, while a well-formed path to nothing is 1. The
    // "missing value" row asks the root itself and expects the complaint about the value, so the
    // root counts as present even with nothing stored. The mapping rows show the folder name with
    // a slash added: www is reported as www/.
    const Row rows[] = {
        {"no command", {}, 2, "usage: kelvoreg query KEY [VALUE]"},
        {"unknown command", {"list"}, 2, "usage: kelvoreg query KEY [VALUE]"},
        {"too many operands", {"delete", "HKLM\\A", "B"}, 2, "usage: kelvoreg query KEY [VALUE]"},
        {"not a full path", {"query", "Software\\A"},
         2, "kelvoreg: not a full key path (HKEY_LOCAL_MACHINE\\... or HKLM\\...): Software\\A"},
        {"missing key", {"query", "HKLM\\Nope"}, 1, "kelvoreg: HKLM\\Nope: key not found"},
        {"missing value", {"query", "HKLM", "Nope"}, 1, "kelvoreg: HKLM: \"Nope\": value not found"},
        {"delete missing", {"delete", "HKLM\\Nope"}, 1, "kelvoreg: HKLM\\Nope: key not found"},
        {"delete the root", {"delete", "HKLM"}, 1, "kelvoreg: HKEY_LOCAL_MACHINE itself cannot be deleted"},
        {"malformed import", {"import", broken}, 1, "kelvoreg: " + broken + ":4: malformed dword value"},
        {"missing import", {"import", dir.File("none.reg")},
         1, "kelvoreg: cannot read " + dir.File("none.reg") + ": No such file or directory"},
        {"init with one word of a mapping", {"init", "--map", "/"}, 2, "usage: kelvoreg query KEY [VALUE]"},
        {"init with another option", {"init", "--mop", "/", "/"}, 2, "usage: kelvoreg query KEY [VALUE]"},
        {"init mapping a missing folder", {"init", "--map", "/", dir.File("none")},
         1, "kelvoreg: Directory does not exist: " + dir.File("none") + "/"},
        {"init mapping a relative folder", {"init", "--map", "/", "www"},
         1, "kelvoreg: Directory does not exist: www/"},
        {"init mapping a name with a backslash", {"init", "--map", "/a\\b", dir.path()},
         1, "kelvoreg: A remote path cannot contain \"\\\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome = Run(row.args);
        EXPECT_EQ(outcome.status, row.status);
        // Only the first line is compared, since the usage text may run on. With no line end at
        // all, find gives npos and substr takes the whole text.
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), row.err);
        EXPECT_EQ(outcome.out, "");
    }
    // An empty line is an empty password, which is refused.
    EXPECT_EQ(Run({"hash-password"}, "\n").status, 1);
}

TEST_F(KelvoregTest, VersionIsTheProjects)
{
    Outcome version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("kelvoreg ") + kVersion + "\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(KelvoregTest, InitWritesExactlyWhatTheControlPanelWritesOnAnEmptyRegistry)
{
    // The panel itself, opened on an empty hive of its own.
    const std::string panelHive = dir.File("panel/hklm.reg");
    SetRegistryHivePath(panelHive.c_str());
    {
        // The inner block destroys the form before the store is pointed away from the panel's hive
        // and the file is read.
        panel::Form1 form(nullptr);
        ASSERT_EQ(form.Load(), 0);
    }
    SetRegistryHivePath(nullptr);
    const std::string written = ReadWholeFile(panelHive);
    // Makes sure the panel really wrote its defaults; otherwise two equally empty hives could pass
    // the comparison below.
    ASSERT_NE(written.find("\"Number of Types\"=\"12\""), std::string::npos);

    Outcome init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, "");
    EXPECT_EQ(ReadWholeFile(hive), written);

    // Never over a configuration that is there.
    Outcome again = Run({"init", "--map", "/", dir.path()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "kelvoreg: a configuration exists already in " + hive +
                             "; only a registry without one gets the first\n");
    EXPECT_EQ(ReadWholeFile(hive), written);
}

TEST_F(KelvoregTest, InitWithAMapWritesThePanelsDefaultsAndOnePublicMapping)
{
    // The name has blanks around it and no slashes; the key expected below is /www/, so init trims
    // it and adds both slashes.
    Outcome init = Run({"init", "--map", " www ", dir.path()});
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string mappings = "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]\r\n";
    const std::string expected = mappings +
        "\"Number of Directories\"=\"1\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings\\/www/]\r\n"
        "\"Local Directory\"=" + test::QuoteRegText(dir.path() + "/") + "\r\n"
        "\"Authorized User\"=\"Anyone\"\r\n"
        "\"Allow Directory Listings\"=\"0\"\r\n"
        "\"Scripting\"=\"None\"\r\n"
        "\"Authorized Location\"=\"Anywhere\"\r\n\r\n";
    const std::string text = ReadWholeFile(hive);
    // If the section is missing, find gives npos and substr throws std::out_of_range, which fails
    // the test as well.
    EXPECT_EQ(text.substr(text.find(mappings), expected.size()), expected);
    // The rest is the panel's defaults, as init alone writes them.
    const std::string alone = dir.File("alone/hklm.reg");
    // Needs a hive of its own, because init refuses one that already holds a configuration.
    ASSERT_EQ(RunOn(alone, {"init"}).status, 0);
    std::string defaults = ReadWholeFile(alone);
    const std::string none = mappings + "\"Number of Directories\"=\"0\"\r\n\r\n";
    ASSERT_NE(defaults.find(none), std::string::npos);
    // Swaps the section with no directories for the one with the mapping. Comparing the whole
    // files then shows that --map changes nothing else.
    defaults.replace(defaults.find(none), none.size(), expected);
    EXPECT_EQ(text, defaults);
}

TEST_F(KelvoregTest, MalformedHiveIsReportedAndNeverWritten)
{
    test::MakeDirectory(dir.File("etc"));
    const std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"a\"=\"b\r\n";
    WriteWholeFile(hive, text);
    // Even setting the very value that is malformed must fail, not repair it, as the hive has to
    // be read before it can be changed.
    Outcome set = Run({"set", "HKLM\\A", "a", "c"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, "kelvoreg: HKLM\\A: " + hive + ":4: malformed text value\n");
    EXPECT_EQ(Run({"export"}).status, 1);
    // Nor is a first configuration written over it.
    Outcome init = Run({"init", "--map", "/", dir.path()});
    EXPECT_EQ(init.status, 1);
    EXPECT_EQ(init.err, "kelvoreg: " + hive + ":4: malformed text value\n");
    EXPECT_EQ(ReadWholeFile(hive), text);
}

TEST_F(KelvoregTest, HashPasswordPrintsAVerifiableHash)
{
    Outcome outcome = Run({"hash-password"}, "Open Sesame\n");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Guards the two steps below: back() needs a character, and size() - 1 would wrap round on an
    // empty text.
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.back(), '\n');
    std::string hash = outcome.out.substr(0, outcome.out.size() - 1);
    EXPECT_TRUE(IsPasswordHash(hash)) << hash;
    // The hash was made from "Open Sesame", so a match here shows that case is ignored. The
    // mismatch on the next line therefore comes from the line end alone, which is not part of the
    // password.
    EXPECT_TRUE(VerifyPasswordHash(hash, "open sesame"));
    EXPECT_FALSE(VerifyPasswordHash(hash, "Open Sesame\n"));
}

TEST_F(KelvoregTest, HashPasswordRefusesAPasswordLongerThanALoginHolds)
{
    // The limit counts the password without its line end: 127 characters pass with LF or CR LF
    // after them, though that makes 128 or 129 bytes of input, and 128 characters are refused.
    const std::string longest(127, 'p');
    struct Row {
        const char* name;
        std::string input;
        int status;
    } rows[] = {
        {"127 characters", longest + "\n", 0},
        {"127 characters and CR LF", longest + "\r\n", 0},
        {"128 characters", longest + "p\n", 1},
        {"much longer", std::string(100000, 'p'), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome = Run({"hash-password"}, row.input);
        EXPECT_EQ(outcome.status, row.status);
        if (row.status == 0) {
            // Checking against the bare 127 characters shows that neither CR nor LF went into the
            // hash.
            EXPECT_TRUE(VerifyPasswordHash(outcome.out.substr(0, outcome.out.size() - 1), longest));
        } else {
            EXPECT_EQ(outcome.err, "kelvoreg: password too long: at most 127 characters\n");
            EXPECT_EQ(outcome.out, "");
        }
    }
}

}  // namespace
}  // namespace kelvo
