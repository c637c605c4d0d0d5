#pragma once
// What the manager decides at start-up before it shows anything: the instance text, the "-t" and
// "--help" options and which running manager "-t" ends, and the role the program's name gives.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace r7k::manager {

// The base of the names of the registered message that brings a running manager to the front and
// of the single-instance mutex (see InstanceName).
inline constexpr std::u16string_view kInstanceText =
    u"0x06c0434e,0x9a1f,0x4bdf,0x81, 0xc4, 0xf7, 0x81, 0x4f, 0x14, 0x38, 0x8f";

// A program file by its identity: another path or a symbolic link to the same file is the same
// program; a rebuilt or reinstalled file is another one.
struct ProgramFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const ProgramFile&) const = default;
};

// The file at `path` (links followed); none when it cannot be read.
std::optional<ProgramFile> ProgramFileAt(const std::string& path);
// The program file a process runs (its /proc/<pid>/exe); none when the process is gone or not ours.
std::optional<ProgramFile> ProgramFileOf(pid_t pid);
// The R7K_ROOT a process was started with ("" when unset or empty); none when its environment
// cannot be read.
std::optional<std::string> RootOf(pid_t pid);

// One installation of the manager is one program file under one R7K_ROOT; the root already separates
// the named objects, the program file is part of the names. So two installations (a build tree and
// the installed package) run side by side, each once.
std::u16string InstanceName(const ProgramFile& program);

// The exit status of a manager that ended another one with "-t" (a still-running process's code).
inline constexpr int kTerminatedExitCode = 259;

// The names the manager runs under; the role follows the name.
inline constexpr std::string_view kProgramNames[] = {"R7K_Manager", "R7K_Manager_ADMIN", "R7KManager",
                                                     "R7K_Manager_SUPERUSER"};

inline constexpr std::string_view kRoleAdmin = "Admin";
inline constexpr std::string_view kRoleSuperUser = "SuperUser";
inline constexpr std::string_view kRoleEndUser = "End User";

// The role of a program started as `argv0`: "Admin" for R7K_Manager_ADMIN, "SuperUser" for
// R7K_Manager_SUPERUSER, "End User" for every other name (compared without regard to case).
std::string_view RoleFromProgramName(std::string_view argv0);

// Whether the arguments after the program name hold the option "-t" (any case, the whole token).
bool HasTerminateOption(const std::vector<std::string>& args);

// Whether the arguments after the program name ask for the usage: "--help" or "-h" (any case).
bool HasHelpOption(const std::vector<std::string>& args);
// The usage "--help" prints for a program started as `argv0`: its options and its roles.
std::string Usage(std::string_view argv0);

// Whether a process belongs to this installation: the same program file and the same R7K_ROOT.
using SameInstallationFn = std::function<bool(pid_t)>;
// The test of the running process: its own program file and root against the other's.
SameInstallationFn SameInstallationAsThisProcess();

// The first process of `processes` that is a manager of user `uid` other than `self`: a manager's
// program name and, by `sameInstallation`, this installation's program file and root.
std::optional<pid_t> FindManagerToEnd(const std::vector<platform::ProcessEntry>& processes, uid_t uid, pid_t self,
                                      const SameInstallationFn& sameInstallation);

// Ends process `pid` at once when it still belongs to this installation at the moment of the signal
// (a process handle is taken first, so a pid used again meanwhile is never hit); false otherwise.
bool EndManager(pid_t pid, const SameInstallationFn& sameInstallation);

}  // namespace r7k::manager
