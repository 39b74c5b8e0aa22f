#pragma once
// Names that <windows.h> and <winsock2.h> define as macros, defined here the
// same way so that a platform header using one of them as its own identifier
// fails to compile on Linux too. Values are the system's; only the names
// matter to the check, and the message numbers to the asserts beside it.

// Object-like macros: window messages, socket events and plain words.
#define WM_DESTROY 0x0002
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_LBUTTONDOWN 0x0201
#define WM_RBUTTONDOWN 0x0204
#define WM_COMMAND 0x0111
#define WM_CLOSE 0x0010
#define WM_CREATE 0x0001
#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20
#define FD_SETSIZE 64
#define MAX_PATH 260
#define INVALID_SOCKET (~0u)
#define SOCKET_ERROR (-1)
#define INVALID_HANDLE_VALUE ((void*)-1)
#define ERROR 0
#define DELETE 0x00010000L
#define NO_ERROR 0L
#define ERROR_SUCCESS 0L
#define HKEY_LOCAL_MACHINE ((void*)0x80000002)
#define HKEY_CURRENT_USER ((void*)0x80000001)
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define INFINITE 0xFFFFFFFF
#define WAIT_TIMEOUT 258L
#define interface struct
#define far
#define near
#define FAR
#define NEAR
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void
#define small char
#define TEXT(quote) quote
#define min(a, b) (((a) < (b)) ? (a) : (b))
#define max(a, b) (((a) > (b)) ? (a) : (b))

// Function names that select the A or W form.
#define DispatchMessage DispatchMessageA
#define GetMessage GetMessageA
#define PeekMessage PeekMessageA
#define PostMessage PostMessageA
#define SendMessage SendMessageA
#define DefWindowProc DefWindowProcA
#define RegisterClass RegisterClassA
#define CreateWindow CreateWindowA
#define CreateWindowEx CreateWindowExA
#define MessageBox MessageBoxA
#define LoadString LoadStringA
#define SetWindowText SetWindowTextA
#define GetObject GetObjectA
#define CreateFile CreateFileA
#define DeleteFile DeleteFileA
#define CopyFile CopyFileA
#define MoveFile MoveFileA
#define CreateDirectory CreateDirectoryA
#define RemoveDirectory RemoveDirectoryA
#define GetFileAttributes GetFileAttributesA
#define GetCurrentDirectory GetCurrentDirectoryA
#define SetCurrentDirectory SetCurrentDirectoryA
#define GetTempPath GetTempPathA
#define GetFullPathName GetFullPathNameA
#define FindFirstFile FindFirstFileA
#define FindNextFile FindNextFileA
#define GetModuleFileName GetModuleFileNameA
#define GetComputerName GetComputerNameA
#define GetUserName GetUserNameA
#define CreateProcess CreateProcessA
#define CreateEvent CreateEventA
#define OpenEvent OpenEventA
#define CreateMutex CreateMutexA
#define GetEnvironmentVariable GetEnvironmentVariableA
#define SetEnvironmentVariable SetEnvironmentVariableA
#define GetProfileString GetProfileStringA
#define WriteProfileString WriteProfileStringA
#define GetPrivateProfileString GetPrivateProfileStringA
#define WritePrivateProfileString WritePrivateProfileStringA
#define RegOpenKeyEx RegOpenKeyExA
#define RegCreateKeyEx RegCreateKeyExA
#define RegQueryValueEx RegQueryValueExA
#define RegSetValueEx RegSetValueExA
#define RegDeleteKey RegDeleteKeyA
#define RegDeleteValue RegDeleteValueA
#define RegEnumKey RegEnumKeyA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumValue RegEnumValueA
#define ShellExecute ShellExecuteA
#define Shell_NotifyIcon Shell_NotifyIconA
#define AppendMenu AppendMenuA
#define InsertMenu InsertMenuA
