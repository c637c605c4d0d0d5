#pragma once
#include <filesystem>
#include <string>

namespace r7k::platform {

// Every piece of machine-wide state lives below one root. R7K_ROOT relocates all of it (tests make
// their own); without it the production locations apply.
struct Roots {
  std::filesystem::path kobj;          // named objects of this user
  std::filesystem::path deviceLocks;   // device mutexes of this user (inside kobj)
  std::filesystem::path hklm;          // machine registry hive
  std::filesystem::path hkcu;          // user registry hive
  std::filesystem::path services;      // service records
  std::filesystem::path devices;       // virtual devices
  std::filesystem::path programFiles;  // a test root's stand-in for installed data; empty otherwise
};

// Reads the environment on each call, so a test may set R7K_ROOT before it uses the layer.
Roots CurrentRoots();

// The user's area when no runtime folder is set: `base`/r7k-<uid>. That name can be taken first by
// anybody; when it is not this user's own folder, the area is a private folder made with mkdtemp
// beside it, whose name is kept in `stateDir` (made 0700, this user's only), so that all of the
// user's processes meet in the same one. Empty when there is no usable place: the reason goes to
// standard error.
std::filesystem::path ResolveUserArea(const std::filesystem::path& base, const std::filesystem::path& stateDir);

// Creates a directory (and its parents) with the given mode, set explicitly whatever the umask.
bool EnsureDirectory(const std::filesystem::path& dir, unsigned mode);

// Reads an environment variable; empty when unset.
std::string GetEnv(const char* name);

}  // namespace r7k::platform
