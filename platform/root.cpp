#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace r7k::platform {
namespace fs = std::filesystem;

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Roots CurrentRoots() {
  Roots r;
  std::string root = GetEnv("R7K_ROOT");
  if (!root.empty()) {
    fs::path base(root);
    r.kobj = base / "kobj";
    r.deviceLocks = base / "kobj" / "Devices";
    r.hklm = base / "registry" / "HKLM";
    r.hkcu = base / "registry" / "HKCU";
    r.services = base / "services";
    r.devices = base / "dev";
    r.programFiles = base / "programfiles";
    return r;
  }
  std::string runtime = GetEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty())
    r.kobj = fs::path(runtime) / "r7k";
  else
    r.kobj = fs::path("/dev/shm") / ("r7k-" + std::to_string(getuid()));
  r.deviceLocks = "/dev/shm/r7k-devices";
  r.hklm = "/etc/r7k";
  std::string config = GetEnv("XDG_CONFIG_HOME");
  if (config.empty()) config = GetEnv("HOME") + "/.config";
  r.hkcu = fs::path(config) / "r7k";
  r.services = "/var/lib/r7k";
  r.devices = r.kobj / "dev";
  // Empty: an install keeps its data beside its programs (install_layout.h).
  return r;
}

bool EnsureDirectory(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) EnsureDirectory(dir.parent_path(), 0755);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  ::chmod(dir.c_str(), mode);
  return fs::is_directory(dir, ec);
}

}  // namespace r7k::platform
