// kelvo's options, and --check on configurations the start-up would meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/version.h"
#include "tests/e2e/server_harness.h"
#include "tests/e2e/startup_fixture.h"
#include "tests/support/os_calls.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

// Runs the kelvo binary with its standard streams tied to files and compares its exit status and
// output with the expected text. Every run goes through RunOn, which rewrites the hive file first,
// so a table row never sees the configuration of the row before it. The fixture's hive is the good
// starting point, and most failing cases are copies of it with one or two values changed.
struct Outcome {
    // 0 for an option that did its work or a good configuration, 1 when --check finds problems, 2
    // for refused arguments.
    int status;
    std::string out;
    std::string err;
};

class CommandLineTest : public StartupTest {
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        // --check reports an Error Message Path that doesn't exist, so without this folder the
        // good configuration would fail too.
        MakeDirectory(dir.File("error"));
        hive->Set("HTTPD", "Error Message Path", dir.File("error/"));
    }

    // Runs the real kelvo on the fixture's hive, or on the given text.
    Outcome Run(const std::vector<std::string>& args) { return RunOn(hive->Text(), args); }
    Outcome RunOn(const std::string& hiveText, const std::vector<std::string>& args)
    {
        // The path stays the same from run to run, so the expected messages can be built from
        // hivePath whichever hive is under test.
        WriteWholeFile(hivePath, hiveText);
        // An empty file as standard input gives end of file at once, so a run can't wait for
        // input.
        WriteWholeFile(dir.File("stdin"), "");
        int status = RunProgram(BinaryPath("kelvo"), args, {dir.File("stdin"), dir.File("stdout"), dir.File("stderr")},
                                {{"KELVO_REGISTRY", hivePath}});
        return {status, ReadWholeFile(dir.File("stdout")), ReadWholeFile(dir.File("stderr"))};
    }

    // Initialised from dir, which has to be constructed before this member is.
    const std::string hivePath = dir.File("hklm.reg");
};

const char kUsage[] = "usage: kelvo [--check | --help | --version]\n";

TEST_F(CommandLineTest, OptionsPrintAndEndAndAnythingElseIsRefusedWithTheUsage)
{
    // Every row has at least one argument, which the trace below relies on; the row {""} passes
    // one empty argument, not none.
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;  // its beginning
        std::string err;
    } rows[] = {
        {{"--version"}, 0, std::string("kelvo ") + kVersion + "\n", ""},
        {{"-V"}, 0, std::string("kelvo ") + kVersion + "\n", ""},
        {{"--help"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"--serve"}, 2, "", std::string(kUsage) + "kelvo --help tells more.\n"},
        {{"--check", "--check"}, 2, "", std::string(kUsage) + "kelvo --help tells more.\n"},
        {{""}, 2, "", std::string(kUsage) + "kelvo --help tells more.\n"},
    };
    // On a port no socket takes: a server that started anyway ends at once.
    const std::string unbound = HiveBuilder(*hive).Set("HTTPD", "Port Number", "0").Text();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
        Outcome outcome = RunOn(unbound, row.args);
        EXPECT_EQ(outcome.status, row.status);
        // Compares only as many characters as the row gives, since --help prints more after the
        // usage line.
        EXPECT_EQ(outcome.out.substr(0, row.out.size()), row.out);
        // An empty prefix matches any output, so rows that expect silence need this check of their
        // own.
        if (row.out.empty()) {
            EXPECT_EQ(outcome.out, "");
        }
        EXPECT_EQ(outcome.err, row.err);
        // Nothing started: no diagnostic file, no shutdown mark.
        EXPECT_FALSE(FileExists(dir.File("ERROR.TXT")));
    }
    // The path comes after the usage line, beyond what the prefix comparison above covers.
    EXPECT_NE(RunOn(unbound, {"--help"}).out.find("The configuration is read from " + hivePath), std::string::npos);
}

// Both spellings of the option must give the same result. The whole line is compared, so the
// thread and mapping counts have to match the fixture's hive.
TEST_F(CommandLineTest, CheckOfAConfigurationThatServesSaysSoOnStandardOutput)
{
    for (const char* option : {"--check", "-t"}) {
        SCOPED_TRACE(option);
        Outcome outcome = Run({option});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "kelvo: " + hivePath + ": the configuration is good: port " + std::to_string(port) +
                                   ", 4 threads, 1 mapping\n");
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(FileExists(dir.File("ERROR.TXT")));
    }
}

