#pragma once
#include <filesystem>
#include <string>

namespace r7k::platform {

// Every piece of machine-wide state lives below one root. R7K_ROOT relocates all of it (tests make
// their own); without it the production locations apply.
struct Roots {
  std::filesystem::path kobj;        // named objects of this user
  std::filesystem::path deviceLocks; // device mutexes, machine-wide
  std::filesystem::path hklm;        // machine registry hive
  std::filesystem::path hkcu;        // user registry hive
  std::filesystem::path services;    // service records
  std::filesystem::path devices;     // virtual devices
  std::filesystem::path programFiles; // a test root's stand-in for installed data; empty otherwise
};

// Reads the environment on each call, so a test may set R7K_ROOT before it uses the layer.
Roots CurrentRoots();

// Creates a directory (and its parents) with the given mode, set explicitly whatever the umask.
bool EnsureDirectory(const std::filesystem::path& dir, unsigned mode);

// Reads an environment variable; empty when unset.
std::string GetEnv(const char* name);

}  // namespace r7k::platform
