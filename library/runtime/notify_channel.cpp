#include "runtime/notify_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/bytes.h"
#include "platform/lock_wait.h"
#include "platform/process_watch.h"
#include "platform/session.h"
#include "platform/text.h"

namespace r7k {

using platform::NamedEvent;
using platform::WaitResult;

namespace {

uint64_t LoadU64Le(const uint8_t* b) {
  return platform::ByteReader::LoadU32Le(b) | static_cast<uint64_t>(platform::ByteReader::LoadU32Le(b + 4)) << 32;
}
void StoreU64Le(uint8_t* b, uint64_t v) {
  platform::StoreU32Le(b, static_cast<uint32_t>(v));
  platform::StoreU32Le(b + 4, static_cast<uint32_t>(v >> 32));
}

// How often a sender that waits for a peer's token looks whether the peer has ended or stopped
// meanwhile (neither wakes the wait); a token given back wakes it at once.
constexpr std::chrono::milliseconds kLookSlice{20};

}  // namespace

// A listener whose events this process holds, with a watch on its process: while a handle is held,
// the events outlive their process, so its end is seen through the watch.
struct CNotifyChannel::KnownPeer {
  uint32_t pid = 0;
  EventHandle empty;
  EventHandle full;
  std::optional<platform::ProcessWatch> watch;
  uint64_t pidNamespace = 0;
  uint64_t startTime = 0;
};

// A listed process as one send sees it.
struct CNotifyChannel::Peer {
  KnownPeer* known = nullptr;
  bool target = false;
  bool taken = false;    // this sender holds its token
  bool skipped = false;  // stopped, or out of sight past its budget: written to without its token
  bool gone = false;     // ended while the sender waited; its token is neither waited for nor given back
  std::chrono::steady_clock::time_point since{};  // the start of its budget while out of sight
};

CNotifyChannel::CNotifyChannel() : m_pid(platform::CurrentProcessId()) {}

CNotifyChannel::~CNotifyChannel() { Close(); }

void CNotifyChannel::SetHandler(Handler fn, void* userData) {
  std::lock_guard<std::mutex> guard(m_queueLock);
  m_handler = fn;
  m_userData = userData;
}

std::u16string CNotifyChannel::EventName(uint32_t pid, const char16_t* suffix) const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "_%08lx", static_cast<unsigned long>(pid));
  return m_baseName + platform::Utf16(hex) + suffix;
}

int CNotifyChannel::Open(std::u16string_view baseName) {
  if (baseName.empty()) return 3;
  if (m_block.IsOpen()) return 0;
  if (m_block.Open(baseName, false) != 0 && m_block.Create(baseName, kDataSize, true) != 0) return 7;
  // The list must fit the block whoever created it.
  if (m_block.GetDataSize() < kListOffset + 4 * kMaxListeners ||
      m_sendMutex.OpenOrCreate(std::u16string(baseName) + u"_send_mtx") != 0) {
    m_block.Close();
    return 7;
  }
  m_baseName = baseName;
  return 0;
}

uint32_t CNotifyChannel::ListedCount() const {
  uint32_t n = platform::ByteReader::LoadU32Le(m_block.GetData() + kCountOffset);
  return std::min(n, kMaxListeners);  // a count beyond the list never indexes past it
}

CNotifyChannel::Listed CNotifyChannel::ListedAt(uint32_t i) const {
  const uint8_t* at = m_block.GetData() + kListOffset + kListEntrySize * i;
  Listed l;
  l.pid = platform::ByteReader::LoadU32Le(at);
  l.marks = platform::ByteReader::LoadU32Le(at + 4);
  l.pidNamespace = LoadU64Le(at + 8);
  l.startTime = LoadU64Le(at + 16);
  return l;
}

std::vector<CNotifyChannel::Listed> CNotifyChannel::ReadList() const {
  std::vector<Listed> list;
  uint32_t n = ListedCount();
  list.reserve(n);
  for (uint32_t i = 0; i < n; ++i) list.push_back(ListedAt(i));
  return list;
}

void CNotifyChannel::WriteList(const std::vector<Listed>& list) {
  uint8_t* data = m_block.GetData();
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(list.size(), kMaxListeners));
  platform::StoreU32Le(data + kCountOffset, n);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* at = data + kListOffset + kListEntrySize * i;
    platform::StoreU32Le(at, list[i].pid);
    platform::StoreU32Le(at + 4, list[i].marks);
    StoreU64Le(at + 8, list[i].pidNamespace);
    StoreU64Le(at + 16, list[i].startTime);
  }
}

