#include "platform/device_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/root.h"
#include "platform/virtual_device_protocol.h"

namespace r7k::platform {
namespace {

constexpr const char* kResumeFile = ".resume";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::chrono::nanoseconds ReadClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

bool ParseUevent(const uint8_t* msg, size_t size, DeviceEvent& out) {
  if (!msg || size == 0) return false;
  std::string_view all(reinterpret_cast<const char*>(msg), size);
  std::string_view action, subsystem, devname;
  size_t pos = 0;
  bool first = true;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view field = all.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      if (field.find('@') == std::string_view::npos) return false;  // not a kernel message
      continue;
    }
    if (StartsWith(field, "ACTION=")) action = field.substr(7);
    else if (StartsWith(field, "SUBSYSTEM=")) subsystem = field.substr(10);
    else if (StartsWith(field, "DEVNAME=")) devname = field.substr(8);
  }
  if (action != "add" && action != "remove") return false;
  // DEVNAME is relative to /dev; nothing may lead out of it.
  if (devname.empty() || devname.find("..") != std::string_view::npos || devname.front() == '/') return false;
  if (subsystem == "hidraw") {
    out.cls = DeviceClass::kHid;
  } else if (subsystem == "block" && StartsWith(devname, "sr")) {
    out.cls = DeviceClass::kCdRom;
  } else {
    return false;
  }
  out.kind = action == "add" ? DeviceEvent::kArrival : DeviceEvent::kRemoval;
  out.path = "/dev/" + std::string(devname);
  return true;
}

bool ResumeDetector::Check(std::chrono::nanoseconds offset) {
  if (!m_started) {
    m_started = true;
    m_last = offset;
    return false;
  }
  const bool jumped = offset - m_last > kThreshold;
  m_last = offset;
  return jumped;
}

std::chrono::nanoseconds ResumeDetector::CurrentOffset() {
  return ReadClock(CLOCK_BOOTTIME) - ReadClock(CLOCK_MONOTONIC);
}

DeviceNotifier::DeviceNotifier() { m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

DeviceNotifier::~DeviceNotifier() {
  Close();
  UnwatchOwnerMarker();
  DropOwnerMarker();
  if (m_wake >= 0) ::close(m_wake);
}

namespace {
std::string OwnerMarkerPath() { return (CurrentRoots().devices / DeviceNotifier::kOwnerMarker).string(); }

// A named pipe of the device folder opened for `access` (O_RDONLY to wait, O_RDWR to hold it: a
// pipe opened for writing alone fails while nobody reads it), made when missing; -1 when that
// fails. Neither open blocks. A file there that is not a pipe of the user's own (left by an earlier
// kind of marker) is replaced once.
int OpenFolderPipe(const std::string& path, int access) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENXIO) return -1;
    struct stat st = {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) return fd;
    if (fd >= 0) ::close(fd);
    if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(path.c_str());
  }
  return -1;
}
}  // namespace

Rc DeviceNotifier::WatchOwnerMarker() {
  UnwatchOwnerMarker();
  if (!EnsureDirectory(CurrentRoots().devices.string(), 0700)) return kFailure;
  m_ownerWatch = OpenFolderPipe(OwnerMarkerPath(), O_RDONLY);
  return m_ownerWatch >= 0 ? kOk : kFailure;
}

void DeviceNotifier::UnwatchOwnerMarker() {
  if (m_ownerWatch >= 0) ::close(m_ownerWatch);
  m_ownerWatch = -1;
}

bool DeviceNotifier::WaitOwnerChange(int timeoutMs) {
  if (m_wake < 0) return false;
  pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_ownerWatch, POLLIN, 0}};
  const int r = ::poll(fds, m_ownerWatch >= 0 ? 2 : 1, std::max(timeoutMs, 0));
  if (r > 0 && fds[0].revents) return false;
  if (r > 0 && fds[1].revents) {
    // Nobody writes to the marker; whatever came is dropped.
    char buf[256];
    while (::read(m_ownerWatch, buf, sizeof buf) > 0) {
    }
  }
  return true;
}

void DeviceNotifier::HoldOwnerMarker() {
  if (m_ownerHold >= 0) return;
  if (!EnsureDirectory(CurrentRoots().devices.string(), 0700)) return;
  m_ownerHold = OpenFolderPipe(OwnerMarkerPath(), O_RDWR);
}

void DeviceNotifier::DropOwnerMarker() {
  if (m_ownerHold >= 0) ::close(m_ownerHold);
  m_ownerHold = -1;
}

