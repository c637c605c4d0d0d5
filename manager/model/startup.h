#pragma once
// What the manager decides at start-up before it shows anything: the instance text, the "-t" option
// and which running manager it ends, and the role the program's name gives.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace r7k::manager {

// Names both the registered message that brings a running manager to the front and the
// single-instance mutex.
inline constexpr std::u16string_view kInstanceText =
    u"0x06c0434e,0x9a1f,0x4bdf,0x81, 0xc4, 0xf7, 0x81, 0x4f, 0x14, 0x38, 0x8f";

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

// The first process of `processes` that is a manager of user `uid` other than `self`.
std::optional<pid_t> FindManagerToEnd(const std::vector<platform::ProcessEntry>& processes, uid_t uid, pid_t self);

}  // namespace r7k::manager
