#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "../platform/kobj_peer.h"
#include "os_facts_fake.h"
#include "platform/text.h"
#include "runtime/named_objects.h"

namespace r7k {
namespace {

using platform::kPlatformNt;
using platform::kPlatformWindows;
using test::KobjPeer;
using test::Record;
using test::ScopedEnv;
using test::ScopedRoot;
using namespace std::chrono_literals;

TEST(ObjectNaming, PrefixesFollowTheSystem) {
  ScopedEnv session("R7K_SESSION", "3");
  struct Case {
    platform::OsVersionRecord record;
    bool remote;
    std::u16string global, session, shared;
    bool attributes;
  } cases[] = {
      {Record(kPlatformWindows, 4, 10), false, u"", u"", u"", false},
      {Record(kPlatformNt, 5, 1), false, u"Global\\", u"Global\\", u"Global\\", true},
      {Record(kPlatformNt, 5, 1), true, u"remote_", u"Global\\", u"Global\\", true},
      {Record(kPlatformNt, 6, 0), false, u"Global\\", u"Session\\3\\", u"Global\\", true},
      {Record(kPlatformNt, 10, 0), true, u"remote_", u"Session\\3\\", u"Global\\", true},
  };
  for (const auto& c : cases) {
    test::FakeOsFacts facts;
    facts.version = c.record;
    facts.remote = c.remote;
    test::ScopedOsFacts use(&facts);
    EXPECT_EQ(GetGlobalObjectPrefix(), c.global);
    EXPECT_EQ(GetSessionObjectPrefix(), c.session);
    EXPECT_EQ(GetSharedObjectPrefix(), c.shared);
    EXPECT_EQ(CSharedObjectSecurity::Instance().Attributes() != nullptr, c.attributes);
  }
}

TEST(DeviceMutex, NameKeepsTheFirst256CharactersWithoutBackslashes) {
  std::u16string path;
  for (int i = 0; i < 300; ++i) path += i % 10 == 0 ? u'\\' : char16_t(u'a' + i % 26);
  std::u16string name = DeviceMutexName(path);
  ASSERT_EQ(name.size(), 7u + 256u);
  EXPECT_EQ(name.substr(0, 7), u"Global\\");
  std::u16string expected = path.substr(0, 256);
  for (auto& c : expected)
    if (c == u'\\') c = u'R';
  EXPECT_EQ(name.substr(7), expected);
}

TEST(DeviceMutex, IsSharedRecursiveAndTakenAtCreationWhenAsked) {
  ScopedRoot root;
  platform::NamedMutex m = CreateDeviceMutex(true, u"\\\\?\\hid#vid_0a89&pid_0030");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m.HeldByCaller());
  platform::NamedMutex again = CreateDeviceMutex(true, u"\\\\?\\hid#vid_0a89&pid_0030");  // opens it
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Lock(), platform::NamedMutex::Wait::Acquired);  // nested exchange
  EXPECT_EQ(again.Unlock(), platform::kOk);
  EXPECT_EQ(m.Unlock(), platform::kOk);
  EXPECT_FALSE(m.HeldByCaller());
}

TEST(CNamedMutex, CreateOfAnotherProcessesMutexReturns1ThenOpenSucceeds) {
  ScopedRoot root;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.Ask("mutex_create Global\\x_mtx"), "rc 0");
  CNamedMutex m;
  EXPECT_EQ(m.Lock(), 4);
  EXPECT_EQ(m.Create(u"x_mtx"), 1);
  EXPECT_FALSE(m.IsOpen());
  EXPECT_EQ(m.Open(u"x_mtx"), 0);
  EXPECT_FALSE(m.CreatedByMe());
  CNamedMutex absent;
  EXPECT_EQ(absent.Open(u"none"), 2);
  EXPECT_EQ(absent.OpenOrCreate(u"none"), 0);
  EXPECT_TRUE(absent.CreatedByMe());
  CNamedMutex other;
  EXPECT_EQ(other.OpenOrCreate(u"x_mtx"), 0);
  EXPECT_FALSE(other.CreatedByMe());
}

TEST(CNamedMutex, AbandonedMutexCountsAsTakenByLockAndTryLock) {
  ScopedRoot root;
  for (bool tryLock : {false, true}) {
    KobjPeer owner;
    ASSERT_TRUE(owner.ready());
    ASSERT_EQ(owner.Ask("mutex_create Global\\ab 1"), "rc 0");
    CNamedMutex m;
    ASSERT_EQ(m.Open(u"ab"), 0);
    owner.Kill();
    EXPECT_EQ(tryLock ? m.TryLock() : m.Lock(), 0);
    EXPECT_TRUE(m.WasAbandoned());
    EXPECT_EQ(m.Unlock(), 0);
  }
}

