#pragma once
// What someone who may write in a folder plants there: a Unix symbolic link
// (under Wine, as a local user of the machine it runs on makes one) or a
// junction (where the system makes them). Wine shows a Unix link as the file
// it leads to and removes that file when asked to remove the link, so a link
// is removed from the Unix side too.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"
#include "tests/support/test_support.h"

namespace kelvo::test {

inline bool UnderWine()
{
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

inline std::wstring WideOf(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Starts a Unix program (Wine starts one given its path, and gives no handle
// to wait on), with Windows paths passed by their Unix names. False where
// there is none.
inline bool StartUnixProgram(const char* program, const std::vector<std::string>& options,
                             const std::vector<std::string>& paths)
{
    using UnixName = char*(__cdecl*)(const wchar_t*);
    using DosName = wchar_t*(__cdecl*)(const char*);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC unixCall = GetProcAddress(kernel, "wine_get_unix_file_name");
    FARPROC dosCall = GetProcAddress(kernel, "wine_get_dos_file_name");
    if (unixCall == nullptr || dosCall == nullptr) return false;
    UnixName unixName;
    DosName dosName;
    std::memcpy(&unixName, &unixCall, sizeof unixName);
    std::memcpy(&dosName, &dosCall, sizeof dosName);
    std::wstring line = WideOf(program);
    for (const std::string& option : options) line += L" " + WideOf(option);
    for (const std::string& path : paths) {
        char* name = unixName(WideOf(path).c_str());
        if (name == nullptr) return false;
        line += L" " + WideOf(name);
        HeapFree(GetProcessHeap(), 0, name);
    }
    wchar_t* dos = dosName(program);
    if (dos == nullptr) return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    bool ran = CreateProcessW(dos, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started);
    HeapFree(GetProcessHeap(), 0, dos);
    return ran;
}

// A Unix symbolic link at link leading to target (which may be missing).
inline bool MakeUnixLink(const std::string& target, const std::string& link)
{
    if (!StartUnixProgram("/bin/ln", {"-s"}, {target, link})) return false;
    // A dangling link has no attributes: it is there once its name is taken.
    return WaitUntil([&] {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(link.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        FindClose(search);
        return true;
    }) || FileExists(link);
}

inline bool RemoveUnixLink(const std::string& link)
{
    return StartUnixProgram("/bin/rm", {"-f"}, {link}) && WaitUntil([&] {
               WIN32_FIND_DATAA found;
               HANDLE search = FindFirstFileA(link.c_str(), &found);
               if (search != INVALID_HANDLE_VALUE) FindClose(search);
               return search == INVALID_HANDLE_VALUE;
           });
}

// A junction at link leading to the folder target.
inline bool MakeJunction(const std::string& target, const std::string& link)
{
    char system[MAX_PATH];
    if (GetSystemDirectoryA(system, sizeof system) == 0) return false;
    std::string command = std::string("cmd /c mklink /J \"") + link + "\" \"" + target + "\" >NUL 2>NUL";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA((std::string(system) + "\\cmd.exe").c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &started))
        return false;
    WaitForSingleObject(started.hProcess, 10000);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    DWORD attributes = GetFileAttributesA(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace kelvo::test
