/*
 * Serves a virtual token as a local device socket, with one loop thread doing all work on the
 * engine, the listening socket and the connections. Public calls reach that thread through Post,
 * which queues a task under m_mutex, wakes poll through the eventfd and waits for the task. On
 * each connection the first byte of a message picks its kind. HID reports are fed to a HidFrontEnd
 * until a command is complete; OnCommand then runs the command on the engine and queues the framed
 * answer with due times, which Flush sends. SCSI requests go through a CdRomFrontEnd in OnScsi.
 * Injected faults and statistics share the same mutex.
 */
#include "vtoken/vtoken_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>

#include "platform/root.h"
#include "platform/device_notify.h"
#include "platform/virtual_device_protocol.h"

namespace r7k::vtoken {
namespace vdev = platform::vdev;
using Clock = std::chrono::steady_clock;

namespace {
// Uppercase hex, high nibble first; the bytes {0x9F, 0x01} give "9F01".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
// Little-endian: 0x1234 appends 0x34, then 0x12.
void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
// Pads with spaces or truncates to exactly `width` bytes, with no terminator; "r7k" at width 8
// becomes "r7k" plus five spaces.
void PutText(std::vector<uint8_t>& v, const char* text, size_t width) {
  std::string s(text);
  s.resize(width, ' ');
  v.insert(v.end(), s.begin(), s.end());
}
}  // namespace

VTokenServer::VTokenServer(std::unique_ptr<CardEngine> engine, ServerOptions options)
    : m_engine(std::move(engine)), m_options(std::move(options)) {}

VTokenServer::~VTokenServer() { Stop(); }

std::string VTokenServer::DevicePath() const {
  return (m_dir / (std::string(m_options.cdrom ? vdev::kCdRomPrefix : vdev::kHidPrefix) + m_options.name)).string();
}

std::string VTokenServer::IdentityPath() const {
  return vdev::BesideSocket(DevicePath(), vdev::kIdentitySuffix);
}

// Both variants have two header bytes, five 16-bit fields and 8 + 16 + 4 text bytes, 40 bytes in
// all. The same bytes answer kHello and fill the identity file.
std::vector<uint8_t> VTokenServer::HelloReply() const {
  if (m_options.cdrom) {
    const CdRomIdentity id = IdentityOf(m_options.cdromModel);
    std::vector<uint8_t> r{vdev::kHelloReply, vdev::kClassCdRom};
    for (int i = 0; i < 5; ++i) PutU16(r, 0);
    PutText(r, id.vendor, 8);
    PutText(r, id.product, 16);
    PutText(r, id.revision, 4);
    return r;
  }
  std::vector<uint8_t> r{vdev::kHelloReply, vdev::kClassHid};
  PutU16(r, vdev::kVendorId);
  PutU16(r, vdev::kHidProductId);
  // In feature mode the two fields after the product id are 0 instead of 65; the fifth field is 65
  // either way.
  const uint16_t io = m_options.featureMode ? 0 : 65;
  PutU16(r, io);
  PutU16(r, io);
  PutU16(r, 65);
  PutText(r, "r7k", 8);
  PutText(r, "virtual token", 16);
  PutText(r, "1.00", 4);
  return r;
}

// Writes under a pid-suffixed name and renames it into place, so a reader finds either no identity
// file or the whole reply. After a short write or a failed rename the temporary file is removed
// and false is returned.
bool VTokenServer::WriteIdentity() const {
  const std::string final = IdentityPath();
  const std::string hidden = final + "." + std::to_string(::getpid()) + ".tmp";
  const std::vector<uint8_t> reply = HelloReply();
  // Not secret: whoever sees the device may read what it is.
  const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  ::close(fd);
  if (!written || ::rename(hidden.c_str(), final.c_str()) != 0) {
    ::unlink(hidden.c_str());
    return false;
  }
  return true;
}

bool VTokenServer::Start() {
  // Refuses a second start and a missing engine; it does not plug the token.
  if (m_thread.joinable() || !m_engine) return false;
  m_dir = platform::CurrentRoots().devices;
  if (!platform::EnsureDirectory(m_dir, 0700)) return false;
  // Non-blocking, so the drain read in Loop returns even when nothing was posted.
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake < 0) return false;
  m_started = Clock::now();
  // Reset so that a server stopped earlier can start again.
  m_stop = false;
  m_thread = std::thread([this] { Loop(); });
  return true;
}

