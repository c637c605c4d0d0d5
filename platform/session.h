#pragma once
// Emulated terminal sessions: a process's session is R7K_SESSION (default 1), so that memory kept per
// session can be exercised with real processes in several sessions.
#include <cstdint>
#include <vector>

namespace r7k::platform {

uint32_t CurrentProcessId();
// The own session id; read from the environment on each call.
uint32_t CurrentSessionId();
// The sessions that hold objects below the current root, and the own one; ascending.
std::vector<uint32_t> EnumerateSessions();
// The sessions that have a folder below the current root, whether it holds live objects or not;
// ascending. Cheap when called often: the list is kept while the folder of sessions is unchanged.
std::vector<uint32_t> SessionFolders();

}  // namespace r7k::platform
