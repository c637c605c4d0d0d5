/*
 * Reads the environment through secure_getenv, and finds the home folder from HOME or, failing
 * that, from the effective user's passwd entry.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace r7k::platform {

bool RunsPrivileged() { return getauxval(AT_SECURE) != 0; }

std::string GetEnv(const char* name) {
  // secure_getenv answers null whenever the process runs with AT_SECURE.
  const char* v = secure_getenv(name);
  return v ? std::string(v) : std::string();
}

std::filesystem::path HomeFolder() {
  if (const std::string home = GetEnv("HOME"); !home.empty() && home[0] == '/') return home;
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The buffer is at least 16384 bytes: sysconf may answer -1 or a small size, and both fall back
  // to 16384.
  std::vector<char> buf(size > 16384 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

}  // namespace r7k::platform
