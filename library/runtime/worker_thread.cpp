/*
 * Runs a caller's procedure on a std::thread and tracks it with three atomic flags: running (set
 * by the thread through MarkRunning and EndThread), finished (set when the procedure returns) and
 * stop requested. Changes to running and finished are made under m_lock and announced on
 * m_changed, which WaitRunning and WaitStopped sleep on. Stop, StopAndJoin and the destructor
 * raise the stop request, call the stop routine and then Join, which detaches instead when called
 * on the worker itself. CAutoEvent pairs a mutex, a condition variable and a flag that each Wait
 * consumes.
 */
#include "runtime/worker_thread.h"

#include <chrono>
#include <cstdio>

namespace r7k {

CWorkerThread::~CWorkerThread() {
  // Stop acts only on a thread marked running; the block below covers one that was started but has
  // not marked itself yet.
  Stop(100000);
  if (m_thread.joinable() && !m_finished.load()) {
    // A thread that never marked itself running is still asked to leave before it is waited for.
    m_stopRequested = true;
    if (m_stopRoutine) m_stopRoutine(*this, m_userData);
  }
  Join();
}

int CWorkerThread::Start(ThreadProc proc, StopRoutine stopRoutine, void* userData) {
  if (!proc) return 1;
  if (m_thread.joinable()) {
    // A live earlier thread is refused; a finished one is joined first, because assigning to a
    // joinable std::thread would call std::terminate.
    if (!m_finished.load()) return 1;
    Join();
  }
  m_stopRoutine = std::move(stopRoutine);
  m_userData = userData;
  // Flags are reset before the thread exists, so the new thread never sees the previous run's
  // values.
  m_running = false;
  m_stopRequested = false;
  m_finished = false;
  try {
    m_thread = std::thread([this, proc = std::move(proc)] {
      unsigned code = proc(*this, m_userData);
      // After EndThread has cleared running, its code stands; a thread that never marked itself
      // running leaves ExitCode as it was.
      if (m_running.load()) m_exitCode = static_cast<int>(code);
      {
        // Set under the lock so a waiter cannot check its predicate between the two stores and
        // miss the wake-up.
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
        m_finished = true;
      }
      m_changed.notify_all();
    });
  } catch (...) {
    // Thread creation failed; marking it finished keeps IsAlive false so a later Start is not
    // refused.
    m_finished = true;
    return 1;
  }
  return 0;
}

void CWorkerThread::SetRunning(bool running) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = running;
  }
  m_changed.notify_all();
}

void CWorkerThread::MarkRunning() {
  // The stop request is cleared by Start only: one made before the thread got here still stands.
  m_exitCode = 0;
  SetRunning(true);
}

void CWorkerThread::EndThread(unsigned code) {
  m_exitCode = static_cast<int>(code);
  SetRunning(false);
}

void CWorkerThread::Stop(int timeoutMs) {
  if (!m_running.load()) return;
  m_stopRequested = true;
  if (m_stopRoutine) {
    // A stop routine that reports failure leads to Terminate, which still joins.
    if (!m_stopRoutine(*this, m_userData)) {
      Terminate();
      return;
    }
    // Join can detach when called from the worker itself, so running is cleared here too.
    Join();
    m_running = false;
    return;
  }
  // Without a stop routine the thread must notice StopRequested and clear running itself; on
  // time-out Terminate still waits for it to end.
  if (!WaitStopped(timeoutMs)) {
    Terminate();
    return;
  }
  Join();
}

void CWorkerThread::StopAndJoin() {
  if (!m_thread.joinable()) return;
  if (!m_finished.load()) {
    m_stopRequested = true;
    if (m_stopRoutine && !m_stopRoutine(*this, m_userData))
      std::fprintf(stderr, "r7k: a worker thread did not stop when asked; waiting for it to end\n");
  }
  Join();
  m_running = false;
}

bool CWorkerThread::WaitStopped(int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  auto stopped = [this] { return !m_running.load(); };
  if (timeoutMs < 0) m_changed.wait(guard, stopped);
  else m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), stopped);
  return !m_running.load();
}

bool CWorkerThread::WaitRunning(int timeoutMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  // Finished also wakes the wait, so a thread that ends without marking itself running does not
  // cost the full time-out.
  m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                     [this] { return m_running.load() || m_finished.load(); });
  return m_running.load();
}

void CWorkerThread::Terminate() {
  if (!m_running.load() || !m_thread.joinable()) return;
  std::fprintf(stderr, "r7k: a worker thread did not stop when asked; waiting for it to end\n");
  Join();
  m_running = false;
}

void CWorkerThread::Join() {
  if (!m_thread.joinable()) return;
  // Joining oneself throws std::system_error.
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();  // stopped from its own thread: it ends on its own
    return;
  }
  m_thread.join();
}

int CAutoEvent::Create() {
  // A second Create keeps the existing state and its signalled flag.
  if (!m_state) m_state = std::make_unique<State>();
  return 0;
}

int CAutoEvent::Set() {
  if (!m_state) return 4;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->signalled = true;
  }
  m_state->cv.notify_one();
  return 0;
}

int CAutoEvent::Wait() {
  if (!m_state) return 4;
  std::unique_lock<std::mutex> guard(m_state->lock);
  m_state->cv.wait(guard, [this] { return m_state->signalled; });
  // Consuming the flag releases one waiter per Set; several Sets before a Wait count as one.
  m_state->signalled = false;
  return 0;
}

int CAutoEvent::Close() {
  m_state.reset();
  return 0;
}

}  // namespace r7k
