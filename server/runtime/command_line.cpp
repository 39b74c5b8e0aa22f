/*
 * Turns the program's arguments into one command and carries out those that do not serve: help,
 * version, a configuration check, or a refusal with the usage. The check loads the configuration
 * with diagnostics diverted to a printer defined here, then adds its own tests of port, threads,
 * folders and mappings. The printer and those tests raise one shared counter, which decides the
 * check's exit status.
 */
#include "server/runtime/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "common/registry_schema.h"
#include "common/version.h"
#include "platform/files.h"
#include "store/registry.h"
#include "server/config/load_causes.h"
#include "server/config/server_config.h"
#include "server/diagnostics/diagnostics.h"
#include "server/runtime/server_main.h"

namespace kelvo {
namespace {

struct OptionRow {
    const char* longName;
    const char* shortName;
    ServerCommand command;
};
// A new option needs a row here and a case in RunServerCommand, whose default would otherwise
// refuse it. The texts of Usage and Help are written by hand and do not follow this table.
constexpr OptionRow kOptions[] = {
    {"--check", "-t", kCommandCheck},
    {"--help", "-h", kCommandHelp},
    {"--version", "-V", kCommandVersion},
};

// Flushed at each call, so what goes to standard output and standard error keeps its order when
// both reach one terminal.
void Write(FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string Usage()
{
    return "usage: kelvo [--check | --help | --version]\n";
}

std::string Help()
{
    return Usage() +
           "Without an option, serves HTTP/1.0 as its configuration says, until SIGTERM, SIGINT (Ctrl+C) or SIGHUP.\n"
           "  -t, --check    load the configuration as the start-up does, print every problem on\n"
           "                 standard error, and exit 0 only when the server would start and serve\n"
           "  -h, --help     print this help\n"
           "  -V, --version  print the version\n"
           "The configuration is read from " + RegistryHivePath() + " (KELVO_REGISTRY names another).\n"
           "ERROR.TXT in the working directory gets what goes wrong; SIGUSR1 reopens the logs.\n";
}

// Raised by PrintProblem and Problem; CheckConfiguration zeroes it first and reads it last.
int problems = 0;

// The check's report: the lines ERROR.TXT would get, on standard error; a
// critical error is a problem, its cause the line after it.
void PrintProblem(DiagnosticKind kind, std::string_view text)
{
    if (kind == kDiagnosticCritical) ++problems;
    std::string line = kind == kDiagnosticCritical ? "Critical Error: " : "Error: ";
    line.append(text).append("\n");
    Write(stderr, line);
}

// What the server could start with but not serve as configured.
void Problem(const std::string& text)
{
    ++problems;
    Write(stderr, "Error: " + text + "\n");
}

// True for a directory only; a plain file of that name fails. "/var/log/" is looked up as
// "/var/log", while "logs/" keeps its separator because "logs" is not absolute.
bool FolderExists(std::string_view folder)
{
    std::string path(folder);
    // Looked up without its separator, but a root ("/", "C:\") names itself.
    if (path.size() > 1 && path.back() == kPathSeparator && IsAbsolutePath(path.substr(0, path.size() - 1)))
        path.pop_back();
    FileAttributes attributes{};
    return GetPathAttributes(path.c_str(), &attributes) == 0 && attributes.isDirectory;
}

void CheckFolder(const char* what, const char* folder)
{
    if (!FolderExists(folder)) Problem(std::string(what) + " " + folder + " does not exist");
}

bool AnyLogEnabled(const ServerSettings& settings)
{
    return settings.commonLogEnabled != 0 || settings.countLogEnabled != 0 || settings.referenceLogEnabled != 0;
}

// Only 1 takes the singular: "1 thread", but "0 threads" and "4 threads".
std::string Counted(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

ServerCommand ReadServerCommand(int argc, char** argv)
{
    if (argc <= 1) return kCommandServe;
    // One option at most: even two valid ones together are refused.
    if (argc > 2 || argv[1] == nullptr) return kCommandRefused;
    const std::string_view argument = argv[1];
    // The whole argument must match, case included: "-V" gives the version, "-v" is refused.
    for (const OptionRow& option : kOptions)
        if (argument == option.longName || argument == option.shortName) return option.command;
    return kCommandRefused;
}

int RunServerCommand(ServerCommand command)
{
    switch (command) {
    case kCommandHelp:
        Write(stdout, Help());
        return 0;
    case kCommandVersion:
        Write(stdout, std::string("kelvo ") + kVersion + "\n");
        return 0;
    case kCommandCheck:
        return CheckConfiguration();
    // Takes kCommandRefused; kCommandServe would end here too, but main handles it before calling.
    default:
        Write(stderr, Usage() + "kelvo --help tells more.\n");
        return kExitUsage;
    }
}

int CheckConfiguration()
{
    problems = 0;
    // Diverted before the load, so that problems found while loading are printed and counted too.
    DivertDiagnostics(&PrintProblem);
    const ConfigurationLoad loaded = LoadConfiguration();
    const ServerSettings& settings = Settings();
    // Values are judged only when the settings were loaded.
    if (loaded.settings) {
        if (!IsListeningPort(settings.portNumber)) ReportRefusedPort(settings.portNumber);
        if (settings.threadCount < 1)
            Problem(ValueLocation(schema::kHttpdKey, schema::kNumberOfThreads) + " is " +
                    std::to_string(settings.threadCount) + ": no worker would serve");
        CheckFolder(schema::kErrorMessagePath, GetErrorMessagePath());
        CheckFolder(schema::kTempDirectory, GetTempDirectory());
        // With every log disabled, a missing log folder is no problem.
        if (AnyLogEnabled(settings)) CheckFolder(schema::kLogPath, GetLogPath());
    }
    if (loaded.mappings && Mappings().empty())
        Problem(RegistryKeyLocation(schema::kMappingsKey) + " has no mapping: every request would get 500");
    for (const DirectoryMapping& mapping : Mappings()) {
        if (FolderExists(mapping.localDirectory.view())) continue;
        // An empty remote path is shown as "/", so the message still names a mapping.
        std::string remote = mapping.remotePath.empty() ? "/" : std::string(mapping.remotePath.view());
        Problem("the mapping of " + remote + ": " + schema::kLocalDirectory + " " +
                std::string(mapping.localDirectory.view()) + " does not exist");
    }
    DivertDiagnostics(nullptr);

    const std::string hive = RegistryHivePath();
    // Zero threads and two missing mapping folders, all else in order, give "3 problems" and
    // status 1.
    if (problems > 0) {
        Write(stderr, "kelvo: " + hive + ": " + Counted(problems, "problem", "problems") + "\n");
        return 1;
    }
    Write(stdout, "kelvo: " + hive + ": the configuration is good: port " + std::to_string(settings.portNumber) +
                      ", " + Counted(settings.threadCount, "thread", "threads") + ", " +
                      Counted(static_cast<int>(Mappings().size()), "mapping", "mappings") + "\n");
    return 0;
}

}  // namespace kelvo
