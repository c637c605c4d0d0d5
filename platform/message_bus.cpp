/*
 * Sends fixed 24-byte datagrams between processes through Unix datagram sockets bound as files in
 * the bus folder below the current object root. A listener binds one address per Open, named by
 * process id and a counter, and unlinks it on Close. BroadcastMessage walks the folder and sends
 * one datagram to every entry found there, removing entries that refuse it. Receive polls the
 * socket together with an eventfd, so that Interrupt can end its wait from another thread. Message
 * numbers come from a hash of the name alone, so processes agree on them without sharing any
 * state.
 */
#include "platform/message_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/bytes.h"
#include "platform/root.h"

namespace r7k::platform {
namespace {

constexpr size_t kWireSize = 24;  // u32 message, u32 sender pid, u64 wParam, u64 lParam

std::filesystem::path BusFolder() { return CurrentRoots().kobj / ".bus"; }

// Fills a socket address for `path`; false when the path and its terminating zero do not fit in
// sun_path, which the memset has already zeroed.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Writes the low half first, the byte order that GetU64 reads back.
void PutU64(uint8_t* p, uint64_t v) {
  StoreU32Le(p, static_cast<uint32_t>(v));
  StoreU32Le(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t GetU64(const uint8_t* p) {
  return uint64_t{ByteReader::LoadU32Le(p)} | (uint64_t{ByteReader::LoadU32Le(p + 4)} << 32);
}

}  // namespace

uint32_t RegisterWindowMessage(std::u16string_view name) {
  if (name.empty()) return 0;
  // FNV-1a over the name's units: the same number for the same name in every process.
  uint32_t h = 2166136261u;
  for (char16_t c : name) {
    h ^= static_cast<uint32_t>(c);
    h *= 16777619u;
  }
  // The remainder lies in 0..0x3FFF, so the result spans 0xC000..0xFFFF and is never 0, which
  // stays reserved for an empty name.
  return 0xC000u + (h % 0x4000u);
}

int BroadcastMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
  std::error_code ec;
  // A missing or unreadable bus folder means no listener: 0 is returned before any socket is made.
  std::filesystem::directory_iterator it(BusFolder(), ec);
  if (ec) return 0;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  uint8_t wire[kWireSize];
  StoreU32Le(wire, message);
  StoreU32Le(wire + 4, static_cast<uint32_t>(::getpid()));
  PutU64(wire + 8, wParam);
  PutU64(wire + 16, lParam);
  int reached = 0;
  for (const auto& entry : it) {
    const std::string path = entry.path().string();
    sockaddr_un addr;
    if (!MakeAddress(path, addr)) continue;
    // MSG_DONTWAIT keeps a full listener queue from blocking the sender, and MSG_NOSIGNAL keeps a
    // failed send from raising SIGPIPE.
    ssize_t n =
        ::sendto(fd, wire, sizeof wire, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Any other failure, such as a full queue, leaves the address in place for later broadcasts.
    if (n == static_cast<ssize_t>(sizeof wire)) {
      ++reached;
    } else if (errno == ECONNREFUSED || errno == ENOTSOCK) {
      // Nobody listens there any more.
      std::filesystem::remove(entry.path(), ec);
    }
  }
  ::close(fd);
  return reached;
}

Rc MessageBusListener::Open() {
  if (m_fd >= 0) return kOk;
  const std::filesystem::path folder = BusFolder();
  if (!EnsureDirectory(folder, 0700)) return kFailure;
  // Each listener has an address of its own: the process id and a number.
  static std::atomic<uint32_t> next{0};
  // For example, the second listener opened by process 1234 binds "1234-1"; the shared counter
  // keeps the listeners of one process apart.
  const std::string path = (folder / (std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)))).string();
  sockaddr_un addr;
  // The address is checked before any descriptor is made, so a path that is too long leaks
  // nothing.
  if (!MakeAddress(path, addr)) return kFailure;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kFailure;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return kFailure;
  }
  ::unlink(path.c_str());  // left by a process of the same id that is gone
  // bind refuses a path that already exists as a file, hence the unlink just before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ::close(wake);
    return kFailure;
  }
  // The members are set only once every step has succeeded, so a failed Open leaves the listener
  // closed and it can be tried again.
  m_fd = fd;
  m_wake = wake;
  m_path = path;
  m_owner = ::getpid();
  return kOk;
}

Rc MessageBusListener::Receive(BusMessage& out, std::chrono::milliseconds timeout) {
  if (m_fd < 0) return kFailure;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is one byte larger than a message: a longer datagram is cut to 25 bytes, does not
    // match kWireSize, and is dropped rather than read as a message.
    uint8_t wire[kWireSize + 1];
    ssize_t n = ::recv(m_fd, wire, sizeof wire, 0);
    if (n == static_cast<ssize_t>(kWireSize)) {
      out.message = ByteReader::LoadU32Le(wire);
      out.senderPid = ByteReader::LoadU32Le(wire + 4);
      out.wParam = GetU64(wire + 8);
      out.lParam = GetU64(wire + 16);
      return kOk;
    }
    if (n >= 0) continue;  // not one of ours: dropped
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kFailure;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is rounded down to milliseconds, so less than 1 ms left counts as timed
    // out and poll is never asked for a zero wait.
    if (left.count() <= 0) return kAbsent;
    pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    // The eventfd is never read, so once Interrupt has written to it, every later empty wait
    // returns kUnavailable at once; a readable socket loops back to recv.
    if (::poll(p, 2, static_cast<int>(left.count())) > 0 && p[1].revents) return kUnavailable;
  }
}

void MessageBusListener::Interrupt() {
  const uint64_t one = 1;
  // The eventfd counter only grows, so repeated interrupts keep it readable; the result of the
  // write is discarded.
  if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof one);
}

void MessageBusListener::Close() {
  if (m_fd < 0) return;
  ::close(m_fd);
  ::close(m_wake);
  // Cleared so that an Interrupt after Close writes nothing.
  m_wake = -1;
  // A forked child closing what it inherited leaves the parent's address alone.
  if (m_owner == ::getpid()) ::unlink(m_path.c_str());
  m_fd = -1;
  m_path.clear();
}

}  // namespace r7k::platform
