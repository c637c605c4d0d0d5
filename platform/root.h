#pragma once
#include <filesystem>
#include <string>

#include "platform/environment.h"

namespace r7k::platform {

// Every piece of machine-wide state lives below one root. R7K_ROOT relocates all of it (tests make
// their own); without it the production locations apply.
struct Roots {
  std::filesystem::path kobj;          // named objects of this user, in the layout folder
  std::filesystem::path deviceLocks;   // device mutexes of this user (inside kobj)
  std::filesystem::path hklm;          // machine registry hive
  std::filesystem::path hkcu;          // user registry hive
  std::filesystem::path services;      // service records
  std::filesystem::path devices;       // virtual devices
  std::filesystem::path programFiles;  // a test root's stand-in for installed data; empty otherwise
};

// Every layout that processes share (named mutexes, events, sections: the slot table, the token
// store's caches, the channel) lives in a folder named after this version, inside the area: a build
// whose layouts differ uses another folder, so that programs of two builds run side by side (as two
// areas do: they share the token and its device hold, not their caches; see token_store.h). Raise it
// with every change of a shared layout. Builds before the versioned folder kept their objects in the
// area itself. The virtual device folder and its protocol are not part of it.
inline constexpr int kSharedLayoutVersion = 2;
// "layout-<version>" (tests may name another, see root.cpp).
std::string LayoutFolderName();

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
