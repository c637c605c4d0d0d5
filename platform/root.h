#pragma once
#include <filesystem>
#include <string>

#include "platform/environment.h"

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

// R7K_ROOT is read on each call, so a test may set it before it uses the layer. Without it the
// named objects live in the user's area (UserArea), which is decided once per process.
Roots CurrentRoots();

// The places the user's area is chosen from.
struct UserAreaPlaces {
  std::filesystem::path shmBase;   // <shmBase>/r7k-<uid>, or a private folder beside it
  std::filesystem::path stateDir;  // the record of that private folder (ResolveUserArea)
};

// The places of this process: /dev/shm, and the state folder below the home (from the environment,
// never under raised privileges, see environment.h).
UserAreaPlaces DefaultUserAreaPlaces();

// The user's area from those places. Empty when there is no usable place: the reason goes to
// standard error.
std::filesystem::path DecideUserArea(const UserAreaPlaces& places);

// The user's area of this process: decided once (DecideUserArea over DefaultUserAreaPlaces) and
// never changed while the process runs, so that every part of the process (the objects, the
// message bus, the device folder, the sessions) meets the other processes of the user in the same
// folder. A process whose effective user changes decides again. When no area could be decided this
// is the usual name below /dev/shm, which the object calls then refuse as not the user's own.
const std::filesystem::path& UserArea();

// The area below `base`: `base`/r7k-<uid>. That name can be taken
// first by anybody; when it is not this user's own folder, the area is a private folder made with
// mkdtemp beside it, whose name is kept in `stateDir` (made 0700, this user's only). The decision is
// taken under a lock in `stateDir`, and a valid record wins over the usual name, so all of the
// user's processes meet in the same folder, also after whoever held the name has let it go. Empty
// when there is no usable place: the reason goes to standard error.
std::filesystem::path ResolveUserArea(const std::filesystem::path& base, const std::filesystem::path& stateDir);

// Creates a directory (and its parents) with the given mode, set explicitly whatever the umask.
// A symbolic link where the directory should be is refused, never followed.
bool EnsureDirectory(const std::filesystem::path& dir, unsigned mode);

}  // namespace r7k::platform