void CNotifyChannel::Mark(uint32_t pid, uint32_t marks, bool set) {
  if (m_block.Lock() != 0) return;
  CNamedMutexHolder hold(&m_block.GetMutex());
  const uint32_t n = ListedCount();
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* at = m_block.GetData() + kListOffset + kListEntrySize * i;
    if (platform::ByteReader::LoadU32Le(at) != pid) continue;
    const uint32_t old = platform::ByteReader::LoadU32Le(at + 4);
    const uint32_t now = set ? old | marks : old & ~marks;
    if (now == old) continue;
    platform::StoreU32Le(at + 4, now);
    Publish();
  }
}

void CNotifyChannel::Publish() {
  m_block.MarkChanged();
  m_block.Replicate(false);
}

// Under the block lock: drops every listed process whose events are gone (and, for a process that
// joins, stale entries of its own id). True when the list changed.
bool CNotifyChannel::PurgeDead(bool dropSelf) {
  std::vector<Listed> list = ReadList();
  std::vector<Listed> kept;
  kept.reserve(list.size());
  for (const Listed& l : list) {
    if (l.pid == m_pid && dropSelf) continue;
    if (std::any_of(kept.begin(), kept.end(), [&l](const Listed& k) { return k.pid == l.pid; })) continue;
    if (!IsAlive(l.pid)) continue;
    kept.push_back(l);
  }
  if (kept.size() == platform::ByteReader::LoadU32Le(m_block.GetData() + kCountOffset)) return false;
  WriteList(kept);
  Publish();
  return true;
}

// A process whose events are gone has ended; so has one whose process has ended while this or another
// process still holds its events.
bool CNotifyChannel::IsAlive(uint32_t pid) const {
  if (!OpenNamedEvent(EventName(pid, u"_full"))) return false;
  auto watch = platform::ProcessWatch::Of(pid);
  return watch && !watch->Exited();
}

int CNotifyChannel::RemoveListener(uint32_t pid) {
  if (!m_block.IsOpen() || m_block.Lock() != 0) return 5;
  CNamedMutexHolder hold(&m_block.GetMutex());
  std::vector<Listed> list = ReadList();
  const size_t before = list.size();
  std::erase_if(list, [pid](const Listed& l) { return l.pid == pid; });
  if (list.size() == before) return 0;
  WriteList(list);
  Publish();
  return 0;
}

int CNotifyChannel::Register() {
  if (m_registered) return 1;
  if (!m_block.IsOpen() || m_block.Lock() != 0) return 5;
  CNamedMutexHolder hold(&m_block.GetMutex());
  PurgeDead(true);
  if (ListedCount() >= kMaxListeners) return 6;

  m_stopping = false;
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_dispatchStop = false;
    m_queue.clear();
    m_lastNumber = platform::ByteReader::LoadU32Le(m_block.GetData() + kNumberOffset);
    // The listener listens from the start; the second thread is made by the first message.
    m_listening = true;
    m_handling = false;
  }
  // The events exist before the id becomes visible, so no sender takes it for dead. They are made
  // here rather than on the listener, so that nothing waits for that thread to be scheduled while
  // the block (and, at start-up, the library's global mutex) is held.
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    m_full = CreateNamedEvent(false, false, EventName(m_pid, u"_full"));
    m_empty = CreateNamedEvent(false, true, EventName(m_pid, u"_empty"));
    m_cancel = CreateNamedEvent(false, false, EventName(m_pid, u"_cancel"));
    if (m_full && m_empty && m_cancel) {
      // Events left by an ended process of the same id start over.
      m_full->Reset();
      m_empty->Set();
      m_cancel->Reset();
    }
  }
  if (!m_full || !m_empty || !m_cancel) {
    StopThreads();
    return 5;
  }
  // A listener stopped before it has marked itself running is still stopped and joined (see
  // CWorkerThread's destructor), and a message sent meanwhile waits in its event.
  if (!StartThread(m_listener)) {
    StopThreads();
    return 5;
  }
  std::vector<Listed> list = ReadList();
  Listed self;
  self.pid = m_pid;
  self.pidNamespace = platform::OwnPidNamespace();
  self.startTime = platform::ThreadStartTime(static_cast<int>(m_pid));
  list.push_back(self);
  WriteList(list);
  Publish();
  m_registered = true;
  m_leaving = false;
  return 0;
}

