// A child made by fork after the parent has used named objects: it holds none of the parent's
// objects or locks, makes and opens objects of its own, and works together with its parent, whose
// objects stay alive and held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kobj_peer.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_section.h"

namespace r7k::platform {
namespace {

using test::KobjPeer;
using test::ScopedRoot;
using namespace std::chrono_literals;

// AddressSanitizer's allocator (clang 14) takes no locks around fork: a child forked while another
// thread of the parent is inside malloc waits forever on the first allocation. The C library's
// allocator is safe here, so a busy parent is tested in the normal build only.
constexpr bool kAllocatorForkSafe = !test::SanitizerBuild();

// Exit status of the child, or -1 when it has not ended within the time (it is then killed).
int WaitChild(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Runs `body` in a forked child; its result becomes the child's exit status.
template <typename Body>
pid_t ForkChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

TEST(Fork, ChildHoldsNothingOfTheParentAndWorksWithIt) {
  ScopedRoot root;
  NamedMutex held = NamedMutex::Create(u"Global\\held", false).second;
  NamedMutex open = NamedMutex::Create(u"Global\\open", false).second;
  NamedEvent toChild = NamedEvent::Create(u"Global\\to_child", false, false).second;
  NamedEvent toParent = NamedEvent::Create(u"Global\\to_parent", false, false).second;
  SharedSection section = SharedSection::Create(u"Global\\section", 64).second;
  NamedEvent parentOnly = NamedEvent::Create(u"Global\\parent_only", true, false).second;
  ASSERT_TRUE(held && open && toChild && toParent && section && parentOnly);
  ASSERT_EQ(held.Lock(DeadlineIn(5s)), NamedMutex::Wait::Acquired);
  ASSERT_EQ(held.Lock(DeadlineIn(5s)), NamedMutex::Wait::Acquired);  // twice: recursive

  pid_t child = ForkChild([&]() -> int {
    // Inherited handles do not make the child an owner of the parent's mutex.
    if (held.HeldByCaller()) return 1;
    if (held.TryLock() != NamedMutex::Wait::TimedOut) return 2;
    if (held.Unlock() == kOk) return 3;
    // Fresh handles: the parent's objects are live, the held mutex stays the parent's.
    auto [a, held2] = NamedMutex::Open(u"Global\\held");
    if (a != kOk || held2.Lock(DeadlineIn(50ms)) != NamedMutex::Wait::TimedOut) return 4;
    auto [b, open2] = NamedMutex::Open(u"Global\\open");
    if (b != kOk || open2.Lock(DeadlineIn(5s)) != NamedMutex::Wait::Acquired || !open2.HeldByCaller()) return 5;
    if (open2.Unlock() != kOk) return 6;
    // Objects of its own, one of them outliving nothing but the child.
    auto [c, own] = NamedMutex::Create(u"Global\\child_mutex", true);
    if (c != kOk || !own.HeldByCaller()) return 7;
    auto [d, childOnly] = NamedEvent::Create(u"Global\\child_only", true, true);
    if (d != kOk) return 8;
    // Dropping every inherited handle leaves the parent's holds alone.
    held.Close();
    open.Close();
    section.Close();
    parentOnly.Close();
    auto [e, section2] = SharedSection::Open(u"Global\\section");
    if (e != kOk || section2.Bytes().size() != 64) return 9;
    section2.Bytes()[0] = 42;
    // Events opened afresh work both ways, in single and multi-object waits.
    auto [f, in] = NamedEvent::Open(u"Global\\to_child");
    auto [g, out] = NamedEvent::Open(u"Global\\to_parent");
    if (f != kOk || g != kOk || out.Set() != kOk) return 10;
    NamedEvent* one[] = {&in};
    if (WaitAny(one, DeadlineIn(10s)).kind != WaitResult::Signalled) return 11;
    if (out.Set() != kOk) return 12;
    NamedEvent* both[] = {&in, &childOnly};
    if (WaitAll(both, DeadlineIn(10s)).kind != WaitResult::Signalled) return 13;
    return 0;
  });
  ASSERT_GT(child, 0);

  NamedEvent* fromChild[] = {&toParent};
  EXPECT_EQ(WaitAny(fromChild, DeadlineIn(10s)).kind, WaitResult::Signalled);
  EXPECT_EQ(toChild.Set(), kOk);
  EXPECT_EQ(WaitAny(fromChild, DeadlineIn(10s)).kind, WaitResult::Signalled);
  EXPECT_EQ(toChild.Set(), kOk);
  ASSERT_EQ(WaitChild(child), 0);

  // The parent still holds its objects and its lock; the child's objects ended with it.
  EXPECT_TRUE(held.HeldByCaller());
  EXPECT_EQ(section.Bytes()[0], 42);
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(peer.Ask("mutex_open Global\\held"), "rc 0");
  EXPECT_EQ(peer.Ask("mutex_lock Global\\held 50"), "lock timedout");
  EXPECT_EQ(peer.Ask("mutex_open Global\\open"), "rc 0");
  EXPECT_EQ(peer.Ask("event_open Global\\parent_only"), "rc 0");
  EXPECT_EQ(peer.Ask("section_open Global\\section"), "rc 0");
  EXPECT_EQ(peer.Ask("event_open Global\\child_only"), "rc 2");
  EXPECT_EQ(peer.Ask("mutex_open Global\\child_mutex"), "rc 2");
  EXPECT_EQ(held.Unlock(), kOk);
  EXPECT_EQ(held.Unlock(), kOk);
  EXPECT_EQ(peer.Ask("mutex_lock Global\\held 5000"), "lock acquired");
  EXPECT_EQ(peer.Exit(), 0);
}

// A fork while another thread of the parent is in the middle of opening and closing objects: the
// child must not inherit the parent's bookkeeping or its locks half-taken.
TEST(Fork, ChildOfABusyParentUsesNamedObjects) {
  if (!kAllocatorForkSafe) GTEST_SKIP() << "the sanitizer's allocator is not safe across fork in a busy process";
  ScopedRoot root;
  auto [r1, keep] = NamedMutex::Create(u"Global\\keep", false);
  ASSERT_TRUE(keep);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto [a, m] = NamedMutex::Open(u"Global\\keep");
      auto [b, e] = NamedEvent::Create(u"Global\\churn", false, false);
      e.Set();
    }
  });
  for (int i = 0; i < 20; ++i) {
    pid_t child = ForkChild([]() -> int {
      auto [a, m] = NamedMutex::Open(u"Global\\keep");
      if (a != kOk || m.Lock(DeadlineIn(5s)) != NamedMutex::Wait::Acquired || m.Unlock() != kOk) return 1;
      auto [b, e] = NamedEvent::Create(u"Global\\child_event", false, true);
      if (b != kOk) return 2;
      NamedEvent* list[] = {&e};
      if (WaitAny(list, DeadlineIn(5s)).kind != WaitResult::Signalled) return 3;
      return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(WaitChild(child), 0) << "fork " << i;
  }
  stop = true;
  churn.join();
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(peer.Ask("mutex_open Global\\keep"), "rc 0");
  EXPECT_EQ(peer.Ask("event_open Global\\child_event"), "rc 2");
  EXPECT_EQ(peer.Exit(), 0);
}

}  // namespace
}  // namespace r7k::platform
