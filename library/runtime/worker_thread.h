#pragma once
// Worker threads with a cooperative stop, an unnamed auto-reset event, the scoped holder of a named
// mutex and an atomic counter step. (CCritSection and CAutoLock are in crit_section.h.)
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/crit_section.h"
#include "runtime/named_objects.h"

namespace r7k {

// A thread that its owner can ask to stop. The thread marks itself running (MarkRunning) and ends
// with EndThread (or by returning from its procedure). There is no forced termination: Stop runs the
// stop routine, which must make the thread leave, and always waits for the thread to end before it
// returns, so nothing the thread uses is freed under it.
class CWorkerThread {
 public:
  using ThreadProc = std::function<unsigned(CWorkerThread& self, void* userData)>;
  using StopRoutine = std::function<bool(CWorkerThread& self, void* userData)>;

  CWorkerThread() = default;
  virtual ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // 0, or 1 when the thread cannot be started (also while an earlier thread is still alive).
  int Start(ThreadProc proc, StopRoutine stopRoutine, void* userData);

  // Called by the thread itself.
  void MarkRunning();
  void EndThread(unsigned code);

  // Nothing when the thread is not running. Otherwise requests the stop, runs the stop routine (or,
  // without one, waits up to `timeoutMs`), and waits for the thread to end.
  void Stop(int timeoutMs);
  // Stops the thread whether or not it has marked itself running yet: requests the stop, runs the
  // stop routine and waits for the thread to end. For owners that never wait for their thread to be
  // scheduled: the stop routine must make the thread leave wherever it is, before its first step too.
  void StopAndJoin();
  // True once the thread has cleared its running flag; -1 waits without limit.
  bool WaitStopped(int timeoutMs);
  // True once the thread has marked itself running; false at the time-out or when it ended first.
  bool WaitRunning(int timeoutMs);
  // Last resort when a thread does not stop: reports it and waits for the thread to end.
  void Terminate();

  bool IsRunning() const { return m_running.load(); }
  // From Start until the thread's procedure has returned (running or not yet marked running).
  bool IsAlive() const { return !m_finished.load(); }
  bool StopRequested() const { return m_stopRequested.load(); }
  int ExitCode() const { return m_exitCode.load(); }

 private:
  void Join();
  void SetRunning(bool running);

  std::thread m_thread;
  std::atomic<int> m_exitCode{-1};
  StopRoutine m_stopRoutine;
  void* m_userData = nullptr;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_finished{true};
  std::mutex m_lock;
  std::condition_variable m_changed;
};

// An unnamed auto-reset event: results 0 success, 4 no event or failure.
class CAutoEvent {
 public:
  CAutoEvent() = default;
  ~CAutoEvent() { Close(); }
  CAutoEvent(const CAutoEvent&) = delete;
  CAutoEvent& operator=(const CAutoEvent&) = delete;

  int Create();  // not signalled
  int Set();
  int Wait();  // without limit
  int Close();
  bool IsCreated() const { return m_state != nullptr; }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    bool signalled = false;
  };
  std::unique_ptr<State> m_state;
};

// Unlocks a named mutex that its owner has locked, when released or destroyed.
class CNamedMutexHolder {
 public:
  explicit CNamedMutexHolder(CNamedMutex* locked = nullptr) : m_mutex(locked) {}
  ~CNamedMutexHolder() { Release(); }
  CNamedMutexHolder(const CNamedMutexHolder&) = delete;
  CNamedMutexHolder& operator=(const CNamedMutexHolder&) = delete;

  void Set(CNamedMutex* locked) {
    Release();
    m_mutex = locked;
  }
  void Release() {
    if (m_mutex) m_mutex->Unlock();
    m_mutex = nullptr;
  }

 private:
  CNamedMutex* m_mutex;
};

// Interlocked increment; returns the new value.
inline int32_t AtomicIncrement(int32_t& counter) { return std::atomic_ref<int32_t>(counter).fetch_add(1) + 1; }
inline int32_t AtomicIncrement(std::atomic<int32_t>& counter) { return counter.fetch_add(1) + 1; }

}  // namespace r7k
