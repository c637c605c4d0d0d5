#pragma once
// The processes of the machine as /proc shows them, and ending one at once. The program name is the
// base name of argv[0] (from /proc/<pid>/cmdline), not the kernel's 15-character command name.
#include <sys/types.h>

#include <string>
#include <vector>

namespace r7k::platform {

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;     // real user id
  std::string name;  // base name of argv[0]; empty for kernel threads and vanished processes
};

// Every process readable now, in increasing pid order.
std::vector<ProcessEntry> ListProcesses();

// The base name of a path or argv[0] ("/usr/bin/x" gives "x").
std::string ProgramBaseName(const std::string& path);

// Ends a process at once (SIGKILL); false when it cannot be signalled.
bool KillProcess(pid_t pid);

}  // namespace r7k::platform
