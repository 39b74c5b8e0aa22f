// kelvoreg: the registry store from the command line, for scripts and for
// machines without a display.
#include "common/registry_schema.h"
#include "common/version.h"
#include "control_panel/panel/first_configuration.h"
#include "platform/password.h"
#include "store/registry.h"
#include "platform/text.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {
namespace {

// Runs one command per invocation against the registry store and turns the outcome into an exit
// status: 0 for success, 1 for a failed operation, 2 for a malformed command line. Run picks the
// command by name and operand count, and KeyPathOf strips the root from KEY, so the key commands
// work on paths relative to LocalMachineKey(). Results go to standard output through Print, and
// complaints go to standard error. main flushes last, because a failed write to standard output
// overrides the command's own status.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Room for any sub-key name the store holds.
constexpr std::size_t kKeyNameCapacity = 65536;

constexpr const char* kUsage =
    "usage: kelvoreg query KEY [VALUE]\n"
    "       kelvoreg set KEY VALUE TEXT\n"
    "       kelvoreg delete KEY\n"
    "       kelvoreg import FILE.reg\n"
    "       kelvoreg export [KEY]\n"
    "       kelvoreg hash-password    (one password on standard input)\n"
    "       kelvoreg init [--map REMOTE LOCAL]\n"
    "       kelvoreg --version\n"
    "KEY is a full path: HKEY_LOCAL_MACHINE\\... or HKLM\\...\n"
    "init writes what the control panel writes on an empty registry, and with --map\n"
    "one mapping of REMOTE to the folder LOCAL that anyone may read.\n";

constexpr std::string_view kKeyPrefixes[] = {"HKEY_LOCAL_MACHINE", "HKLM"};

int Usage()
{
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Returns the failure status so that a caller can report and leave in one return statement.
int Complain(const std::string& text)
{
    std::fputs(("kelvoreg: " + text + "\n").c_str(), stderr);
    return kExitFailure;
}

// Takes the reason from LastRegistryError(), so call it before another registry call can replace
// that text.
int ComplainAbout(std::string_view subject)
{
    return Complain(std::string(subject) + ": " + LastRegistryError());
}

// Writes by length, so NUL bytes inside the text do not cut it short. Write errors are not
// reported here; they stay in the stream's error flag for main to find.
void Print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// The key's path below HKEY_LOCAL_MACHINE; -1 when argument is not a full path.
int KeyPathOf(std::string_view argument, std::string* path)
{
    for (std::string_view prefix : kKeyPrefixes) {
        if (EqualsIgnoringCase(argument, prefix)) {
            path->clear();
            return 0;
        }
        if (argument.size() > prefix.size() && StartsWithIgnoringCase(argument, prefix) &&
            argument[prefix.size()] == '\\') {
            path->assign(argument.substr(prefix.size() + 1));
            return 0;
        }
    }
    return -1;
}

// Asks twice: the first call, with no buffer, yields only the size and type, and the second fills
// data once it has been sized to match. Returns nonzero if either call fails.
int ReadValue(RegistryKey key, const char* name, std::string* data, std::uint32_t* type)
{
    std::size_t size = 0;
    if (QueryRegistryValue(key, name, nullptr, 0, &size, type) != 0) return -1;
    data->assign(size, '\0');
    return QueryRegistryValue(key, name, data->data(), data->size(), &size, type);
}

// A text value is its bytes and one NUL; print it as it reads.
bool IsText(std::uint32_t type, const std::string& data)
{
    // The first NUL must also be the last byte: "abc\0" passes (3 == 4 - 1), while "a\0b\0" fails
    // (1 against 3). The empty check is needed because size() - 1 would wrap round to npos, which
    // is also what find returns when there is no NUL.
    return type == kRegSz && !data.empty() && data.find('\0') == data.size() - 1;
}

int QueryKey(std::string_view argument, const std::string& path)
{
    RegistryKey key = nullptr;
    if (OpenRegistryKey(LocalMachineKey(), path.c_str(), kRegistryRead, &key) != 0) return ComplainAbout(argument);
    std::string name;
    for (std::uint32_t index = 0; EnumRegistryValue(key, index, &name) == 0; ++index) {
        std::string data;
        std::uint32_t type = 0;
        if (ReadValue(key, name.c_str(), &data, &type) != 0) break;
        Print(FormatRegistryValue(name.c_str(), type, data.data(), data.size()) + "\n");
    }
    std::vector<char> subName(kKeyNameCapacity);
    // The trailing backslash tells sub-keys apart from the values printed above them.
    for (std::uint32_t index = 0; EnumRegistryKey(key, index, subName.data(), subName.size()) == 0; ++index)
        Print(std::string(subName.data()) + "\\\n");
    static_cast<void>(CloseRegistryKey(key));  // only read from
    return kExitSuccess;
}

int QueryValue(std::string_view argument, const std::string& path, const char* name)
{
    RegistryKey key = nullptr;
    if (OpenRegistryKey(LocalMachineKey(), path.c_str(), kRegistryRead, &key) != 0) return ComplainAbout(argument);
    std::string data;
    std::uint32_t type = 0;
    int result = ReadValue(key, name, &data, &type);
    static_cast<void>(CloseRegistryKey(key));  // only read from
    if (result != 0) return ComplainAbout(std::string(argument) + ": \"" + name + "\"");
    if (IsText(type, data)) {
        // Drops the terminating NUL that IsText has just confirmed, so it does not reach the
        // output.
        data.pop_back();
        Print(data + "\n");
    } else {
        Print(FormatRegistryData(type, data.data(), data.size()) + "\n");
    }
    return kExitSuccess;
}

int SetValue(std::string_view argument, const std::string& path, const char* name, const char* text)
{
    // Creating the key and setting the value are one change.
    if (BeginRegistryTransaction() != 0) return ComplainAbout(argument);
    RegistryKey key = nullptr;
    if (CreateRegistryKey(LocalMachineKey(), path.c_str(), &key) != 0) {
        // Complain first, then abort: the message is read from the last registry error, and the
        // abort is itself a registry call.
        int status = ComplainAbout(argument);
        AbortRegistryTransaction();
        return status;
    }
    int result = SetRegistryText(key, name, text);
    static_cast<void>(CloseRegistryKey(key));  // the value is written already; result says how
    if (result != 0) {
        int status = ComplainAbout(std::string(argument) + ": \"" + name + "\"");
        AbortRegistryTransaction();
        return status;
    }
    if (CommitRegistryTransaction() != 0) return ComplainAbout(argument);
    return kExitSuccess;
}

int DeleteKey(std::string_view argument, const std::string& path)
{
    if (path.empty()) return Complain("HKEY_LOCAL_MACHINE itself cannot be deleted");
    if (DeleteRegistryKey(LocalMachineKey(), path.c_str()) != 0) return ComplainAbout(argument);
    return kExitSuccess;
}

int Export(std::string_view argument, const std::string& path)
{
    std::string text;
    // The whole export is gathered before any of it is printed, so a failed export leaves standard
    // output empty.
    if (ExportRegistry(path.c_str(), &text) != 0) return ComplainAbout(argument);
    Print(text);
    return kExitSuccess;
}

int HashFromInput()
{
    // One character more than the longest password is kept: a CR before the
    // line end, or the sign that the password is too long.
    constexpr std::size_t kKept = schema::kMaxPasswordLength + 1;
    std::string password;
    bool tooLong = false;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        // Characters beyond the kept ones are read and dropped up to the line end, so memory stays
        // bounded however long the line is.
        if (password.size() == kKept) tooLong = true;
        else password.push_back(static_cast<char>(c));
    }
    // With a limit of N, N characters and a CR fill the buffer to N + 1 and shrink back to N here,
    // which is accepted; N + 1 characters without a CR stay over the limit and are refused below.
    if (!tooLong && !password.empty() && password.back() == '\r') password.pop_back();
    if (tooLong || password.size() > schema::kMaxPasswordLength) {
        password.assign(password.size(), '\0');
        return Complain("password too long: at most " + std::to_string(schema::kMaxPasswordLength) +
                        " characters");
    }
    if (password.empty()) return Complain("empty password on standard input");
    FixedText<kPasswordHashCapacity> hash;
    int result = HashPassword(password, hash.buffer(), hash.kCapacity);
    password.assign(password.size(), '\0');
    if (result != 0) return Complain("cannot hash the password");
    // HashPassword wrote through the raw buffer, so Sync comes before view() is read.
    hash.Sync();
    Print(std::string(hash.view()) + "\n");
    return kExitSuccess;
}

int Init(int operands, char** argv)
{
    panel::PublicMapping mapping;
    // The operand count is tested first, so argv[0], here the first word after "init", is read
    // only when it exists.
    const bool mapped = operands == 3 && std::string_view(argv[0]) == "--map";
    if (operands != 0 && !mapped) return Usage();
    if (mapped) mapping = {argv[1], argv[2]};
    std::string error;
    if (panel::WriteFirstConfiguration(mapped ? &mapping : nullptr, &error) != 0) return Complain(error);
    return kExitSuccess;
}

int Run(int argc, char** argv)
{
    if (argc < 2) return Usage();
    std::string_view command = argv[1];
    int operands = argc - 2;
    if (command == "--version" && operands == 0) {
        Print(std::string("kelvoreg ") + kVersion + "\n");
        return kExitSuccess;
    }
    if (command == "init") return Init(operands, argv + 2);
    if (command == "hash-password") return operands == 0 ? HashFromInput() : Usage();
    if (command == "import") {
        if (operands != 1) return Usage();
        if (ImportRegistryFile(argv[2]) != 0) return Complain(LastRegistryError());
        return kExitSuccess;
    }
    // Export alone may omit KEY; the empty path then stands for the whole root.
    if (command == "export" && operands == 0) return Export("HKEY_LOCAL_MACHINE", "");
    // Unknown commands and a missing KEY are turned away before argv[2] is read as a path.
    bool known = command == "query" || command == "set" || command == "delete" || command == "export";
    if (!known || operands < 1) return Usage();
    std::string path;
    if (KeyPathOf(argv[2], &path) != 0) {
        Complain(std::string("not a full key path (HKEY_LOCAL_MACHINE\\... or HKLM\\...): ") + argv[2]);
        // A malformed KEY is a command-line mistake, so Complain's failure status is replaced by
        // the usage one.
        return kExitUsage;
    }
    if (command == "query" && operands == 1) return QueryKey(argv[2], path);
    if (command == "query" && operands == 2) return QueryValue(argv[2], path, argv[3]);
    if (command == "set" && operands == 3) return SetValue(argv[2], path, argv[3], argv[4]);
    if (command == "delete" && operands == 1) return DeleteKey(argv[2], path);
    if (command == "export" && operands == 1) return Export(argv[2], path);
    // Reached by a known command with the wrong number of operands, such as set with a KEY and
    // VALUE but no TEXT.
    return Usage();
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv)
{
    int status = kelvo::Run(argc, argv);
    // Buffered output may fail only when flushed, while ferror also catches writes that failed
    // earlier and went unchecked.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("kelvoreg: cannot write to standard output\n", stderr);
        return 1;
    }
    return status;
}
