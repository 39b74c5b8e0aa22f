/*
 * Carries out a command-line option and returns its exit status, or sets the process title and
 * runs the server.
 */
#include "platform/notify_icon.h"
#include "server/runtime/command_line.h"
#include "server/runtime/server_main.h"

int main(int argc, char** argv, char** envp)
{
    const kelvo::ServerCommand command = kelvo::ReadServerCommand(argc, argv);
    if (command != kelvo::kCommandServe) return kelvo::RunServerCommand(command);
    kelvo::InitProcessTitle(argc, argv, envp);
    return kelvo::WinMain();
}
