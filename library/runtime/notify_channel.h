#pragma once
// The notification channel: every process of the library that joins it hears the short messages that
// the others send, each exactly once, in the order each sender sent them, and never its own.
//
// Shared block (a CSharedMem of 16384 data bytes under the base name B), little-endian:
//   [0, 2048)            the message area, one message at a time
//   2048                 u32 listener count n (0..500)
//   2052                 u32 message number, raised with every message written to the area
//   2056 + 24 (i - 1)    listener i, i = 1..n: u32 process id, u32 marks (bit 0: stopped, see
//                        below), u64 its PID namespace, u64 its start time (clock ticks after boot)
// Per listener P three global auto-reset events, B + "_%08lx"(P) + "_full" (a message waits),
// "_empty" (starts set; holding it is the right to write the message area while P has not copied it)
// and "_cancel" (stops P's listener). A sender is serialised with the others by the robust mutex
// B + "_send_mtx"; it takes the "_empty" of every listed listener that runs, itself included,
// writes, sets the targets' "_full" and gives the others' "_empty" back.
// A listener is known by its process id, PID namespace and start time, as a lock's holder is. One
// that a sender finds stopped (Ctrl-Z, a debugger) is not waited for: the sender marks it stopped in
// the list, so that every process knows, sets its "_full" without its token, and goes on; the
// stopped one copies the latest message when it runs again and clears its mark. The message number
// lets it drop a message it has copied already. A listener out of sight (another PID namespace) is
// waited for as long as the lock limit, each one on its own budget.
//
// Results: 0 success, 1 already registered, 2 peer absent, 3 bad argument, 5 lock or event failure,
// 6 list full, 7 block unavailable.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/named_objects.h"
#include "runtime/shared_mem.h"
#include "runtime/worker_thread.h"

namespace r7k {

class CNotifyChannel {
 public:
  // Receives a copy of the whole message area (kMaxMessage bytes) and the user data. It runs on one
  // of the channel's two threads while the other listens (the second thread starts with the first
  // message), one message after the other in arrival order; it may Send, but must not Unregister or
  // Close the channel.
  using Handler = void (*)(const uint8_t* message, void* userData);

  static constexpr uint32_t kDataSize = 16384;
  static constexpr uint32_t kMaxMessage = 2048;
  static constexpr uint32_t kCountOffset = 2048;
  static constexpr uint32_t kNumberOffset = 2052;
  static constexpr uint32_t kListOffset = 2056;
  static constexpr uint32_t kListEntrySize = 24;
  static constexpr uint32_t kMaxListeners = 500;
  static constexpr uint32_t kMarkStopped = 1;

  CNotifyChannel();
  virtual ~CNotifyChannel();
  CNotifyChannel(const CNotifyChannel&) = delete;
  CNotifyChannel& operator=(const CNotifyChannel&) = delete;

  void SetHandler(Handler fn, void* userData);
  // Opens the own session's block, or creates it; 3 for an empty name, 7 when neither works.
  int Open(std::u16string_view baseName);
  // Starts the listener (its events exist when this returns) and lists this process.
  int Register();
  // Leaves the list and stops the channel's two threads (both joined). 0 when not registered.
  int Unregister();
  // The first half of it: leaves the list and tells the threads to stop, waiting for nothing, so
  // that they wind down while the caller stops other things; Unregister then joins them.
  int BeginUnregister();
  // target 0: every other listener; else that listener only (2 when it is not a live listener).
  int Send(uint32_t target, const uint8_t* data, size_t length);
  // Drops the listed processes whose events are gone and counts the others.
  int CountListeners(uint32_t& count);
  // The listed count n, or 5 when the block cannot be locked.
  int GetListenerCount();
  void Close();

  uint32_t ProcessId() const { return m_pid; }
  bool IsRegistered() const { return m_registered; }

 private:
  struct Peer;
  struct KnownPeer;
  // A listed listener as the block holds it.
  struct Listed {
    uint32_t pid = 0;
    uint32_t marks = 0;
    uint64_t pidNamespace = 0;
    uint64_t startTime = 0;
  };

  std::u16string EventName(uint32_t pid, const char16_t* suffix) const;
  // Under the block lock.
  uint32_t ListedCount() const;
  Listed ListedAt(uint32_t i) const;  // i = 0..n-1
  void WriteList(const std::vector<Listed>& list);
  std::vector<Listed> ReadList() const;
  // Sets or clears the marks of the listed `pid`.
  void Mark(uint32_t pid, uint32_t marks, bool set);
  void Publish();
  bool PurgeDead(bool dropSelf);
  bool IsAlive(uint32_t pid) const;

  int RemoveListener(uint32_t pid);
  void RestoreTokens();
  int WaitForTokens(std::vector<Peer>& peers);

  // Starts one of the two threads (the listener, or the second one); false when it cannot start.
  bool StartThread(std::unique_ptr<CWorkerThread>& thread);
  // The stop routine of both threads: the listening one is cancelled, the other one woken.
  void RequestThreadsStop();
  unsigned Serve(bool listener);
  bool Receive(std::vector<uint8_t>& copy, bool& failed);
  void StopThreads();
  void CloseOwnEvents();

  // Handler, roles of the two threads and the copies waiting for the thread that runs the handler.
  std::mutex m_queueLock;
  std::condition_variable m_queueChanged;
  std::deque<std::vector<uint8_t>> m_queue;
  Handler m_handler = nullptr;
  void* m_userData = nullptr;
  bool m_dispatchStop = false;
  bool m_listening = false;  // a thread waits for messages
  bool m_handling = false;   // a thread runs the handler

  // Own events: created by the first listening thread, waited on by the listening one and closed by
  // the last one to listen (or once both threads have ended); other threads only set them, under the
  // lock.
  std::mutex m_eventLock;
  EventHandle m_full;
  EventHandle m_empty;
  EventHandle m_cancel;

  uint32_t m_pid = 0;
  std::unique_ptr<CWorkerThread> m_listener;
  std::unique_ptr<CWorkerThread> m_dispatcher;  // made by the listener under m_queueLock
  CSharedMem m_block;
  CNamedMutex m_sendMutex;
  // Events of the listeners that this process sent to, kept between sends; used under the send mutex.
  std::vector<std::unique_ptr<KnownPeer>> m_known;
  bool m_registered = false;
  bool m_leaving = false;  // left the list, its threads told to stop, not joined yet
  std::atomic<bool> m_stopping{false};
  uint32_t m_lastNumber = 0;  // the number of the message the listener copied last
  std::u16string m_baseName;
};

}  // namespace r7k