bool CNotifyChannel::StartThread(std::unique_ptr<CWorkerThread>& thread) {
  auto made = std::make_unique<CWorkerThread>();
  const bool listener = &thread == &m_listener;
  const int rc = made->Start(
      [this, listener](CWorkerThread& self, void*) {
        self.MarkRunning();
        return Serve(listener);
      },
      [this](CWorkerThread&, void*) {
        RequestThreadsStop();
        return true;
      },
      nullptr);
  if (rc != 0) return false;
  thread = std::move(made);
  return true;
}

void CNotifyChannel::RequestThreadsStop() {
  m_stopping = true;
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    if (m_cancel) m_cancel->Set();
  }
  std::lock_guard<std::mutex> guard(m_queueLock);
  m_dispatchStop = true;
  m_queueChanged.notify_all();
}

// Both threads run this loop and swap roles. The listener waits for a message, copies it and gives
// the token back at once. When no handler is running it then runs the handler itself and hands the
// listening over to the other thread, so that a message reaches its handler with a single wake-up;
// otherwise it queues the copy for the thread that runs the handlers, which keeps the order. Either
// way a thread listens while a handler runs, so a handler that waits for a lock held by a sender that
// waits for this listener never blocks it. The second thread is started by the first message that
// comes: a process that hears none (most short ones) never makes it.
unsigned CNotifyChannel::Serve(bool listener) {
  std::vector<uint8_t> copy(kMaxMessage);
  std::unique_lock<std::mutex> guard(m_queueLock);
  for (;;) {
    if (m_dispatchStop) break;
    if (!listener) {
      if (m_listening) {
        m_queueChanged.wait(guard);
        continue;
      }
      m_listening = listener = true;
    }
    guard.unlock();
    bool failed = false;
    bool message = Receive(copy, failed);
    guard.lock();
    if (!message) {
      m_listening = false;
      m_dispatchStop = true;
      m_queueChanged.notify_all();
      guard.unlock();
      if (!failed) return 0;  // stopped: the events are closed once the threads are joined
      // Leave the list and let a waiting sender go, so that nobody waits for a listener that no
      // longer listens. No thread listens after this one.
      RemoveListener(m_pid);
      {
        std::lock_guard<std::mutex> events(m_eventLock);
        if (m_empty) m_empty->Set();
      }
      CloseOwnEvents();
      return 5u;
    }
    if (m_handling) {
      m_queue.push_back(copy);
      continue;
    }
    // Handle it here and let the other thread listen meanwhile. Should the second thread fail to
    // start, this one handles the message and listens again afterwards.
    m_handling = true;
    m_listening = listener = false;
    if (!m_dispatcher && !m_dispatchStop) StartThread(m_dispatcher);
    m_queueChanged.notify_all();
    for (;;) {
      Handler fn = m_handler;
      void* userData = m_userData;
      guard.unlock();
      if (fn) fn(copy.data(), userData);
      guard.lock();
      if (m_queue.empty() || m_dispatchStop) break;
      copy = std::move(m_queue.front());
      m_queue.pop_front();
    }
    copy.resize(kMaxMessage);
    m_handling = false;
  }
  return 0;
}

// Waits for the next message and copies it; false when the listener is cancelled or fails.
bool CNotifyChannel::Receive(std::vector<uint8_t>& copy, bool& failed) {
  NamedEvent* waits[] = {m_full.get(), m_cancel.get()};
  if (m_stopping) return false;
  WaitResult r = platform::WaitAny(waits);
  if (r.kind != WaitResult::Signalled) {
    failed = true;
    return false;
  }
  if (r.index == 1 || m_stopping) {
    // A sender that counted on this listener gets its token back: nothing here copies any more.
    if (r.index == 0) m_empty->Set();
    return false;
  }
  if (m_block.Lock() != 0) {
    failed = true;
    return false;
  }
  std::memcpy(copy.data(), m_block.GetData(), kMaxMessage);
  const uint32_t number = platform::ByteReader::LoadU32Le(m_block.GetData() + kNumberOffset);
  // Running again: no longer marked as stopped.
  for (uint32_t i = 0, n = ListedCount(); i < n; ++i) {
    uint8_t* at = m_block.GetData() + kListOffset + kListEntrySize * i;
    if (platform::ByteReader::LoadU32Le(at) != m_pid) continue;
    const uint32_t marks = platform::ByteReader::LoadU32Le(at + 4);
    if ((marks & kMarkStopped) == 0) break;
    platform::StoreU32Le(at + 4, marks & ~kMarkStopped);
    Publish();
    break;
  }
  m_block.GetMutex().Unlock();
  // Give the token back before the handler runs: a slow handler never holds up the senders.
  m_empty->Set();
  // Once stopped, this listener may be woken for a message it copied already (the sender that
  // went on without it signalled it again): that one is not handled twice.
  const bool fresh = number != m_lastNumber;
  m_lastNumber = number;
  return fresh ? true : Receive(copy, failed);
}