void VTokenServer::Stop() {
  if (!m_thread.joinable()) return;
  // Posted before m_stop is set, because Post refuses every task once m_stop is true. The eventfd
  // write below then wakes poll so that Loop sees m_stop and returns.
  Post([this] { UnplugNow(); });
  m_stop = true;
  uint64_t one = 1;
  (void)!::write(m_wake, &one, sizeof one);
  m_thread.join();
  ::close(m_wake);
  m_wake = -1;
}

// Returns false when the loop is not running, when it is stopping, or when the task has not
// finished within ten seconds. The promise travels with the task, so set_value still has a target
// if the caller stopped waiting. The wait happens outside the lock so that Loop can take the lock
// and run the task.
bool VTokenServer::Post(std::function<void()> task) {
  if (!m_thread.joinable() || m_stop) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back([task = std::move(task), done] {
      task();
      done->set_value();
    });
  }
  uint64_t one = 1;
  (void)!::write(m_wake, &one, sizeof one);
  return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

bool VTokenServer::Plug() {
  bool ok = false;
  // `ok` is read only after Post reports that the task finished.
  return Post([&] { ok = PlugNow(); }) && ok;
}

bool VTokenServer::Unplug() {
  return Post([this] { UnplugNow(); });
}

// Replaces any earlier state for that fault; a count of 0 turns it off. The enum order indexes
// m_faults, whose five slots match the five kinds.
void VTokenServer::InjectFault(Fault fault, uint32_t count, uint32_t value, uint32_t skip) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults[static_cast<int>(fault)] = {count, value, skip};
}

void VTokenServer::SetLatency(uint32_t ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options.latencyMs = ms;
}

// The default of UINT32_MAX accepts every count.
void VTokenServer::SetInputBufferLimit(uint32_t max) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inputBufferLimit = max;
}

bool VTokenServer::SaveState(const std::string& path) {
  bool ok = false;
  // While the loop runs, the save goes through it, so it never overlaps a command on the engine.
  if (m_thread.joinable()) return Post([&] { ok = m_engine->SaveState(path); }) && ok;
  return m_engine && m_engine->SaveState(path);
}

bool VTokenServer::StopAndSave(const std::string& path) {
  // After Stop the thread is no longer joinable, so SaveState calls the engine directly.
  Stop();
  return path.empty() || SaveState(path);
}

bool VTokenServer::RunApdu(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer) {
  if (!m_engine && !m_thread.joinable()) return false;
  // Shared, so that a task that runs after the wait gave up writes nowhere it should not.
  auto in = std::make_shared<std::vector<uint8_t>>(command);
  auto out = std::make_shared<std::vector<uint8_t>>();
  auto run = [this, in, out] { *out = m_engine->Process(in->data(), in->size()); };
  // With the loop running, the command is queued behind socket traffic; otherwise it runs on the
  // caller's thread.
  if (m_thread.joinable()) {
    if (!Post(run)) return false;
  } else {
    run();
  }
  answer = *out;
  return true;
}

ServerStats VTokenServer::Stats() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stats;
}

bool VTokenServer::PlugNow() {
  // Already plugged: nothing to do.
  if (m_listen >= 0) return true;
  const std::string hidden = (m_dir / ("." + m_options.name + "." + std::to_string(::getpid()) + ".tmp")).string();
  const std::string final = DevicePath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Both paths must fit in sun_path with room for the terminating zero that addr{} supplies.
  if (final.size() >= sizeof addr.sun_path || hidden.size() >= sizeof addr.sun_path) return false;
  std::copy(hidden.begin(), hidden.end(), addr.sun_path);
  ::unlink(hidden.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Listening before the rename, and its identity written: a host that sees the name can always
  // connect and tell what the device is.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 || !WriteIdentity() ||
      ::rename(hidden.c_str(), final.c_str()) != 0) {
    ::close(fd);
    ::unlink(hidden.c_str());
    return false;
  }
  m_listen = fd;
  m_plugged = true;
  // Rung only once the name is in place.
  platform::DeviceNotifier::RingBell(m_dir.string());
  return true;
}

void VTokenServer::UnplugNow() {
  // Removes the names before closing, then rings the bell. Called while unplugged, it only closes
  // connections and clears the flag.
  if (m_listen >= 0) {
    ::unlink(DevicePath().c_str());
    ::unlink(IdentityPath().c_str());
    ::close(m_listen);
    m_listen = -1;
    platform::DeviceNotifier::RingBell(m_dir.string());
  }
  for (auto& c : m_connections) ::close(c->fd);
  m_connections.clear();
  m_plugged = false;
}