// A process of the user that keeps a mutex while it runs is waited for past the lock limit (it is
// busy, not hung); one that is stopped fails the others' waits at the limit instead of hanging them,
// and once it has cost a process the limit, that process does not wait for it again while it stays
// stopped.
TEST(CNamedMutex, AWaitOutlastsTheLimitBehindARunningHolderAndEndsAtItBehindAStoppedOne) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped holder" : "running holder");
    ScopedRoot root;
    KobjPeer owner;
    ASSERT_TRUE(owner.ready());
    ASSERT_EQ(owner.Ask("mutex_create Global\\held 1"), "rc 0");
    CNamedMutex m;
    ASSERT_EQ(m.Open(u"held"), 0);
    platform::SetLockWaitLimit(300ms);
    if (stopped) {
      ASSERT_EQ(kill(owner.pid(), SIGSTOP), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    // The wait runs on a thread of its own, which lets go of what it took.
    auto waiting = std::async(std::launch::async, [&] {
      const int rc = m.Lock();
      if (rc == 0) {
        EXPECT_EQ(m.Unlock(), 0);
      }
      return rc;
    });
    if (stopped) {
      ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(waiting.get(), 5);
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, 300ms);
      EXPECT_LT(waited, 20s);
      // Still stopped: the next wait behind it (under a limit far longer) ends at once.
      platform::SetLockWaitLimit(60s);
      auto again = std::async(std::launch::async, [&] { return m.Lock(); });
      ASSERT_EQ(again.wait_for(20s), std::future_status::ready) << "the stopped holder was waited for again";
      EXPECT_EQ(again.get(), 5);
      ASSERT_EQ(kill(owner.pid(), SIGCONT), 0);
    } else {
      // Four times the limit, and still waiting.
      EXPECT_EQ(waiting.wait_for(1200ms), std::future_status::timeout);
    }
    ASSERT_EQ(owner.Ask("mutex_unlock Global\\held"), "rc 0");
    if (!stopped) {
      ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(waiting.get(), 0);
    }
    EXPECT_EQ(m.Lock(), 0);
    platform::SetLockWaitLimit(platform::kLockWaitLimit);
    EXPECT_FALSE(m.WasAbandoned());
    EXPECT_EQ(m.Unlock(), 0);
  }
}

// A holder in another PID namespace (a container or sandbox that shares the user's area) cannot be
// looked at from here, whatever its thread id names in this namespace: stopped, it ends the wait at
// the limit.
TEST(CNamedMutex, AStoppedHolderInAnotherPidNamespaceEndsTheWaitAtTheLimit) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  ScopedRoot root;
  test::Peer owner("/usr/bin/unshare", {"--pid", "--fork", "--kill-child", (test::BinaryDir() / "r7k_kobj_peer").string()});
  std::string line;
  if (!owner.Expect("ready", line)) GTEST_SKIP() << "no PID namespace could be made here";
  ASSERT_TRUE(owner.Send("mutex_create Global\\held 1") && owner.ReadLine(line));
  ASSERT_EQ(line, "rc 0");
  // The peer is the child of unshare; in its own namespace it is process 1.
  std::ifstream children("/proc/" + std::to_string(owner.pid()) + "/task/" + std::to_string(owner.pid()) + "/children");
  pid_t holder = 0;
  ASSERT_TRUE(children >> holder);
  ASSERT_EQ(kill(holder, SIGSTOP), 0);
  CNamedMutex m;
  ASSERT_EQ(m.Open(u"held"), 0);
  platform::SetLockWaitLimit(300ms);
  auto waiting = std::async(std::launch::async, [&] {
    const int rc = m.Lock();
    if (rc == 0) {
      EXPECT_EQ(m.Unlock(), 0);
    }
    return rc;
  });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the wait took the foreign holder for a running one";
  EXPECT_EQ(waiting.get(), 5);
  platform::SetLockWaitLimit(platform::kLockWaitLimit);
  ASSERT_EQ(kill(holder, SIGCONT), 0);
}

TEST(CNamedMutex, CloseReleasesOnlyTheLocksItTook) {
  ScopedRoot root;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  CNamedMutex mine, other;
  ASSERT_EQ(mine.OpenOrCreate(u"c"), 0);
  ASSERT_EQ(other.Open(u"c"), 0);
  ASSERT_EQ(peer.Ask("mutex_open Global\\c"), "rc 0");
  ASSERT_EQ(mine.Lock(), 0);
  ASSERT_EQ(mine.Lock(), 0);
  other.Close();
  EXPECT_EQ(peer.Ask("mutex_lock Global\\c 30"), "lock timedout");
  EXPECT_EQ(mine.Unlock(), 0);
  mine.Close();  // the second lock was taken through it
  EXPECT_EQ(peer.Ask("mutex_lock Global\\c 5000"), "lock acquired");
  CNamedMutex late;
  ASSERT_EQ(late.Open(u"c"), 0);
  EXPECT_EQ(late.Unlock(), 5);  // not the owner
}

TEST(NamedEvents, WrappersUseTheSharedPrefix) {
  ScopedRoot root;
  EXPECT_EQ(CreateNamedEvent(false, false, u""), nullptr);
  EXPECT_EQ(OpenNamedEvent(u""), nullptr);
  EXPECT_EQ(OpenNamedEvent(u"ev"), nullptr);
  EventHandle e = CreateNamedEvent(true, false, u"ev");
  ASSERT_NE(e, nullptr);
  EventHandle o = OpenNamedEvent(u"ev");
  ASSERT_NE(o, nullptr);
  auto [rc, direct] = platform::NamedEvent::Open(u"Global\\ev");
  EXPECT_EQ(rc, platform::kOk);
  EXPECT_EQ(SetEventChecked(o.get()), 0);
  platform::NamedEvent* list[] = {&direct};
  EXPECT_EQ(platform::WaitAny(list, platform::DeadlineIn(0ms)).kind, platform::WaitResult::Signalled);
  EXPECT_EQ(SetEventChecked(nullptr), 5);
  EventHandle none;
  EXPECT_EQ(CloseHandleChecked(none), 0);
  EXPECT_EQ(CloseHandleChecked(e), 0);
  EXPECT_EQ(e, nullptr);
}

}  // namespace
}  // namespace r7k
