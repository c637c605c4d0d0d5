#pragma once
// Named kernel objects: the file behind each name and the per-process table of open objects.
//
// Every object is one small file below the root, mapped shared. Each process that holds a handle keeps
// one shared flock on it; a file that nobody holds is stale and counts as absent (a create
// re-initialises it in place). Decisions about life and death (open, create, last close) are taken
// under one exclusive flock of the area's ".lock" file, so they never interleave between processes.
// Every area is the user's own: folders 0700 and files 0600, owned by the user, whatever the umask.
// A process keeps one descriptor and one mapping per object, shared by all of its handles.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <utility>

#include "platform/lock_wait.h"
#include "platform/rc.h"

namespace r7k::platform {

// Where an object lives: the user's named objects, or the mutexes of the token devices (a folder of
// their own inside the user's area). Both are private to the user: processes of other users are kept
// off a token by a lock on the device itself (see the device seam), never by a shared folder.
enum class Scope { User, Device };

enum class ObjectKind : uint8_t { Mutex, Event, Section, EventHub };

namespace kobj {

// The file behind an object name as the system builds it: "Global\\X", "Local\\X", "Session\\3\\X" or
// a bare "X" (the own session's area, or the global one in session 0). Characters that cannot stand in
// a file name are escaped; over-long names end in a hash. Empty when the name is unusable.
std::filesystem::path ObjectPath(std::u16string_view name, ObjectKind kind, Scope scope);

// A file directly in the area of `scope` below the current root (".lock", ".events").
std::string AreaFile(Scope scope, const char* leaf);

// Folder of the emulated session `id` below the current root.
std::filesystem::path SessionFolder(uint32_t id);

// Whether a process of a build from before the layout folder (see kSharedLayoutVersion) holds a
// global object in the area of the current root just now. Such a build shares nothing with this one
// and does not move the token's change mark; its writes are told apart only by the token's index.
bool EarlierLayoutInUse();

// Layout shared by the object kinds: a u32 magic at offset 0; a mutex keeps its pthread mutex here.
constexpr size_t kMutexOffset = 16;

struct Entry {
  pid_t pid = 0;  // the process whose table holds the entry; a forked child never uses its parent's
  std::string path;
  std::filesystem::path lockFile;
  ObjectKind kind = ObjectKind::Section;
  Scope scope = Scope::User;
  int fd = -1;
  uint8_t* base = nullptr;
  size_t size = 0;
  int refs = 0;  // handles of this process; guarded by the table lock
  // A mutex's owner (thread id, thread start time) that this process has waited the whole lock limit
  // for while it was stopped: not waited for again while it stays stopped.
  std::atomic<uint64_t> stalledOwner{0};
  std::atomic<uint64_t> stalledOwnerStart{0};
};

// Initialises a freshly created (or stale, re-used) object; its bytes are zero on entry.
using Init = std::function<bool(uint8_t* base, size_t size)>;
// Checks an existing object before it is handed out (size, magic).
using Check = std::function<bool(const uint8_t* base, size_t size)>;

enum class Mode { Open, Create };

// Takes a handle on the object. Open: kOk or kAbsent. Create: kOk when this call created (or
// re-initialised) it, kExisted when a live one was opened. `createSize` is the size of a new object.
std::pair<Rc, Entry*> Acquire(std::u16string_view name, ObjectKind kind, Scope scope, Mode mode, size_t createSize,
                              const Init& init, const Check& check);
// Same, for an object given by its file (the event hub).
std::pair<Rc, Entry*> AcquirePath(const std::filesystem::path& path, const std::filesystem::path& lockFile,
                                  ObjectKind kind, Scope scope, Mode mode, size_t createSize, const Init& init,
                                  const Check& check);

// Drops one handle. The last handle of the process unmaps the object and drops the process's flock,
// unless a thread of this process still owns a mutex inside it: such an entry is kept until that
// owner has let go (a robust mutex must stay mapped while its owner's robust list points into it).
void Release(Entry* entry);

// The calling thread's id, looked up again in a child after a fork (a thread-local copy of the
// parent's id would make the child believe it owns what the parent's thread owns).
pid_t ThreadId();

}  // namespace kobj
}  // namespace r7k::platform