void VTokenServer::Accept() {
  // Takes every pending connection until accept4 fails, which ends the burst because the listening
  // socket is non-blocking. Each connection gets its own front ends over the shared engine.
  for (;;) {
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->frontEnd = std::make_unique<HidFrontEnd>(*m_engine, m_options.answerLimit);
    if (m_options.cdrom) c->cdrom = std::make_unique<CdRomFrontEnd>(*m_engine, m_options.answerLimit);
    m_connections.push_back(std::move(c));
  }
}

// Skips are used up before the count. With count 1 and skip 2, the first two calls return false,
// the third returns true with the value, and later calls return false. Skips are not used up while
// the count is 0.
bool VTokenServer::TakeFault(Fault f, uint32_t* value) {
  FaultState& s = m_faults[static_cast<int>(f)];
  if (s.count == 0) return false;
  if (s.skip > 0) {
    --s.skip;
    return false;
  }
  --s.count;
  if (value) *value = s.value;
  return true;
}

// Send errors and full buffers are ignored; MSG_NOSIGNAL keeps a vanished peer from raising
// SIGPIPE.
void VTokenServer::SendMessage(Connection& c, const uint8_t* msg, size_t size) {
  (void)!::send(c.fd, msg, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Opens and closes the file for each entry. The last two answer bytes are printed as sw: an answer
// 6A 82 gives answer= empty and sw=6A82, and an answer shorter than two bytes goes wholly into sw.
// The time is counted from Start.
void VTokenServer::Log(const std::vector<uint8_t>& command, const std::vector<uint8_t>& answer, long micros) {
  if (m_options.logPath.empty()) return;
  FILE* f = std::fopen(m_options.logPath.c_str(), "a");
  if (!f) return;
  const long ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_started).count());
  const size_t dataLen = answer.size() >= 2 ? answer.size() - 2 : 0;
  std::fprintf(f, "t=%ld ms cmd=%s answer=%s sw=%s engine=%ld us\n", ms, Hex(command.data(), command.size()).c_str(),
               Hex(answer.data(), dataLen).c_str(), Hex(answer.data() + dataLen, answer.size() - dataLen).c_str(),
               micros);
  std::fclose(f);
}

void VTokenServer::OnCommand(Connection& c, bool viaFeature) {
  const std::vector<uint8_t> command = c.frontEnd->Command();
  ++m_stats.commands;
  // A new command ends whatever the host left unread of the previous answer.
  if (viaFeature) c.featureReports.clear();
  // Checked before the engine runs, so the command never reaches the card; kDrop below comes after
  // it ran and was logged.
  if (TakeFault(Fault::kVanish)) {
    UnplugNow();
    return;
  }
  const auto started = Clock::now();
  std::vector<uint8_t> answer = c.frontEnd->Answer(command, m_options.featureMode || viaFeature);
  const auto finished = Clock::now();
  Log(command, answer,
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(finished - started).count()));
  if (TakeFault(Fault::kDrop)) return;
  std::vector<HidReport> reports = HidFrontEnd::Frame(answer);
  // Only the first report is changed: its byte 6 is set to 59.
  if (TakeFault(Fault::kCorrupt) && !reports.empty()) reports[0][6] = 59;
  uint32_t delay = 0, busy = 0;
  TakeFault(Fault::kDelay, &delay);
  TakeFault(Fault::kBusy, &busy);
  const auto latency = std::chrono::milliseconds(m_options.latencyMs);
  // With 10 ms latency, a command that took 3 reports and no delay fault, busy reports are due at
  // finished + 30 and the answer reports at +40, +50 and so on.
  auto due = finished + std::chrono::milliseconds(delay) + latency * c.reportsOfCommand;
  // Restarts the report count for the next command.
  c.reportsOfCommand = 0;
  auto& queue = viaFeature ? c.featureReports : c.inputReports;
  if (viaFeature) {
    // In feature mode busy reports are only counted, because GET_FEATURE hands them out in Serve.
    c.busyFeatureReports += busy;
  } else {
    for (uint32_t i = 0; i < busy; ++i) queue.push_back({due, HidFrontEnd::BusyReport()});
  }
  for (const HidReport& r : reports) {
    due += latency;
    queue.push_back({due, r});
  }
}

