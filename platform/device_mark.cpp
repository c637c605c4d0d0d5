#include "platform/device_mark.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/virtual_device_protocol.h"

namespace r7k::platform {

namespace {

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The file whose times are the mark: the node itself, or a virtual device's lock file.
std::string MarkFile(const std::string& path, const struct stat& node) {
  return S_ISSOCK(node.st_mode) ? vdev::BesideSocket(path, vdev::kLockSuffix) : path;
}

}  // namespace

Rc ReadDeviceMark(const std::string& path, DeviceMark& out) {
  out = DeviceMark{};
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return errno == ENOENT || errno == ENOTDIR ? kAbsent : kFailure;
  out.device = node.st_dev;
  out.inode = node.st_ino;
  out.made = Ns(node.st_ctim);
  const std::string file = MarkFile(path, node);
  if (file == path) {
    out.modified = Ns(node.st_mtim);
    out.changed = Ns(node.st_ctim);
    return kOk;
  }
  struct stat mark {};
  if (::stat(file.c_str(), &mark) != 0) return errno == ENOENT ? kOk : kFailure;  // never held yet
  out.modified = Ns(mark.st_mtim);
  out.changed = Ns(mark.st_ctim);
  return kOk;
}

Rc TouchDeviceMark(const std::string& path) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) return errno == ENOENT ? kAbsent : kFailure;
  const std::string file = MarkFile(path, node);
  // Both times "now": allowed to whoever may write to the file, owner or not.
  return ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) == 0 ? kOk : kFailure;
}

}  // namespace r7k::platform