void CNotifyChannel::CloseOwnEvents() {
  std::lock_guard<std::mutex> guard(m_eventLock);
  // Nothing copies for this process any more: a sender that still counts on it (its list was read
  // before this process left) gets the token back now, not once the process has ended.
  if (m_empty) m_empty->Set();
  m_full.reset();
  m_empty.reset();
  m_cancel.reset();
}

void CNotifyChannel::StopThreads() {
  // Each reset stops the thread and joins it. The listener goes first: it is the one that may start
  // the second thread, which is then stopped by the second reset.
  m_listener.reset();
  m_dispatcher.reset();
  CloseOwnEvents();  // when no thread was listening at the stop
  std::lock_guard<std::mutex> guard(m_queueLock);
  m_queue.clear();
  m_listening = m_handling = false;
}

int CNotifyChannel::BeginUnregister() {
  if (!m_registered || m_leaving) return 0;
  if (int rc = RemoveListener(m_pid); rc != 0) return rc;
  m_stopping = true;
  {
    std::lock_guard<std::mutex> guard(m_eventLock);
    if (m_empty) m_empty->Set();
  }
  RequestThreadsStop();
  m_leaving = true;
  return 0;
}

int CNotifyChannel::Unregister() {
  if (!m_registered) return 0;
  if (int rc = BeginUnregister(); rc != 0) return rc;
  StopThreads();
  m_registered = m_leaving = false;
  return 0;
}

// A sender died holding the send mutex, maybe after it took the tokens. Every listener that has no
// message waiting gets its token back; one with a message waiting gives it back itself once it has
// copied that message (so a message of a sender that finished is not overwritten).
void CNotifyChannel::RestoreTokens() {
  if (m_block.Lock() != 0) return;
  CNamedMutexHolder hold(&m_block.GetMutex());
  for (const Listed& l : ReadList()) {
    EventHandle full = OpenNamedEvent(EventName(l.pid, u"_full"));
    EventHandle empty = OpenNamedEvent(EventName(l.pid, u"_empty"));
    if (!full || !empty) continue;  // ended: dropped by the next look at its events
    NamedEvent* one[] = {full.get()};
    if (platform::WaitAny(one, std::chrono::steady_clock::time_point{}).kind == WaitResult::Signalled)
      full->Set();  // a message waits: put the signal back
    else empty->Set();
  }
}

// Takes the token of every peer that runs. A peer that ends meanwhile is dropped from the list and
// from the wait; a peer that runs is waited for however long it takes (its listener copies a message
// and gives the token back at once). A peer that is stopped (Ctrl-Z, a debugger, a frozen cgroup) is
// not waited for at all: it is marked stopped in the list for every process to see and written to
// without its token; it copies the latest message when it goes on. A peer out of sight (another PID
// namespace) is waited for up to the lock limit, each on its own budget, then treated as stopped.
int CNotifyChannel::WaitForTokens(std::vector<Peer>& peers) {
  using Clock = std::chrono::steady_clock;
  const uint64_t ownNamespace = platform::OwnPidNamespace();
  std::vector<NamedEvent*> waits;
  std::vector<Peer*> waited;
  for (;;) {
    const auto now = Clock::now();
    waits.clear();
    waited.clear();
    for (Peer& p : peers) {
      if (p.gone || p.taken || p.skipped) continue;
      KnownPeer& k = *p.known;
      if (k.pid != m_pid) {
        if (k.watch->Exited()) {
          p.gone = true;
          RemoveListener(k.pid);
          continue;
        }
        const bool inSight = k.pidNamespace == ownNamespace && ownNamespace != 0 && k.startTime != 0;
        if (inSight ? !platform::ThreadRuns(static_cast<int>(k.pid), k.startTime)
                    : now - p.since >= platform::LockWaitLimit()) {
          p.skipped = true;
          Mark(k.pid, kMarkStopped, true);
          continue;
        }
      }
      waits.push_back(k.empty.get());
      waited.push_back(&p);
    }
    if (waits.empty()) return 0;
    WaitResult r = platform::WaitAny(waits, platform::DeadlineIn(kLookSlice));
    if (r.kind == WaitResult::Signalled) {
      waited[r.index]->taken = true;
      continue;
    }
    if (r.kind != WaitResult::TimedOut) return 5;
  }
}