// Reads every message waiting on the connection.
bool VTokenServer::Serve(Connection& c) {
  // SOCK_SEQPACKET gives one message per recv. The loop returns true once the socket is drained
  // (EAGAIN) and false on end of stream or any other error.
  uint8_t msg[vdev::kMaxMessage];
  for (;;) {
    ssize_t n = ::recv(c.fd, msg, sizeof msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    const size_t size = static_cast<size_t>(n);
    switch (msg[0]) {
      case vdev::kHello: {
        const std::vector<uint8_t> r = HelloReply();
        SendMessage(c, r.data(), r.size());
        break;
      }
      case vdev::kSetInputBuffers: {
        uint32_t count = 0;
        // A little-endian 32-bit count; a message shorter than 5 bytes gets reply 0.
        if (size >= 5) count = msg[1] | (msg[2] << 8) | (msg[3] << 16) | (static_cast<uint32_t>(msg[4]) << 24);
        const uint8_t reply[2] = {vdev::kSetInputBuffersReply,
                                  static_cast<uint8_t>(size >= 5 && count <= m_inputBufferLimit)};
        SendMessage(c, reply, sizeof reply);
        break;
      }
      case vdev::kOutputReport:
      case vdev::kSetFeature: {
        const bool feature = msg[0] == vdev::kSetFeature;
        // Exactly the kind byte plus a 65-byte report. Any other size gets reply 0 for
        // SET_FEATURE, and an output report of that size is dropped silently.
        bool ok = size == 1 + 65;
        if (ok) {
          ++m_stats.reportsIn;
          ++c.reportsOfCommand;
          HidFrontEnd::Feed feed = c.frontEnd->Add(msg + 1);
          // A rejected command's reports do not add latency to the next answer.
          if (feed == HidFrontEnd::Feed::kBad) c.reportsOfCommand = 0;
          if (feature) {
            const uint8_t reply[2] = {vdev::kSetFeatureReply, 1};
            SendMessage(c, reply, sizeof reply);
          }
          if (feed == HidFrontEnd::Feed::kCommand) {
            OnCommand(c, feature);
            // UnplugNow inside OnCommand cleared m_connections, destroying c, so nothing may touch
            // c after this. Loop sees the empty list and stops walking it.
            if (m_listen < 0) return false;  // vanished
          }
        } else if (feature) {
          const uint8_t reply[2] = {vdev::kSetFeatureReply, 0};
          SendMessage(c, reply, sizeof reply);
        }
        break;
      }
      case vdev::kGetFeature: {
        // Owed busy reports come first. With no answer queued, the reply is busy; otherwise the
        // request waits for its report.
        if (c.busyFeatureReports > 0) {
          --c.busyFeatureReports;
          SendFeatureReply(c, HidFrontEnd::BusyReport());
        } else if (c.featureReports.empty()) {
          SendFeatureReply(c, HidFrontEnd::BusyReport());  // nothing under way: busy
        } else {
          c.featureRequestWaiting = true;  // answered by Flush when the report is due
        }
        break;
      }
      case vdev::kScsi:
        if (!OnScsi(c, msg, size)) return false;
        break;
      default: break;  // unknown or reserved messages are ignored
    }
  }
}

bool VTokenServer::OnScsi(Connection& c, const uint8_t* msg, size_t size) {
  // The reply starts as CHECK CONDITION, padded to the header size, whose last four bytes hold the
  // little-endian data length (0 here). This form goes back when there is no CD-ROM front end, the
  // request is short, or the length is inconsistent.
  std::vector<uint8_t> reply{vdev::kScsiReply, vdev::kScsiDone, CdRomFrontEnd::kCheckCondition};
  reply.resize(vdev::kScsiReplyHeader, 0);
  auto putLength = [&](uint32_t n) {
    for (int i = 0; i < 4; ++i) reply[vdev::kScsiReplyHeader - 4 + i] = static_cast<uint8_t>(n >> (8 * i));
  };
  if (!c.cdrom || size < vdev::kScsiRequestHeader) {
    SendMessage(c, reply.data(), reply.size());
    return true;
  }
  // Request layout: byte 1 gives the direction, the CDB starts at offset 6, and a 32-bit length
  // plus any outgoing data follow the CDB.
  const bool dataIn = msg[1] != 0;
  const uint8_t* cdb = msg + 6;
  const uint8_t* p = msg + 6 + vdev::kScsiCdbSize;
  const uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  const uint8_t* data = p + 4;
  // For data out, the length must equal the bytes actually sent after the header.
  if (!dataIn && length != size - vdev::kScsiRequestHeader) {
    SendMessage(c, reply.data(), reply.size());
    return true;
  }
  uint32_t refusals = 0;
  // A kBusy fault's value sets how many requests are refused in a row. A new run starts only when
  // none remain from the last one.
  if (c.refuseScsi == 0 && TakeFault(Fault::kBusy, &refusals)) c.refuseScsi = refusals;
  if (c.refuseScsi > 0) {
    --c.refuseScsi;
    reply[1] = vdev::kScsiRefused;
    reply[2] = 0;
    SendMessage(c, reply.data(), reply.size());
    return true;
  }
  if (!dataIn && TakeFault(Fault::kVanish)) {
    ++m_stats.commands;
    UnplugNow();
    return false;
  }
  const auto started = Clock::now();
  // Caps the data-in answer to what fits in one message after the reply header.
  const uint32_t room = std::min<uint32_t>(length, vdev::kMaxMessage - vdev::kScsiReplyHeader);
  CdRomFrontEnd::Reply answer = c.cdrom->Request(cdb, dataIn, data, dataIn ? 0 : length, room);
  if (c.cdrom->RanCommand()) {
    ++m_stats.commands;
    ++m_stats.reportsIn;
    Log(c.cdrom->LastCommand(), c.cdrom->LastAnswer(),
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()));
    if (TakeFault(Fault::kDrop)) return true;  // it ran, but no word of it comes back
  }
  reply[2] = answer.status;
  putLength(static_cast<uint32_t>(answer.data.size()));
  if (dataIn && answer.status == CdRomFrontEnd::kGood) {
    ++m_stats.reportsOut;
    // The length field claims one byte more than the data that follows.
    if (TakeFault(Fault::kCorrupt)) putLength(static_cast<uint32_t>(answer.data.size()) + 1);
  }
  reply.insert(reply.end(), answer.data.begin(), answer.data.end());
  SendMessage(c, reply.data(), reply.size());
  return true;
}

