// How the real server shows itself to a POSIX system: the process title in
// /proc, whoever runs it, and the service status on systemd's socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/server_harness.h"
#include "tests/e2e/startup_fixture.h"
#include "tests/support/test_support.h"

namespace kelvo::test {
namespace {

// kelvo started as from `env -i`, its only variable naming the hive by a
// relative path: the original arguments and environment leave less room than
// any tip needs. Runs as the given user when that is not the caller.
class TinyServer {
public:
    ~TinyServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Launch(const std::string& workDir, uid_t user)
    {
        const std::string binary = BinaryPath("kelvo");
        pid_ = fork();
        if (pid_ != 0) return;
        if (chdir(workDir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (user != getuid() && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(126);
        char* const arguments[] = {const_cast<char*>("kelvo"), nullptr};
        char* const environment[] = {const_cast<char*>("KELVO_REGISTRY=hklm.reg"), nullptr};
        execve(binary.c_str(), arguments, environment);
        _exit(127);
    }
    std::string Title() const
    {
        std::string cmdline = ReadWholeFile("/proc/" + std::to_string(pid_) + "/cmdline");
        while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
        return cmdline;
    }
    int Stop()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~NotifySocket() { close(fd_); }
    // The next message, or "" when none came within timeoutMs.
    std::string Next(int timeoutMs)
    {
        timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char message[512];
        ssize_t length = recv(fd_, message, sizeof message, 0);
        return length > 0 ? std::string(message, static_cast<std::size_t>(length)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(StartupTest, TitleShowsTheWholeTipInATinyEnvironment)
{
    // Room for "kelvo" and "KELVO_REGISTRY=hklm.reg": 30 bytes, and the
    // title is at least 31 characters.
    constexpr uid_t kNobody = 65534;
    std::vector<uid_t> users = {getuid()};
    if (getuid() == 0) users.push_back(kNobody);
    chmod(dir.path().c_str(), 0777);
    WriteWholeFile(dir.File("hklm.reg"), hive->Text());
    for (uid_t user : users) {
        SCOPED_TRACE("user " + std::to_string(user));
        TinyServer server;
        server.Launch(dir.path(), user);
        ASSERT_TRUE(WaitUntil([&] {
            int fd = ConnectTo(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }));
        EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 0 Served"; })) << server.Title();
        for (int i = 0; i < 12; ++i) Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(WaitUntil([&] { return server.Title() == "kelvo: Kelvo! 0 Active 12 Served"; })) << server.Title();
        EXPECT_EQ(server.Stop(), 0);
    }
}

TEST_F(StartupTest, ServiceStatusEndsAtTheLatestTip)
{
    // Tips that change within a second of the last status are not lost: the
    // latest follows once the second has passed.
    NotifySocket notify(dir.File("notify"));
    setenv("NOTIFY_SOCKET", dir.File("notify").c_str(), 1);
    ServerProcess server;
    bool started = server.Start(hive->Text(), dir.path(), port);
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started);
    std::vector<std::string> messages;
    for (std::string message; messages.size() < 2 && !(message = notify.Next(10000)).empty();)
        messages.push_back(message);
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=Kelvo! 0 Active 0 Served", "READY=1"}));
    for (int i = 0; i < 3; ++i) Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n");
    std::string last;
    for (std::string message; last != "STATUS=Kelvo! 0 Active 3 Served" && (message = notify.Next(5000)) != "";)
        last = message;
    EXPECT_EQ(last, "STATUS=Kelvo! 0 Active 3 Served");
    // Nothing older follows.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(notify.Next(5000), "STOPPING=1");
}

TEST_F(StartupTest, ReopenSignalMovesTheCommonLogToItsNameAtOnceAndServingGoesOn)
{
    hive->Set("Logs\\HTTPD Common", "Enabled", "1");
    ServerProcess server;
    ASSERT_TRUE(server.Start(hive->Text(), dir.path(), port));
    const std::string log = dir.File("logs/HTTPD Common Log.txt");
    const std::string rotated = log + ".1";
    ASSERT_EQ(Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    ASSERT_TRUE(WaitUntil([&] { return CountLines(ReadWholeFile(log)) >= 1; }));
    ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
    const std::size_t before = CountLines(ReadWholeFile(rotated));

    ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
    // Opened again by its name, without waiting for the next line or the
    // once-a-second look.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(log); }));
    EXPECT_EQ(Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\n", 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return CountLines(ReadWholeFile(log)) == 1; }));
    EXPECT_EQ(CountLines(ReadWholeFile(rotated)), before);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(ReadWholeFile(dir.File("ERROR.TXT")), "-\r\n");
}

TEST_F(StartupTest, APortBelow1024AsAUserIsRefusedWithTheSystemsReason)
{
    if (ReadWholeFile("/proc/sys/net/ipv4/ip_unprivileged_port_start").rfind("1024", 0) != 0)
        GTEST_SKIP() << "this system lets every user bind low ports";
    constexpr uid_t kNobody = 65534;
    const uid_t user = getuid() == 0 ? kNobody : getuid();
    chmod(dir.path().c_str(), 0777);
    hive->Set("HTTPD", "Port Number", "1");
    WriteWholeFile(dir.File("hklm.reg"), hive->Text());
    TinyServer server;
    server.Launch(dir.path(), user);
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(dir.File("ERROR.TXT")).ends_with("-\r\n"); }));
    EXPECT_EQ(server.Stop(), 1);
    EXPECT_EQ(ReadWholeFile(dir.File("ERROR.TXT")),
              "Critical Error: Couldn't bind socket\r\nError: port 1: Permission denied\r\n-\r\n");
}

}  // namespace
}  // namespace kelvo::test