int CNotifyChannel::Send(uint32_t target, const uint8_t* data, size_t length) {
  if (!data || length == 0 || length > kMaxMessage || target == m_pid) return 3;
  if (!m_block.IsOpen() || m_sendMutex.Lock() != 0) return 5;
  CNamedMutexHolder sending(&m_sendMutex);
  if (m_sendMutex.WasAbandoned()) RestoreTokens();

  // Snapshot the list with the events of every listed process, this one included: the message area
  // is shared, so it may only be written when nobody that runs has a message left to copy.
  std::vector<Peer> peers;
  const auto now = std::chrono::steady_clock::now();
  {
    if (m_block.Lock() != 0) return 5;
    CNamedMutexHolder hold(&m_block.GetMutex());
    std::vector<Listed> listed = ReadList();
    // Forget the listeners that left, and those whose process ended (the id may be in use again).
    std::erase_if(m_known, [&listed](const std::unique_ptr<KnownPeer>& k) {
      return std::none_of(listed.begin(), listed.end(),
                          [&k](const Listed& l) { return l.pid == k->pid && l.startTime == k->startTime; }) ||
             k->watch->Exited();
    });
    for (const Listed& l : listed) {
      const uint32_t pid = l.pid;
      if (std::any_of(peers.begin(), peers.end(), [pid](const Peer& p) { return p.known->pid == pid; })) continue;
      auto known = std::find_if(m_known.begin(), m_known.end(), [pid](const auto& k) { return k->pid == pid; });
      if (known == m_known.end()) {
        auto k = std::make_unique<KnownPeer>();
        k->pid = pid;
        k->pidNamespace = l.pidNamespace;
        k->startTime = l.startTime;
        k->empty = OpenNamedEvent(EventName(pid, u"_empty"));
        k->full = OpenNamedEvent(EventName(pid, u"_full"));
        k->watch = platform::ProcessWatch::Of(pid);
        if (!k->empty || !k->full || !k->watch || k->watch->Exited()) {
          RemoveListener(pid);  // its events died with it
          continue;
        }
        known = m_known.insert(m_known.end(), std::move(k));
      }
      Peer p;
      p.known = known->get();
      p.target = target == 0 ? pid != m_pid : pid == target;
      p.since = now;
      peers.push_back(p);
    }
  }
  auto targets = [&peers] {
    return std::any_of(peers.begin(), peers.end(), [](const Peer& p) { return p.target && !p.gone; });
  };
  // From here on this sender gives every token it took back (or on to its listener) on every path.
  auto giveBack = [&peers] {
    for (Peer& p : peers)
      if (p.taken && !p.gone) p.known->empty->Set();
  };
  if (target != 0 && !targets()) return 2;
  if (int rc = WaitForTokens(peers); rc != 0) {
    giveBack();
    return rc;
  }
  if (target != 0 && !targets()) {
    giveBack();
    return 2;
  }
  if (m_block.Lock() != 0) {
    giveBack();
    return 5;
  }
  {
    CNamedMutexHolder hold(&m_block.GetMutex());
    std::memcpy(m_block.GetData(), data, length);
    uint8_t* number = m_block.GetData() + kNumberOffset;
    platform::StoreU32Le(number, platform::ByteReader::LoadU32Le(number) + 1);
    Publish();
  }
  // The send mutex keeps the area as it is until the targets that run have copied it; signalling
  // them after the block is unlocked lets them copy at once. A stopped target is signalled too: it
  // copies what the area holds when it goes on.
  int rc = 0;
  for (Peer& p : peers) {
    if (p.gone) continue;
    if (p.target && p.known->full->Set() == platform::kOk) continue;
    if (p.target) rc = 5;
    if (p.taken) p.known->empty->Set();
  }
  return rc;
}

int CNotifyChannel::CountListeners(uint32_t& count) {
  count = 0;
  if (!m_block.IsOpen() || m_block.Lock() != 0) return 5;
  CNamedMutexHolder hold(&m_block.GetMutex());
  PurgeDead(false);
  count = ListedCount();
  return 0;
}

int CNotifyChannel::GetListenerCount() {
  if (!m_block.IsOpen() || m_block.Lock() != 0) return 5;
  CNamedMutexHolder hold(&m_block.GetMutex());
  return static_cast<int>(ListedCount());
}

void CNotifyChannel::Close() {
  Unregister();
  m_stopping = true;
  StopThreads();  // also when leaving the list failed: nothing may use the block once it is unmapped
  m_registered = m_leaving = false;
  m_known.clear();
  m_sendMutex.Close();
  m_block.Close();
  m_baseName.clear();
}

}  // namespace r7k
