#pragma once
// The manager's start-up, in its order: the registered message, the "-t" option, the single
// instance, the library binding, the slot list, the window run modally, the final unload.
#include <string>
#include <vector>

namespace r7k::manager {

// The program's status when the library cannot be bound or the slot list cannot be read.
inline constexpr int kStartFailedExitCode = 1;

// Runs the manager with the program's arguments (argv[0] first) inside an existing QApplication;
// returns the program's status when the window closes or start-up ends early (0, or
// kStartFailedExitCode after the library's or the slot list's error box). "-t" ends the process itself.
int RunManager(const std::vector<std::string>& argv);

}  // namespace r7k::manager
