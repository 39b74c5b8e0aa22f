/*
 * Checks where diagnostic reports go and in what form. Reports normally become lines in a file,
 * and a critical error also raises a flag and posts a destroy message to the main queue; while a
 * sink is set, the reports go to it and neither the file nor the queue is touched. The file path,
 * the sink and the queue are shared by the whole process, so each test sets the path it needs.
 */
#include "server/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvo {
namespace {

using test::ReadWholeFile;
using test::TempDir;
using test::WriteWholeFile;

// The extra line is put into the file between two reports, so a writer that truncated it would
// lose "kept". The critical text brings its own newline and still gets CR LF, which gives
// "\n\r\n".
TEST(Diagnostics, LinesAreAppendedWithTheirPrefixesAndCrLf)
{
    TempDir dir;
    const std::string path = dir.File("ERROR.TXT");
    SetDiagnosticFilePath(path.c_str());
    LogError("first");  // creates the file
    WriteWholeFile(path, ReadWholeFile(path) + "kept\r\n");
    LogError("second");
    CriticalError("Failure to start up winsock\n");
    WriteShutdownMark();
    EXPECT_EQ(ReadWholeFile(path),
              "Error: first\r\nkept\r\nError: second\r\nCritical Error: Failure to start up winsock\n\r\n-\r\n");
    EXPECT_TRUE(CriticalErrorRaised());

    // The destroy request reached the main window's queue.
    Message message{};
    bool destroyPosted = false;
    while (MessageQueue::Main().Peek(&message)) destroyPosted |= message.message == kMessageDestroy;
    EXPECT_TRUE(destroyPosted);
}

TEST(Diagnostics, DivertedReportsReachTheSinkAloneWithTheCauseAfterTheCriticalError)
{
    TempDir dir;
    const std::string path = dir.File("ERROR.TXT");
    SetDiagnosticFilePath(path.c_str());
    Message message{};
    while (MessageQueue::Main().Peek(&message)) {
    }
    // The sink is a lambda without captures, so it can reach the list only if the list is static.
    // Clearing it allows the test to be repeated in one process.
    static std::vector<std::string> reports;
    reports.clear();
    DivertDiagnostics([](DiagnosticKind kind, std::string_view text) {
        reports.push_back((kind == kDiagnosticCritical ? "critical " : "error ") + std::string(text));
    });
    LogError("survived");
    CriticalError("Couldn't bind socket", "port 80: Permission denied");
    WriteShutdownMark();
    // A null sink ends the diversion; the critical error at the end of the test then creates the
    // file.
    DivertDiagnostics(nullptr);
    EXPECT_EQ(reports, (std::vector<std::string>{"error survived", "critical Couldn't bind socket",
                                                 "error port 80: Permission denied"}));
    EXPECT_FALSE(test::FileExists(path));
    EXPECT_TRUE(CriticalErrorRaised());
    // No shutdown was asked for.
    bool destroyPosted = false;
    while (MessageQueue::Main().Peek(&message)) destroyPosted |= message.message == kMessageDestroy;
    EXPECT_FALSE(destroyPosted);

    CriticalError("Couldn't bind socket", "port 80: Permission denied");
    EXPECT_EQ(ReadWholeFile(path), "Critical Error: Couldn't bind socket\r\nError: port 80: Permission denied\r\n");
}

TEST(Diagnostics, FileLivesInTheStartUpWorkingDirectory)
{
    TempDir dir;
    std::error_code error;
    const std::filesystem::path previous = std::filesystem::current_path(error);
    ASSERT_FALSE(error);
    std::filesystem::current_path(dir.path(), error);
    ASSERT_FALSE(error);
    InitDiagnostics(nullptr);
    // Going back before the path is read shows that InitDiagnostics fixed the full path when it
    // was called.
    std::filesystem::current_path(previous, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(std::string(GetDiagnosticFilePath()), dir.File("ERROR.TXT"));
    std::filesystem::current_path("/", error);
    ASSERT_FALSE(error);
    InitDiagnostics(nullptr);
    std::filesystem::current_path(previous, error);
    ASSERT_FALSE(error);
    EXPECT_STREQ(GetDiagnosticFilePath(), "/ERROR.TXT");
}

TEST(Diagnostics, ConcurrentWritersNeverInterleaveALine)
{
    TempDir dir;
    SetDiagnosticFilePath(dir.File("ERROR.TXT").c_str());
    std::vector<std::thread> writers;
    const std::string text(300, 'z');
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) LogError(text);
        });
    for (auto& writer : writers) writer.join();
    std::string all = ReadWholeFile(dir.File("ERROR.TXT"));
    const std::string line = "Error: " + text + "\r\n";
    // Eight threads write 200 lines each, 1600 in all. A line is 7 + 300 + 2 = 309 bytes, so the
    // file must hold 494400. All lines are equal, so the order of the threads does not matter.
    ASSERT_EQ(all.size(), line.size() * 1600);
    for (std::size_t at = 0; at < all.size(); at += line.size()) ASSERT_EQ(all.compare(at, line.size(), line), 0);
}

}  // namespace
}  // namespace kelvo
