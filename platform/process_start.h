#pragma once
// Starting programs that nobody waits for: the program runs in a grandchild, so no zombie is left
// behind, optionally in a session of its own or as another user.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace r7k::platform {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct DetachedStart {
  std::vector<std::string> argv;  // argv[0] is the program; without a '/' it is looked for on PATH
  bool newSession = false;
  std::optional<Credentials> as;  // drop to this user before the program runs
  std::string directory;          // empty: the caller's
};

// Splits a command line as the old program host did: blanks and tabs separate words; double quotes
// group blanks into a word and are removed.
std::vector<std::string> SplitCommandLine(const std::string& line);

// True when the program was executed; `pid` (optional) gets its process id. A failed drop of the
// user, change of folder or exec ends the child and answers false.
bool StartDetached(const DetachedStart& start, pid_t* pid = nullptr);

// The user who elevated this process: when it runs as root and was started through sudo (SUDO_UID
// and SUDO_GID) or pkexec (PKEXEC_UID), that user's ids and groups; nullopt otherwise.
std::optional<Credentials> InvokingUser();

// Starts `file` without elevation: as the invoking user when elevated, else directly. An executable
// file is run; any other file is opened with xdg-open when that is installed. `parameters` are
// split into words after the file; `directory` is the folder it starts in (empty: the caller's).
bool StartUnelevated(const std::string& file, const std::string& parameters, const std::string& directory,
                     pid_t* pid = nullptr);
// The same start without any drop of the user (the road of systems without elevation).
bool StartProgram(const std::string& file, const std::string& parameters, const std::string& directory,
                  pid_t* pid = nullptr);

}  // namespace r7k::platform