void VTokenServer::SendFeatureReply(Connection& c, const HidReport& report) {
  // Kind byte, success flag 1, then the 65-byte report.
  uint8_t reply[2 + 65] = {vdev::kGetFeatureReply, 1};
  std::copy(report.begin(), report.end(), reply + 2);
  SendMessage(c, reply, sizeof reply);
}

// Hands at most one held GET_FEATURE its report per call, then sends every due input report in
// order. EAGAIN leaves the front report queued; any other send error drops it.
void VTokenServer::Flush(Connection& c) {
  const auto now = Clock::now();
  if (c.featureRequestWaiting && !c.featureReports.empty() && c.featureReports.front().due <= now) {
    SendFeatureReply(c, c.featureReports.front().report);
    c.featureReports.pop_front();
    c.featureRequestWaiting = false;
    ++m_stats.reportsOut;
  }
  while (!c.inputReports.empty() && c.inputReports.front().due <= now) {
    uint8_t msg[1 + 65] = {vdev::kInputReport};
    std::copy(c.inputReports.front().report.begin(), c.inputReports.front().report.end(), msg + 1);
    ssize_t n = ::send(c.fd, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // retried when writable
    c.inputReports.pop_front();
    ++m_stats.reportsOut;
  }
}

// Builds the poll set under the lock, but polls without it, so Post and the setters can take the
// lock meanwhile.
void VTokenServer::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      fds.clear();
      fds.push_back({m_wake, POLLIN, 0});
      if (m_listen >= 0) fds.push_back({m_listen, POLLIN, 0});
      const auto now = Clock::now();
      for (auto& c : m_connections) {
        short events = POLLIN;
        const std::deque<Pending>* queue = !c->inputReports.empty()                                 ? &c->inputReports
                                           : c->featureRequestWaiting && !c->featureReports.empty() ? &c->featureReports
                                                                                                    : nullptr;
        if (queue) {
          auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue->front().due - now).count();
          // A report already due asks for POLLOUT, so poll returns as soon as the socket can take
          // it.
          if (wait <= 0) events |= POLLOUT;
          else timeout = timeout < 0 ? static_cast<int>(wait) + 1 : std::min<int>(timeout, static_cast<int>(wait) + 1);
        }
        fds.push_back({c->fd, events, 0});
      }
    }
    if (m_stop) return;
    int r = ::poll(fds.data(), fds.size(), timeout);
    // Any poll error other than an interrupt ends the loop.
    if (r < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t count;
    (void)!::read(m_wake, &count, sizeof count);
    std::vector<std::function<void()>> tasks;
    // Swapped out, so the tasks run while new posts wait for the lock.
    tasks.swap(m_tasks);
    for (auto& t : tasks) t();
    if (m_stop) return;
    if (m_listen >= 0) Accept();
    for (size_t i = 0; i < m_connections.size();) {
      Connection& c = *m_connections[i];
      if (!Serve(c)) {
        if (m_connections.empty()) break;  // the token vanished: every connection is gone
        ::close(c.fd);
        // The index stays the same because the next connection moves into this slot.
        m_connections.erase(m_connections.begin() + static_cast<long>(i));
        continue;
      }
      Flush(c);
      ++i;
    }
  }
}

}  // namespace r7k::vtoken
