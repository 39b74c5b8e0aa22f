// The real window on a hive the server refuses, saved after an edit
// elsewhere, and the real server started from what it saved.
#include <QListWidget>
#include <QPushButton>

#include "tests/control_panel/qt/qt_fixture.h"
#include "tests/e2e/server_harness.h"

namespace kelvo::qt::test {
namespace {

using kelvo::test::Exchange;
using kelvo::test::FreePort;
using kelvo::test::HiveBuilder;
using kelvo::test::IsHelloResponse;
using kelvo::test::ReadWholeFile;
using kelvo::test::ServerProcess;

using SavedHiveTest = QtPanelTest;

// Takes one registry through a failed server start, a password edit in the dialog and a second
// server start. All three share the fixture's registry, so the last server reads what Apply wrote.
// The failed start has to come first: once the dialog has saved, the count that causes the refusal
// is gone.
TEST_F(SavedHiveTest, AGroupCountAboveTheGroupsPresentIsRepairedByAnEditOfAUser)
{
    const int port = FreePort();
    kelvo::test::MakeDirectory(temp.File("www"));
    kelvo::test::MakeDirectory(temp.File("work"));
    kelvo::test::WriteWholeFile(temp.File("www/hello.txt"), "hello, world\n");
    HiveBuilder hive(port);
    hive.Mapping("/", temp.File("www"), false).User("demo", "Secret").Group("staff", {"demo"});
    // Only staff was added, so a count of 2 promises a second group that isn't there.
    hive.Set("Groups", "Number of Groups", "2");
    kelvo::test::WriteWholeFile(temp.File("refused.reg"), hive.Text());
    ASSERT_EQ(ImportRegistryFile(temp.File("refused.reg").c_str()), 0) << LastRegistryError();

    ServerProcess refused;
    EXPECT_FALSE(refused.Start(registry.Contents(), temp.File("work"), port));
    EXPECT_NE(ReadWholeFile(temp.File("work/ERROR.TXT")).find("Couldn't get enumed Group Name from registry"),
              std::string::npos);

    Open();
    ClickTab(3);
    auto* users = Find<QListWidget>("UserList");
    Click(users->viewport(), users->visualItemRect(users->item(0)).center());
    auto* password = Find<QLineEdit>("CurUserPasswordText");
    TypeInto(password, "Other");
    // Tab moves the focus out of the password box before the Apply button is looked at.
    PressTab();
    auto* apply = Find<QPushButton>("ApplyButton");
    ASSERT_TRUE(apply->isEnabled());
    Click(apply);
    EXPECT_FALSE(apply->isEnabled());
    // The test edits only a user's password, so the count going from 2 to 1 is the save's own
    // doing.
    EXPECT_NE(Export("Groups").find("\"Number of Groups\"=\"1\""), std::string::npos) << Export("Groups");

    // Same port and work folder as the refused start; only the registry contents differ.
    ServerProcess server;
    ASSERT_TRUE(server.Start(registry.Contents(), temp.File("work"), port)) << server.Stderr();
    EXPECT_TRUE(IsHelloResponse(Exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvo::qt::test
