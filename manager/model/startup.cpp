/*
 * Makes the start-up decisions from the program name, the arguments and /proc: the role from the
 * base name of argv[0], the -t and help options, and an instance name built from the program
 * file's device and inode. For -t, SameInstallationAsThisProcess captures this process's program
 * file and R7K_ROOT once. FindManagerToEnd passes each of the user's candidates through that test,
 * and EndManager applies it again after pinning the process with a pidfd, just before sending
 * SIGKILL. Name and option comparisons ignore ASCII case.
 */
#include "manager/model/startup.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/environment.h"
#include "platform/text.h"

namespace r7k::manager {
namespace {
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds only A to Z; every other byte, UTF-8 included, must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

std::string_view RoleFromProgramName(std::string_view argv0) {
  // Takes the text after the last slash; e.g. "/opt/bin/r7k_manager_admin" gives
  // "r7k_manager_admin", which matches the Admin role.
  std::string_view name =
      argv0.substr(argv0.find_last_of('/') == std::string_view::npos ? 0 : argv0.find_last_of('/') + 1);
  if (SameIgnoringCase(name, "R7K_Manager_ADMIN")) return kRoleAdmin;
  if (SameIgnoringCase(name, "R7K_Manager_SUPERUSER")) return kRoleSuperUser;
  return kRoleEndUser;
}

bool HasTerminateOption(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return SameIgnoringCase(a, "-t"); });
}

bool HasHelpOption(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return SameIgnoringCase(a, "--help") || SameIgnoringCase(a, "-h"); });
}

std::string Usage(std::string_view argv0) {
  std::string_view name =
      argv0.substr(argv0.find_last_of('/') == std::string_view::npos ? 0 : argv0.find_last_of('/') + 1);
  // An empty argv[0], or one ending in a slash, falls back to a default name.
  if (name.empty()) name = "R7KManager";
  std::string usage = "Usage: " + std::string(name) + " [-t]\n";
  usage +=
      "Opens the token manager's window; a second start brings the running window to the front instead.\n"
      "  -t          ends this user's running manager (of this installation) and opens no window\n"
      "  -h, --help  prints this text\n"
      "Qt's own options (for example -platform offscreen) are taken too. The role follows the program's\n"
      "name: R7K_Manager_ADMIN is the Admin, R7K_Manager_SUPERUSER the SuperUser, any other name the End User.\n";
  return usage;
}

std::optional<ProgramFile> ProgramFileAt(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link and its target give one identity.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ProgramFile{st.st_dev, st.st_ino};
}

std::optional<ProgramFile> ProgramFileOf(pid_t pid) { return ProgramFileAt("/proc/" + std::to_string(pid) + "/exe"); }

std::optional<std::string> RootOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole environment, whose entries are separated by NUL bytes.
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  constexpr std::string_view kKey = "R7K_ROOT=";
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    // The last entry may lack a closing NUL.
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + at, end - at);
    // The first entry with the key wins; a missing key gives an empty string, the same as an empty
    // value.
    if (entry.substr(0, kKey.size()) == kKey) return std::string(entry.substr(kKey.size()));
    at = end + 1;
  }
  return std::string();
}

std::u16string InstanceName(const ProgramFile& program) {
  char suffix[64];
  // E.g. device 0x803 and inode 0x1a2b give the suffix " 803:1a2b", appended to the base text.
  std::snprintf(suffix, sizeof suffix, " %llx:%llx", static_cast<unsigned long long>(program.device),
                static_cast<unsigned long long>(program.inode));
  return std::u16string(kInstanceText) + platform::Utf16(suffix);
}

SameInstallationFn SameInstallationAsThisProcess() {
  // Captured once, so every later test compares against this process's file and root as they were
  // here.
  const std::optional<ProgramFile> program = ProgramFileAt("/proc/self/exe");
  const std::string ownRoot = platform::GetEnv("R7K_ROOT");
  return [program, ownRoot](pid_t pid) {
    // A missing own identity, a process that is gone, or a different file fails the test.
    if (!program || ProgramFileOf(pid) != program) return false;
    const std::optional<std::string> other = RootOf(pid);
    // An unreadable environment counts as another installation.
    return other && *other == ownRoot;
  };
}

std::optional<pid_t> FindManagerToEnd(const std::vector<platform::ProcessEntry>& processes, uid_t uid, pid_t self,
                                      const SameInstallationFn& sameInstallation) {
  for (const auto& p : processes) {
    // This process and other users' processes are never candidates.
    if (p.pid == self || p.uid != uid) continue;
    const bool named = std::any_of(std::begin(kProgramNames), std::end(kProgramNames),
                                   [&](std::string_view name) { return SameIgnoringCase(p.name, name); });
    // The first match in list order wins; the name check runs before the /proc reads.
    if (named && sameInstallation(p.pid)) return p.pid;
  }
  return std::nullopt;
}

bool EndManager(pid_t pid, const SameInstallationFn& sameInstallation) {
  // The handle pins the process: checked after it is taken, the pid cannot name another one any more.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a handle (e.g. the process has already ended), nothing is signalled.
  if (handle < 0) return false;
  const bool ended = sameInstallation(pid) && ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0;
  ::close(handle);
  return ended;
}

}  // namespace r7k::manager
