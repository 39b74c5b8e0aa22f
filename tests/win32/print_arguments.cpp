// A child for the process tests. Writes each argument it got and the KELVO_
// variables of its environment, one per line, and exits with its argument
// count. "--wait" makes it wait a minute first; "--start-waiting-child"
// starts a waiting copy of itself and writes that copy's process id;
// "--leave-waiting-child" does the same and ends at once.
#include <cstdio>
#include <cstring>
#include <string>
#include <windows.h>

extern char** environ;

namespace {

constexpr DWORD kWaitMs = 60000;

int StartWaitingChild(const char* self, bool stay = true)
{
    std::string line = std::string("\"") + self + "\" --wait";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return 1;
    std::printf("child[%lu]\n", static_cast<unsigned long>(started.dwProcessId));
    std::fflush(stdout);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (!stay) return 0;
    Sleep(kWaitMs);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--wait") == 0) Sleep(kWaitMs);
    if (argc > 1 && std::strcmp(argv[1], "--start-waiting-child") == 0) return StartWaitingChild(argv[0]);
    if (argc > 1 && std::strcmp(argv[1], "--leave-waiting-child") == 0) return StartWaitingChild(argv[0], false);
    for (int i = 1; i < argc; ++i) std::printf("arg[%s]\n", argv[i]);
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "KELVO_", 6) == 0) std::printf("env[%s]\n", *entry);
    return argc;
}
