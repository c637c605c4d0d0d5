#pragma once
// The one reader of the process's environment for the whole project (platform, module, provider,
// manager and tools), and the facts about the process's own identity that the defaults rest on.
//
// A process that runs with raised privileges (a setuid or setgid program, or one with file
// capabilities: the kernel's AT_SECURE) was started by somebody it must not trust, with an
// environment of the caller's making. PAM stacks of su and sudo load PKCS#11 modules in exactly such
// processes. There every variable reads as unset, so nothing can relocate the process's state
// (R7K_ROOT, XDG_RUNTIME_DIR, HOME, XDG_STATE_HOME, XDG_CONFIG_HOME) or change its behaviour
// (R7K_SESSION, R7K_NO_REAL_DEVICES, R7K_LOCK_WAIT_MS, the test hooks, ...): the defaults apply.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace r7k::platform {

// True when the process runs with raised privileges (AT_SECURE).
bool RunsPrivileged();

// A variable of the environment; empty when unset, and always empty when RunsPrivileged().
std::string GetEnv(const char* name);

// The home folder of the process's own user: HOME when it is an absolute path (never under
// raised privileges), else the home of the effective user's passwd entry. Under raised privileges
// the process's state belongs to the identity it runs as (for a setuid-root program, root), not to
// the caller, whose HOME could point anywhere. Empty when neither is known.
std::filesystem::path HomeFolder();

}  // namespace r7k::platform
