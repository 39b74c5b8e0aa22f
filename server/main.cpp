/*
 * Prepares the process title first, then exits with the server loop's result.
 */
#include "platform/notify_icon.h"
#include "server/runtime/server_main.h"

int main(int argc, char** argv, char** envp)
{
    kelvo::InitProcessTitle(argc, argv, envp);
    return kelvo::WinMain();
}