// The closing line counts problems, not lines: a missing port prints a critical error and its
// detail but is 1 problem, and a missing hive prints eight such lines for 4 problems. The "no
// mapping" row builds a fresh hive, because a copy of the fixture's would bring its mapping along,
// and so it has to set the log, error and temp folders again.
TEST_F(CommandLineTest, CheckPrintsEveryProblemWithWhereItIsAndFailsOnAny)
{
    const std::string httpd = hivePath + ": [HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\HTTPD]";
    const std::string mappings =
        hivePath + ": [HKEY_LOCAL_MACHINE\\Software\\Dravent\\Kelvo Server\\Directory Mappings]";
    // Expected after each of the four keys that can't be opened, so this line appears four times
    // for one missing hive.
    const std::string noConfiguration = "Error: no configuration at " + hivePath + "\n";
    // The 3 is the line in the row's text: REGEDIT4, a blank line, then the key without its
    // closing bracket.
    const std::string parseError = "Error: " + hivePath + ":3: malformed key line\n";
    struct Row {
        const char* name;
        // RunOn writes the file even when this is empty, so "missing hive" is really a hive file
        // with no text in it.
        std::string hive;
        // The whole of standard error, in the order printed. Empty marks a good configuration, as
        // in the row where the log folder is missing but no log is on.
        std::string err;
    } rows[] = {
        {"missing log folder",
         HiveBuilder(*hive).Set("Logs", "Log Path", dir.File("nologs/")).Set("Logs\\HTTPD Common", "Enabled", "1").Text(),
         "Error: Log Path " + dir.File("nologs/") + " does not exist\nkelvo: " + hivePath + ": 1 problem\n"},
        {"missing temp and error folders",
         HiveBuilder(*hive).Set("HTTPD", "Temp Directory", "/nonexistent/temp/")
             .Set("HTTPD", "Error Message Path", "/nonexistent/error").Text(),
         "Error: Error Message Path /nonexistent/error/ does not exist\n"
         "Error: Temp Directory /nonexistent/temp/ does not exist\nkelvo: " + hivePath + ": 2 problems\n"},
        {"no logs on, no log folder needed",
         HiveBuilder(*hive).Set("Logs", "Log Path", dir.File("nologs/")).Text(), ""},
        {"port out of range",
         HiveBuilder(*hive).Set("HTTPD", "Port Number", "70000").Text(),
         "Critical Error: Couldn't bind socket\nError: port 70000: not a port from 1 to 65535\nkelvo: " + hivePath +
             ": 1 problem\n"},
        {"missing value",
         HiveBuilder(*hive).Remove("HTTPD", "Port Number").Text(),
         "Critical Error: Couldn't get port number from registry\nError: " + httpd +
             " \"Port Number\" is missing\nkelvo: " + hivePath + ": 1 problem\n"},
        {"no worker",
         HiveBuilder(*hive).Set("HTTPD", "Number of Threads", "0").Text(),
         "Error: " + httpd + " \"Number of Threads\" is 0: no worker would serve\nkelvo: " + hivePath +
             ": 1 problem\n"},
        {"no mapping",
         HiveBuilder(port).Set("Logs", "Log Path", dir.File("logs/")).Set("HTTPD", "Error Message Path", dir.File("error/"))
             .Set("HTTPD", "Temp Directory", dir.File("temp/")).Text(),
         "Error: " + mappings + " has no mapping: every request would get 500\nkelvo: " + hivePath +
             ": 1 problem\n"},
        {"mapping of a missing folder",
         HiveBuilder(*hive).Mapping("/docs/", dir.File("nodocs"), false).Text(),
         "Error: the mapping of /docs: Local Directory " + dir.File("nodocs") + " does not exist\nkelvo: " +
             hivePath + ": 1 problem\n"},
        {"missing hive", "",
         "Critical Error: Couldn't open HTTPD registry key\n" + noConfiguration +
             "Critical Error: Couldn't open MIME registry key\n" + noConfiguration +
             "Critical Error: Couldn't open Directory Map registry key\n" + noConfiguration +
             "Critical Error: Couldn't open Users registry key\n" + noConfiguration + "kelvo: " + hivePath +
             ": 4 problems\n"},
        {"parse error", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\r\n",
         "Critical Error: Couldn't open HTTPD registry key\n" + parseError +
             "Critical Error: Couldn't open MIME registry key\n" + parseError +
             "Critical Error: Couldn't open Directory Map registry key\n" + parseError +
             "Critical Error: Couldn't open Users registry key\n" + parseError + "kelvo: " + hivePath +
             ": 4 problems\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome = RunOn(row.hive, {"--check"});
        EXPECT_EQ(outcome.err, row.err);
        // The status doesn't grow with the count: 4 problems still end with 1.
        EXPECT_EQ(outcome.status, row.err.empty() ? 0 : 1);
        // Exactly one stream speaks: a good configuration must print something on standard output,
        // a bad one nothing there.
        EXPECT_EQ(outcome.out.empty(), !row.err.empty()) << outcome.out;
        EXPECT_FALSE(FileExists(dir.File("ERROR.TXT")));
    }
}

}  // namespace
}  // namespace kelvo::test
