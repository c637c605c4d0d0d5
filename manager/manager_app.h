#pragma once
// The manager's start-up, in its order: the registered message, the "-t" option, the single
// instance, the library binding, the slot list, the window run modally, the final unload.
#include <string>
#include <vector>

namespace r7k::manager {

// Runs the manager with the program's arguments (argv[0] first) inside an existing QApplication;
// returns when the window closes or start-up ends early. "-t" ends the process itself.
void RunManager(const std::vector<std::string>& argv);

}  // namespace r7k::manager
