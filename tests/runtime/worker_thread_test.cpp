/*
 * Tests CWorkerThread, which runs a thread body with a user pointer and stops it either through a
 * stop routine or through the stop request the body polls. The body must call MarkRunning before a
 * stop is carried out, and may report its exit code with EndThread; Stop, StopAndJoin, WaitStopped
 * and the destructor all wait on that running state. It also tests CAutoEvent, an event that wakes
 * one waiter per Set, and AtomicIncrement.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/worker_thread.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

// A worker that runs until asked to stop, then records that it has left.
struct Loop {
  std::atomic<bool> leave{false};
  std::atomic<bool> left{false};
  static unsigned Run(CWorkerThread& self, void* user) {
    auto* l = static_cast<Loop*>(user);
    // Until this call the object treats the thread as not running, and Stop does nothing.
    self.MarkRunning();
    while (!l->leave && !self.StopRequested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // still using its data after the request
    l->left = true;
    // Exit code 7 is what ExitCode later returns.
    self.EndThread(7);
    return 7;
  }
};

TEST(CWorkerThread, StopOfAThreadThatNeverRanDoesNothing) {
  std::atomic<bool> routineCalled{false};
  std::atomic<bool> release{false};
  CWorkerThread t;
  ASSERT_EQ(t.Start(
                [&](CWorkerThread&, void*) {
                  while (!release) std::this_thread::sleep_for(1ms);
                  return 0u;
                },
                [&](CWorkerThread&, void*) { return routineCalled = true; }, nullptr),
            0);
  // The body never called MarkRunning, so Stop neither calls the routine nor sets the request.
  t.Stop(100);
  EXPECT_FALSE(routineCalled);
  EXPECT_FALSE(t.StopRequested());
  // Lets the body return, since it never checks for a stop.
  release = true;
}

TEST(CWorkerThread, StopRoutineStopsAndStopWaitsForTheThread) {
  for (bool routineResult : {true, false}) {
    Loop loop;
    CWorkerThread t;
    ASSERT_EQ(t.Start(
                  Loop::Run,
                  [&](CWorkerThread&, void* user) {
                    static_cast<Loop*>(user)->leave = true;
                    // Whichever value the routine returns, Stop still waits until the body has
                    // left.
                    return routineResult;  // false: reported, and still waited for
                  },
                  &loop),
              0);
    while (!t.IsRunning()) std::this_thread::sleep_for(1ms);
    // Returning only after left is set shows Stop outlasts the body's 20 ms tail.
    t.Stop(100000);
    EXPECT_TRUE(loop.left);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.ExitCode(), 7);
  }
}

// StopAndJoin does not wait for the thread to have started: a stop asked for before the thread's
// first step still stands when the thread marks itself running.
TEST(CWorkerThread, StopAndJoinStopsAThreadBeforeItsFirstStep) {
  std::atomic<bool> go{false};
  std::atomic<bool> sawStop{false};
  CWorkerThread t;
  ASSERT_EQ(t.Start(
                [&](CWorkerThread& self, void*) {
                  while (!go) std::this_thread::sleep_for(1ms);
                  self.MarkRunning();
                  // Bounded, so that a lost request fails the test instead of hanging it.
                  const auto deadline = std::chrono::steady_clock::now() + 10s;
                  while (!self.StopRequested() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                  sawStop = self.StopRequested();
                  return 0u;
                },
                [&](CWorkerThread&, void*) { return go = true; }, nullptr),
            0);
  t.StopAndJoin();
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(t.IsAlive());
  t.StopAndJoin();  // nothing left to stop
}

TEST(CWorkerThread, WithoutRoutineStopWaitsForTheRunningFlag) {
  Loop loop;
  CWorkerThread t;
  // With no routine, Stop relies on the body seeing StopRequested.
  ASSERT_EQ(t.Start(Loop::Run, nullptr, &loop), 0);
  while (!t.IsRunning()) std::this_thread::sleep_for(1ms);
  // A 10 ms wait on a thread still looping reports false.
  EXPECT_FALSE(t.WaitStopped(10));
  t.Stop(10000);
  EXPECT_TRUE(loop.left);
  // After Stop, a zero wait is enough and reports true.
  EXPECT_TRUE(t.WaitStopped(0));
}

TEST(CWorkerThread, WaitStoppedWithoutLimitWaitsUntilTheThreadEnds) {
  Loop loop;
  CWorkerThread t;
  ASSERT_EQ(t.Start(Loop::Run, nullptr, &loop), 0);
  while (!t.IsRunning()) std::this_thread::sleep_for(1ms);
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    loop.leave = true;
  });
  // -1 waits with no limit; the other thread ends the loop after 30 ms.
  EXPECT_TRUE(t.WaitStopped(-1));
  EXPECT_TRUE(loop.left);
  later.join();
}

TEST(CWorkerThread, DestructorStopsAndJoins) {
  Loop loop;
  {
    CWorkerThread t;
    ASSERT_EQ(t.Start(
                  Loop::Run,
                  [](CWorkerThread&, void* user) {
                    static_cast<Loop*>(user)->leave = true;
                    return true;
                  },
                  &loop),
              0);
    while (!t.IsRunning()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(loop.left);
}

TEST(CAutoEvent, WaitsAndResetsItself) {
  CAutoEvent e;
  // Before Create both calls fail with 4.
  EXPECT_EQ(e.Wait(), 4);
  EXPECT_EQ(e.Set(), 4);
  ASSERT_EQ(e.Create(), 0);
  std::atomic<int> woken{0};
  std::thread a([&] {
    e.Wait();
    ++woken;
  });
  std::thread b([&] {
    e.Wait();
    ++woken;
  });
  e.Set();
  // One waiter takes the set; the other keeps waiting.
  for (int i = 0; i < 2000 && woken.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.load(), 1);
  // The second Set frees the waiter still blocked, so both threads can be joined.
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(Runtime, AtomicIncrementIsInterlocked) {
  int32_t plain = 0;
  std::atomic<int32_t> counter{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        AtomicIncrement(plain);
        AtomicIncrement(counter);
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 1000 increments gives 8000 even on a plain int32_t.
  EXPECT_EQ(plain, 8000);
  // The call returns the new value, one past 8000.
  EXPECT_EQ(AtomicIncrement(counter), 8001);
}

}  // namespace
}  // namespace r7k
