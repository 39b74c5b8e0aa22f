/*
 * Checks the tray icon's tip text and its reaction to mouse messages, with a scripted menu chooser
 * standing in for the user. The connection and request totals carry on from step to step, so each
 * expected tip builds on the calls before it. In the second test the chosen command passes from
 * the chooser through OnTrayMessage to the window, whose procedure counts the destroy message.
 */
#include "server/runtime/tray_icon.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/notify_icon.h"

namespace kelvo {
namespace {

int chosenCommand = 0;
int ChooseScripted(const char* const*, const int*, int) { return chosenCommand; }

int destroyCount = 0;
std::intptr_t CountingProcedure(WindowHandle, unsigned message, std::uintptr_t, std::intptr_t)
{
    if (message == kMessageDestroy) ++destroyCount;
    return 0;
}

TEST(TrayIcon, TipCountsActiveConnectionsAndServedRequests)
{
    AddTrayIcon(nullptr);
    EXPECT_EQ(TrayTipText(), "Kelvo! 0 Active 0 Served");
    ConnectionOpened();
    for (int i = 0; i < 3; ++i) RequestServed();
    EXPECT_EQ(TrayTipText(), "Kelvo! 1 Active 3 Served");
    ConnectionClosed();
    EXPECT_EQ(TrayTipText(), "Kelvo! 0 Active 3 Served");

    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                ConnectionOpened();
                RequestServed();
                ConnectionClosed();
            }
        });
    for (auto& worker : workers) worker.join();
    // The 3 requests served earlier plus 8 threads times 500 make 4003; an increment lost between
    // threads would leave fewer.
    EXPECT_EQ(TrayTipText(), "Kelvo! 0 Active 4003 Served");
}

TEST(TrayIcon, RightButtonOpensTheMenuAndShutdownDestroysTheWindow)
{
    WindowHandle window = CreateHiddenWindow("HTTPDStatus", "Kelvo!", CountingProcedure);
    SetMenuChooser(ChooseScripted);
    chosenCommand = 0;  // dismissed
    EXPECT_EQ(OnTrayMessage(window, kTrayIconId, kMessageLeftButtonDown), 0);
    // A right click carrying another icon's id must be left unhandled.
    EXPECT_EQ(OnTrayMessage(window, kTrayIconId + 1, kMessageRightButtonDown), 0);
    EXPECT_EQ(OnTrayMessage(window, kTrayIconId, kMessageRightButtonDown), 1);
    EXPECT_EQ(destroyCount, 0);
    chosenCommand = kShutdownCommand;
    EXPECT_EQ(OnTrayMessage(window, kTrayIconId, kMessageRightButtonDown), 1);
    EXPECT_EQ(destroyCount, 1);
    EXPECT_FALSE(IsWindowAlive(window));
    SetMenuChooser(nullptr);
    ReleaseWindow(window);
}

}  // namespace
}  // namespace kelvo
