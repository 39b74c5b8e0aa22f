// kelvoctl.exe as an administrator meets it: started on an empty registry,
// its window driven from outside through window messages, then kelvo.exe
// started from what it saved. Needs a display (Xvfb under Wine).
// Winsock before the window headers bring in the old socket header.
#include "platform/win32/windows_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/version.h"
#include "control_panel/panel/form1.h"
#include "control_panel/win32/control_panel_window.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/e2e/server_harness.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

// Starts with a backslash because it is appended directly to root_, which has none at its end.
constexpr const char* kServerKey = "\\Software\\Dravent\\Kelvo Server";
constexpr int kWindowWaitMs = 20000;

// The panel is given backslash paths, and the mapping is later compared with the registry as exact
// text.
std::string Windows(std::string path)
{
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// Every value below the server's key, one "key|name=data" line each, keys
// and values in the registry's order.
void Dump(HKEY key, const std::string& path, std::vector<std::string>& lines)
{
    char name[256];
    BYTE data[1024];
    for (DWORD i = 0;; ++i) {
        // Both sizes are set anew on each turn: the call replaces them with the lengths it found,
        // and a short entry would leave too little room for the next.
        DWORD nameSize = sizeof name;
        // One byte is held back for the terminator written below, since the registry may store a
        // string without one.
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
        data[dataSize] = 0;
        // Other types show only their number, a DWORD as "<type 4>". The line "Port Number=80"
        // therefore also proves that the value was stored as a string.
        std::string text = type == REG_SZ ? std::string(reinterpret_cast<char*>(data)) : "<type " + std::to_string(type) + ">";
        lines.push_back(path + "|" + name + "=" + text);
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = sizeof name;
        if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        // The path grows with each level, from "" to "\\Logs" to "\\Logs\\HTTPD Count", so a line
        // names its full place below the server's key.
        Dump(sub, path + "\\" + name, lines);
        RegCloseKey(sub);
    }
}

// Carries the question into the EnumWindows callback and the answer back out. The class name is
// only borrowed and has to outlive the search.
struct FoundWindow {
    DWORD processId;
    const char* className;
    HWND found;
};

// Returning TRUE goes on to the next window, FALSE ends the search at the first match.
BOOL CALLBACK MatchWindow(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<FoundWindow*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    // A window that exists but is not shown yet does not count, so waiting for a match also waits
    // for the window to appear.
    if (owner != search->processId || std::string(name) != search->className || !IsWindowVisible(window)) return TRUE;
    search->found = window;
    return FALSE;
}

// Gives null if nothing matches. The result of EnumWindows is ignored because it is also FALSE
// when the callback stops it on a match.
HWND TopWindowOf(DWORD processId, const char* className)
{
    FoundWindow search{processId, className, nullptr};
    EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// For a window of another process this reads the caption the system keeps and sends no message, so
// a panel that has stopped responding cannot block it. Text beyond 1023 characters is cut.
std::string TextOf(HWND window)
{
    char text[1024] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// A box's text: asked of the window itself, which GetWindowText does not do
// for a control of another process.
std::string BoxText(HWND box)
{
    char text[1024] = {};
    SendMessageA(box, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    return text;
}

class KelvoctlExe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves root_ empty, which TearDown takes as the sign that no key was set up.
        if (GetEnvironmentVariableA("DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no display";
        // The process ID keeps test runs at the same time apart. A key left by an earlier process
        // with the same ID is deleted next, so the panel really starts on an empty registry.
        root_ = "Software\\Kelvo Tests\\exe-" + std::to_string(GetCurrentProcessId());
        RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
        // Set before the panel starts, because a process gets a copy of the environment when it is
        // created.
        _putenv_s("KELVO_REGISTRY", root_.c_str());
    }

    void TearDown() override
    {
        ClosePanel();
        // The process is null unless a test got as far as starting the server.
        if (server_.process != nullptr) {
            static_cast<void>(StopProcessTree(server_));
            static_cast<void>(ReapProcess(&server_, nullptr));
        }
        _putenv_s("KELVO_REGISTRY", "");
        // The deletion must have a key name below HKEY_CURRENT_USER, so it is left out when root_
        // was never set.
        if (!root_.empty()) RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
    }

    // Starts kelvoctl.exe as a shortcut does, its window shown normally, and
    // waits for the window.
    bool OpenPanel(const std::string& program = BinaryPath("kelvoctl.exe"))
    {
        std::string command = "\"" + program + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
            return false;
        CloseHandle(started.hThread);
        panel_ = started.hProcess;
        DWORD id = started.dwProcessId;
        if (!WaitUntil([&] { return (window_ = TopWindowOf(id, "KelvoControlPanel")) != nullptr; }, kWindowWaitMs))
            return false;
        // In front, as the administrator's window: the focus moves only in the active window.
        SetForegroundWindow(window_);
        return WaitUntil([&] { return GetForegroundWindow() == window_; });
    }

    void ClosePanel()
    {
        if (panel_ == nullptr) return;
        // A wait of zero only asks whether the process is still running. One stopped by force gets
        // 99, which cannot pass for the 0 of a normal end.
        if (WaitForSingleObject(panel_, 0) == WAIT_TIMEOUT) TerminateProcess(panel_, 99);
        CloseHandle(panel_);
        panel_ = nullptr;
    }

    // Waits for kelvoctl.exe to end; a message box it shows instead is the failure.
    int PanelExitCode()
    {
        DWORD id = GetProcessId(panel_);
        std::string box;
        bool ended = WaitUntil([&] {
            if (WaitForSingleObject(panel_, 0) == WAIT_OBJECT_0) return true;
            // "#32770" is the system's window class for dialogs, message boxes included.
            HWND dialog = TopWindowOf(id, "#32770");
            if (dialog == nullptr) return false;
            // A message box's icon is a Static control as well, without text, so the search goes
            // on to the first one that has some.
            HWND text = FindWindowExA(dialog, nullptr, "Static", nullptr);
            while (text != nullptr && TextOf(text).empty()) text = FindWindowExA(dialog, text, "Static", nullptr);
            // The "?" keeps box from being empty, because an empty box means that the process
            // ended without a message.
            box = text != nullptr ? TextOf(text) : "?";
            return true;
        }, kWindowWaitMs);
        EXPECT_TRUE(ended && box.empty()) << "kelvoctl.exe showed: " << box;
        // The panel is left running here; TearDown closes it.
        if (!ended || !box.empty()) return -2;
        DWORD exitCode = 0;
        // Has to come before ClosePanel, which closes the handle the code is read from.
        GetExitCodeProcess(panel_, &exitCode);
        ClosePanel();
        return static_cast<int>(exitCode);
    }

    // The child of the window that shows a form control: the same IDs as
    // the window gives, from the same form.
    HWND Child(const form::Control& control)
    {
        // A control's ID is kFirstId plus its position in the form, so the third control has
        // kFirstId + 2. Controls are compared by address and must therefore come from layout_.
        const auto& controls = layout_.Window().Controls();
        for (std::size_t i = 0; i < controls.size(); ++i)
            if (controls[i].get() == &control)
                return GetDlgItem(window_, win32::ControlPanelWindow::kFirstId + static_cast<int>(i));
        return nullptr;
    }

    // Alt and the tab's letter, as the keyboard sends it; the page has come
    // to the front once one of its controls shows.
    void Page(char letter, const form::Control& onIt)
    {
        // Bit 29 of lParam says that Alt is held down.
        SendMessageA(window_, WM_SYSCHAR, static_cast<WPARAM>(letter), 1u << 29);
        EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(Child(onIt)) != FALSE; })) << letter;
    }

    // The control the panel's window has given the focus to.
    HWND Focus()
    {
        // GetFocus knows only the windows of the calling thread; this call can ask about the
        // panel's thread in another process.
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(GetWindowThreadProcessId(window_, nullptr), &info) ? info.hwndFocus : nullptr;
    }

    // The focus put into the box, as a dialog is asked to, then its new text.
    void Type(const form::Control& control, const std::string& text)
    {
        HWND box = Child(control);
        // TRUE says that wParam is the handle of the box itself, not a direction to move in.
        // SetFocus would not work on a window of another process.
        SendMessageA(window_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(box), TRUE);
        EXPECT_EQ(Focus(), box) << text;
        // The system copies the text of WM_SETTEXT into the other process, so a pointer from this
        // one can be passed.
        SendMessageA(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }

    void Click(const form::Control& control) { SendMessageA(Child(control), BM_CLICK, 0, 0); }

    // A free port in the range the panel takes.
    static int FreePanelPort()
    {
        for (int i = 0; i < 1000; ++i) {
            // Ports run from 8000 to 9998, starting at a place given by the process ID so that
            // parallel runs seldom collide: ID 5000 starts at 8000 + 1002 = 9002.
            int port = 8000 + static_cast<int>((GetCurrentProcessId() + static_cast<DWORD>(i)) % 1999);
            SocketHandle probe = kInvalidSocket;
            if (CreateTcpSocket(&probe) != 0) return -1;
            bool free = BindSocket(probe, port) == 0;
            // The probe is closed before the port is returned, as the server has to bind the same
            // port later.
            static_cast<void>(CloseSocket(probe));
            if (free) return port;
        }
        return -1;
    }

    // A missing key gives an empty list, so a panel that saved nothing shows up as a difference in
    // the comparison.
    std::vector<std::string> Registry()
    {
        std::vector<std::string> lines;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, (root_ + kServerKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return lines;
        Dump(key, "", lines);
        RegCloseKey(key);
        return lines;
    }

    std::string Get(int port, const std::string& path)
    {
        SocketHandle client = kInvalidSocket;
        if (CreateTcpSocket(&client) != 0) return "<no socket>";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(port));
        std::string answer = "<no connection>";
        if (connect(SocketOf(client), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // An HTTP/1.0 request does not ask to keep the connection, so the server's close marks
            // the end of the answer.
            SendAll(client, "GET " + path + " HTTP/1.0\r\n\r\n");
            answer = ReadUntilClosed(client);
        }
        static_cast<void>(CloseSocket(client));
        return answer;
    }

    std::string root_;
    // Declared before layout_, which is given its address, so it is constructed first and
    // destroyed last.
    form::ScriptedMessageBoxes boxes_;
    panel::Form1 layout_{&boxes_};  // never loaded: it only names the controls
    HANDLE panel_ = nullptr;
    ProcessHandle server_;
    HWND window_ = nullptr;
};

// The panel a Windows installation put in place, opened from its folder on
// the configuration the installer wrote below HKEY_LOCAL_MACHINE itself.
TEST_F(KelvoctlExe, InstalledPanelOpensOnTheInstallersConfiguration)
{
    char installed[MAX_PATH] = {};
    if (GetEnvironmentVariableA("KELVO_INSTALLED_DIR", installed, sizeof installed) == 0)
        GTEST_SKIP() << "run by scripts/build-windows.sh --test after its silent installation";
    _putenv_s("KELVO_REGISTRY", "");
    ASSERT_TRUE(OpenPanel(std::string(installed) + "\\kelvoctl.exe"));
    EXPECT_EQ(TextOf(window_), panel::kWindowTitle);
    EXPECT_EQ(BoxText(Child(layout_.ErrorMsgPathText)), std::string(installed) + "\\error\\");
    EXPECT_EQ(BoxText(Child(layout_.LogPathText)), std::string(installed) + "\\logs\\");
    EXPECT_EQ(TextOf(Child(*layout_.Window().Find("VersionLabel"))), std::string("Version ") + kVersion);
    PostMessageA(window_, WM_CLOSE, 0, 0);
    EXPECT_EQ(PanelExitCode(), 0);
}

TEST_F(KelvoctlExe, WritesEveryDefaultAndKelvoServesTheMappingMadeInIt)
{
    // Opened and closed unchanged on an empty registry: every default is written.
    ASSERT_TRUE(OpenPanel());
    // Posted and not sent, so the test does not wait inside the call while the window closes.
    PostMessageA(window_, WM_CLOSE, 0, 0);
    ASSERT_EQ(PanelExitCode(), 0);
    // In any order: the registry lists values as it likes.
    const std::vector<std::string> defaults = {
        "\\Directory Mappings|Number of Directories=0",
        "\\Groups|Number of Groups=0",
        "\\HTTPD|Port Number=80",
        "\\HTTPD|Number of Threads=4",
        "\\HTTPD|Error Message Path=C:\\KELVO\\ERROR\\",
        "\\HTTPD|Temp Directory=C:\\KELVO\\TEMP\\",
        "\\Logs|Log Path=C:\\KELVO\\LOGS\\",
        "\\Logs\\HTTPD Common|Enabled=1",
        "\\Logs\\HTTPD Common|Convert IP=1",
        "\\Logs\\HTTPD Count|Enabled=1",
        "\\Logs\\HTTPD Count|Count Files=1",
        "\\Logs\\HTTPD Count|Count Connects=0",
        "\\Logs\\HTTPD Count|Count KBytes=1",
        "\\Logs\\HTTPD Reference|Enabled=1",
        "\\MIME|Number of Types=12",
        "\\MIME\\AU|MIME Description=audio/basic",
        "\\MIME\\GIF|MIME Description=image/gif",
        "\\MIME\\HTM|MIME Description=text/html",
        "\\MIME\\HTML|MIME Description=text/html",
        "\\MIME\\JPEG|MIME Description=image/jpeg",
        "\\MIME\\JPG|MIME Description=image/jpeg",
        "\\MIME\\MOV|MIME Description=video/quicktime",
        "\\MIME\\MPEG|MIME Description=video/mpeg",
        "\\MIME\\MPG|MIME Description=video/mpeg",
        "\\MIME\\QT|MIME Description=video/quicktime",
        "\\MIME\\TXT|MIME Description=text/plain",
        "\\MIME\\WAV|MIME Description=audio/x-wave",
        "\\Users|Number of Users=0",
    };
    std::vector<std::string> written = Registry();
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected = defaults;
    std::sort(expected.begin(), expected.end());
    // Compares the complete lists, so a value too many fails just like a missing or different one.
    EXPECT_EQ(written, expected);

    // The administrator's settings and a new mapping, saved by OK.
    TempDir dir;
    for (const char* folder : {"error", "temp", "logs", "www", "work"}) MakeDirectory(dir.File(folder));
    WriteWholeFile(dir.File("www/hello.txt"), "hello from the control panel\r\n");
    int port = FreePanelPort();
    ASSERT_GT(port, 0);

    ASSERT_TRUE(OpenPanel());
    Type(layout_.PortNumberText, std::to_string(port));
    Type(layout_.ErrorMsgPathText, Windows(dir.File("error/")));
    Type(layout_.TempPathText, Windows(dir.File("temp/")));
    Page('l', layout_.LogPathText);
    Type(layout_.LogPathText, Windows(dir.File("logs/")));
    // This log is on by default, as the list above shows, so one click turns it off and Enabled
    // becomes 0.
    Click(layout_.CntLogEnabledCheck);
    // The page has to be in front before its button is clicked, and the new mapping has to exist
    // before its local path is typed.
    Page('p', layout_.NewPathButton);
    Click(layout_.NewPathButton);
    Type(layout_.LocalPathText, Windows(dir.File("www")));
    // Saves and closes the panel, so the registry is read only once the process has ended.
    Click(layout_.DoneButton);
    ASSERT_EQ(PanelExitCode(), 0);
    std::vector<std::string> saved = Registry();
    auto has = [&saved](const std::string& line) {
        return std::find(saved.begin(), saved.end(), line) != saved.end();
    };
    EXPECT_TRUE(has("\\HTTPD|Port Number=" + std::to_string(port)));
    EXPECT_TRUE(has("\\Logs\\HTTPD Count|Enabled=0"));
    EXPECT_TRUE(has("\\Directory Mappings|Number of Directories=1"));
    // The folder was typed without a final backslash and is saved with one. The slashes in
    // "/NEW1/" are part of a single key name, since only a backslash separates keys.
    EXPECT_TRUE(has("\\Directory Mappings\\/NEW1/|Local Directory=" + Windows(dir.File("www")) + "\\"))
        << testing::PrintToString(saved);

    std::string program = BinaryPath("kelvo.exe");
    const char* arguments[] = {program.c_str(), nullptr};
    SpawnOptions options;
    options.arguments = arguments;
    // A named string, because options keeps only a pointer and the text has to last until the
    // process is started.
    std::string work = dir.File("work");
    options.workingDirectory = work.c_str();
    ASSERT_EQ(SpawnProcess(options, &server_), 0);
    std::string answer;
    // The server needs a moment before it listens, so refused connections are tried again. If it
    // ends early the wait stops too, and the checks below show the last answer.
    ASSERT_TRUE(WaitUntil([&] {
        answer = Get(port, "/NEW1/hello.txt");
        return answer != "<no connection>" || HasProcessEnded(server_);
    })) << ReadWholeFile(dir.File("work/ERROR.TXT"));
    EXPECT_EQ(answer.substr(0, answer.find('\n')), "HTTP/1.0 200 OK") << answer;
    // The head is expected to use bare line feeds, so the body starts two characters after the
    // first "\n\n". The file's own carriage return must arrive unchanged.
    EXPECT_EQ(answer.substr(answer.find("\n\n") + 2), "hello from the control panel\r\n") << answer;
    EXPECT_EQ(ReadWholeFile(dir.File("work/ERROR.TXT")), "");
    // The common log the panel left on, in the folder it named.
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(dir.File("logs/HTTPD Common Log.txt")).find("/NEW1/hello.txt") != std::string::npos; }));
}

}  // namespace
}  // namespace kelvo::test