Rc DeviceNotifier::Open() {
  if (m_wake < 0) return kFailure;
  if (m_bell >= 0) return kOk;
  m_dir = CurrentRoots().devices.string();
  if (!EnsureDirectory(m_dir, 0700)) return kFailure;
  // Open for reading and writing: the pipe never reads as ended, and a ring finds a reader.
  m_bell = OpenFolderPipe(m_dir + "/" + kBell, O_RDWR);
  if (m_bell < 0) return kFailure;
  m_folder = LookAtFolder();
  if (GetEnv("R7K_NO_REAL_DEVICES") != "1") {
    // Without the kernel's events (a container may refuse them) real devices are only found by
    // enumeration; virtual ones are unaffected.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own messages
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      m_uevents = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  m_resume = ResumeDetector();
  m_resume.Check(ResumeDetector::CurrentOffset());
  return kOk;
}

void DeviceNotifier::Close() {
  if (m_bell >= 0) ::close(m_bell);
  if (m_uevents >= 0) ::close(m_uevents);
  m_bell = m_uevents = -1;
  m_folder = {};
}

void DeviceNotifier::RingBell(const std::string& folder) {
  const std::string dir = folder.empty() ? CurrentRoots().devices.string() : folder;
  // Opened for reading too: a follower that lets go between this open and the write then leaves
  // a reader, and the write cannot end the ringing process with SIGPIPE. With nobody following the
  // ring is dropped with the pipe; a full pipe has a ring pending already.
  const int fd = ::open((dir + "/" + kBell).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st = {};
  const char ring = 1;
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)!::write(fd, &ring, 1);
  ::close(fd);
}

void DeviceNotifier::Cancel() {
  uint64_t one = 1;
  if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof one);
}

void DeviceNotifier::Reset() {
  uint64_t count;
  if (m_wake >= 0) (void)!::read(m_wake, &count, sizeof count);
}

bool DeviceNotifier::Cancelled() const {
  pollfd p{m_wake, POLLIN, 0};
  return m_wake < 0 || ::poll(&p, 1, 0) > 0;
}

bool DeviceNotifier::Sleep(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{m_wake, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0 || m_wake < 0) return false;
    if (r == 0) return true;
    if (errno != EINTR) return false;
  }
}

Rc DeviceNotifier::Wait(std::vector<DeviceEvent>& out, int timeoutMs) {
  out.clear();
  if (m_wake < 0 || m_bell < 0) return kFailure;
  pollfd fds[3] = {{m_wake, POLLIN, 0}, {m_bell, POLLIN, 0}, {m_uevents, POLLIN, 0}};
  int r = ::poll(fds, m_uevents >= 0 ? 3 : 2, std::max(timeoutMs, 0));
  if (r < 0 && errno != EINTR) return kFailure;
  if (fds[0].revents) return kUnavailable;
  if (r > 0 && fds[1].revents) {
    // The rings themselves say nothing: the folder is looked at below, rung or not.
    char rings[256];
    while (::read(m_bell, rings, sizeof rings) > 0) {
    }
  }
  CompareFolder(out);
  if (r > 0 && m_uevents >= 0 && fds[2].revents) ReadUevents(out);
  if (m_resume.Check(ResumeDetector::CurrentOffset())) out.push_back({DeviceEvent::kResume, {}, {}});
  return kOk;
}

DeviceNotifier::FolderView DeviceNotifier::LookAtFolder() const {
  FolderView view;
  DIR* dir = ::opendir(m_dir.c_str());
  if (!dir) return view;
  // A file's stamp: its inode and change time (a file written again or touched, or made afresh,
  // has another).
  auto stamp = [&](const char* name) {
    struct stat st = {};
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  };
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == kResumeFile) {
      view.resumeStamp = stamp(entry->d_name);
      continue;
    }
    // Hidden names are devices still being set up, or the folder's own pipes.
    if (StartsWith(name, vdev::kHidPrefix) || StartsWith(name, vdev::kCdRomPrefix)) {
      std::string fileStamp = stamp(entry->d_name);
      if (!fileStamp.empty()) view.devices.emplace(name, std::move(fileStamp));
    }
  }
  ::closedir(dir);
  return view;
}

void DeviceNotifier::CompareFolder(std::vector<DeviceEvent>& out) {
  FolderView now = LookAtFolder();
  auto event = [&](DeviceEvent::Kind kind, const std::string& name) {
    DeviceEvent e;
    e.kind = kind;
    e.cls = StartsWith(name, vdev::kHidPrefix) ? DeviceClass::kHid : DeviceClass::kCdRom;
    e.path = m_dir + "/" + name;
    out.push_back(std::move(e));
  };
  // Removals first: a device plugged again under its name since the last look is a new inode,
  // reported as gone and come back.
  for (const auto& [name, fileStamp] : m_folder.devices) {
    auto it = now.devices.find(name);
    if (it == now.devices.end() || it->second != fileStamp) event(DeviceEvent::kRemoval, name);
  }
  for (const auto& [name, fileStamp] : now.devices) {
    auto it = m_folder.devices.find(name);
    if (it == m_folder.devices.end() || it->second != fileStamp) event(DeviceEvent::kArrival, name);
  }
  if (!now.resumeStamp.empty() && now.resumeStamp != m_folder.resumeStamp)
    out.push_back({DeviceEvent::kResume, {}, {}});
  m_folder = std::move(now);
}

void DeviceNotifier::ReadUevents(std::vector<DeviceEvent>& out) {
  uint8_t buf[8192];
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(m_uevents, &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC)) continue;  // only whole kernel messages
    DeviceEvent e;
    if (ParseUevent(buf, static_cast<size_t>(n), e)) out.push_back(std::move(e));
  }
}

}  // namespace r7k::platform
