/*
 * Tests named objects: how names map to files below the kobj root for each session and scope, file
 * modes, Create and Open of mutexes across processes, objects ending with their last holder,
 * abandonment when the owning process or thread ends, recursive per-thread ownership, shared
 * sections, ProcessWatch and session listing. R7K_SESSION is set through ScopedEnv to pick the
 * current session, and KobjPeer programs stand in for other processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kobj_peer.h"
#include "platform/kobj.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/process_watch.h"
#include "platform/root.h"
#include "platform/session.h"
#include "platform/shared_section.h"

namespace r7k::platform {
namespace {

using test::KobjPeer;
using test::ScopedEnv;
using test::ScopedRoot;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ObjectNames, MapToFilesBelowTheRoot) {
  ScopedRoot root;
  // Session 3 is current, so Local names and bare names go to Session/3.
  ScopedEnv session("R7K_SESSION", "3");
  fs::path kobj = CurrentRoots().kobj;
  struct Case {
    std::u16string name;
    Scope scope;
    fs::path expected;
  } cases[] = {
      {u"Global\\A", Scope::User, kobj / "Global" / "A.mtx"},
      {u"Local\\A", Scope::User, kobj / "Session" / "3" / "A.mtx"},
      {u"Session\\7\\A", Scope::User, kobj / "Session" / "7" / "A.mtx"},
      {u"A", Scope::User, kobj / "Session" / "3" / "A.mtx"},
      {u"remote_A", Scope::User, kobj / "Session" / "3" / "remote_A.mtx"},
      {u"Global\\a/b c\\..", Scope::User, kobj / "Global" / "a%2Fb%20c%5C...mtx"},
      {u"Global\\.hidden", Scope::User, kobj / "Global" / "%2Ehidden.mtx"},
      {u"Global\\x", Scope::Device, kobj / "Devices" / "x.mtx"},
      {u"Session\\x\\A", Scope::User, {}},
      {u"Global\\", Scope::User, {}},
      {u"", Scope::User, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kobj::ObjectPath(c.name, ObjectKind::Mutex, c.scope), c.expected);

  // With session 0, a bare name goes to Global.
  ScopedEnv session0("R7K_SESSION", "0");
  EXPECT_EQ(kobj::ObjectPath(u"A", ObjectKind::Event, Scope::User), kobj / "Global" / "A.evt");
  // A 600-character name is cut to at most 204 bytes of file name, yet it differs from a
  // 601-character one, so the shortening keeps distinct names apart.
  fs::path longName = kobj::ObjectPath(u"Global\\" + std::u16string(600, u'x'), ObjectKind::Section, Scope::User);
  EXPECT_LE(longName.filename().string().size(), 204u);
  EXPECT_NE(longName, kobj::ObjectPath(u"Global\\" + std::u16string(601, u'x'), ObjectKind::Section, Scope::User));
}

TEST(ObjectAccess, UserObjectsAndDeviceMutexesArePrivate) {
  ScopedRoot root;
  // A umask of 0 lets the modes checked below come from the code alone, not from the process mask.
  mode_t old = umask(0);
  auto [rc1, m] = NamedMutex::Create(u"Global\\priv", false);
  auto [rc2, d] = NamedMutex::Create(u"Global\\dev", false, Scope::Device);
  umask(old);
  ASSERT_EQ(rc1, kOk);
  ASSERT_EQ(rc2, kOk);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  fs::path kobj = CurrentRoots().kobj;
  EXPECT_EQ(mode(kobj), 0700u);
  EXPECT_EQ(mode(kobj / "Global"), 0700u);
  EXPECT_EQ(mode(kobj / "Global" / "priv.mtx"), 0600u);
  EXPECT_EQ(mode(kobj / ".lock"), 0600u);
  // Other users are kept off a token by a hold on the device itself, never by a shared folder.
  EXPECT_EQ(mode(kobj / "Devices"), 0700u);
  EXPECT_EQ(mode(kobj / "Devices" / "dev.mtx"), 0600u);
  EXPECT_EQ(mode(kobj / "Devices" / ".lock"), 0600u);
}

TEST(NamedMutex, CreateReportsAnExistingMutexOfAnotherProcess) {
  ScopedRoot root;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  // The peer's answer for a name that no process has made yet.
  ASSERT_EQ(peer.Ask("mutex_open Global\\m"), "rc 2");
  ASSERT_EQ(peer.Ask("mutex_create Global\\m"), "rc 0");
  // With the mutex already made by the peer, Create returns kExisted and a usable handle.
  auto [rc, m] = NamedMutex::Create(u"Global\\m", true);
  EXPECT_EQ(rc, kExisted);
  ASSERT_TRUE(m);
  // initialOwner does not apply to an existing mutex: the peer can still take it.
  EXPECT_EQ(peer.Ask("mutex_lock Global\\m 2000"), "lock acquired");
  // The peer owns it now, so this process cannot take it.
  EXPECT_EQ(m.Lock(DeadlineIn(20ms)), NamedMutex::Wait::TimedOut);
  EXPECT_EQ(peer.Ask("mutex_unlock Global\\m"), "rc 0");
  auto [orc, o] = NamedMutex::Open(u"Global\\m");
  EXPECT_EQ(orc, kOk);
  EXPECT_EQ(o.Lock(DeadlineIn(2s)), NamedMutex::Wait::Acquired);
  EXPECT_EQ(o.Unlock(), kOk);
}

class ObjectLifetime : public ::testing::TestWithParam<bool> {};

TEST_P(ObjectLifetime, ObjectsVanishWithTheirLastHolder) {
  // true kills the peer, false lets it exit normally; either way its objects must go.
  const bool killed = GetParam();
  ScopedRoot root;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.Ask("mutex_create Global\\m 1"), "rc 0");
  ASSERT_EQ(peer.Ask("event_create Global\\e 1 1"), "rc 0");
  ASSERT_EQ(peer.Ask("section_create Session\\1\\s 100"), "rc 0");
  {
    auto [a, m] = NamedMutex::Open(u"Global\\m");
    auto [b, e] = NamedEvent::Open(u"Global\\e");
    auto [c, s] = SharedSection::Open(u"Session\\1\\s");
    EXPECT_EQ(a, kOk);
    EXPECT_EQ(b, kOk);
    ASSERT_EQ(c, kOk);
    EXPECT_EQ(s.Bytes().size(), 100u);
  }
  if (killed) peer.Kill();
  else EXPECT_EQ(peer.Exit(), 0);
  EXPECT_EQ(NamedMutex::Open(u"Global\\m").first, kAbsent);
  EXPECT_EQ(NamedEvent::Open(u"Global\\e").first, kAbsent);
  EXPECT_EQ(SharedSection::Open(u"Session\\1\\s").first, kAbsent);
  // A create starts afresh: a new mutex, not the dead process's locked one.
  auto [rc, m] = NamedMutex::Create(u"Global\\m", false);
  EXPECT_EQ(rc, kOk);
  EXPECT_EQ(m.TryLock(), NamedMutex::Wait::Acquired);
  EXPECT_EQ(m.Unlock(), kOk);
}

INSTANTIATE_TEST_SUITE_P(ExitOrKill, ObjectLifetime, ::testing::Bool());

TEST(NamedMutex, AbandonedMutexGoesToTheNextWaiter) {
  ScopedRoot root;
  KobjPeer owner, waiter;
  ASSERT_TRUE(owner.ready() && waiter.ready());
  ASSERT_EQ(owner.Ask("mutex_create Global\\m 1"), "rc 0");
  ASSERT_EQ(waiter.Ask("mutex_open Global\\m"), "rc 0");
  // The 10 s wait is sent and the 50 ms sleep lets it begin before the owner is killed.
  waiter.Send("mutex_lock Global\\m 10000");
  std::this_thread::sleep_for(50ms);
  owner.Kill();
  // The waiter now owns the abandoned mutex and must unlock it before others can take it.
  EXPECT_EQ(waiter.Answer(), "lock abandoned");
  EXPECT_EQ(waiter.Ask("mutex_unlock Global\\m"), "rc 0");
  auto [rc, m] = NamedMutex::Open(u"Global\\m");
  ASSERT_EQ(rc, kOk);
  EXPECT_EQ(m.Lock(DeadlineIn(5s)), NamedMutex::Wait::Acquired);
  EXPECT_EQ(m.Unlock(), kOk);
}

TEST(NamedMutex, IsRecursiveAndOwnedByOneThread) {
  ScopedRoot root;
  auto created = NamedMutex::Create(u"Global\\r", false);
  ASSERT_EQ(created.first, kOk);
  NamedMutex& m = created.second;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(peer.Ask("mutex_open Global\\r"), "rc 0");
  ASSERT_EQ(m.Lock(), NamedMutex::Wait::Acquired);
  ASSERT_EQ(m.Lock(), NamedMutex::Wait::Acquired);
  EXPECT_TRUE(m.HeldByCaller());
  // Another thread is not the owner: its Unlock fails and its TryLock cannot take the mutex.
  std::thread([&] {
    EXPECT_FALSE(m.HeldByCaller());
    EXPECT_EQ(m.Unlock(), kFailure);
    EXPECT_EQ(m.TryLock(), NamedMutex::Wait::TimedOut);
  }).join();
  // One of the two levels is released; the mutex stays held, as the peer's 30 ms time-out shows.
  EXPECT_EQ(m.Unlock(), kOk);
  EXPECT_EQ(peer.Ask("mutex_lock Global\\r 30"), "lock timedout");
  EXPECT_EQ(m.Unlock(), kOk);
  // Both levels are released, so a third Unlock fails and the peer can take the mutex.
  EXPECT_EQ(m.Unlock(), kFailure);
  EXPECT_EQ(peer.Ask("mutex_lock Global\\r 5000"), "lock acquired");
}

TEST(NamedMutex, ClosingAnOwnedMutexKeepsItUntilTheOwnerLetsGo) {
  ScopedRoot root;
  std::mutex step;
  std::condition_variable cv;
  // stage runs 0 to 2: the owner sets 1 after closing its handle, and the main thread sets 2 to
  // let the owner thread end while still holding the mutex.
  int stage = 0;
  std::thread owner([&] {
    auto [rc, m] = NamedMutex::Create(u"Global\\held", true);
    EXPECT_EQ(rc, kOk);
    m.Close();  // still owned by this thread: the mapping stays
    std::unique_lock<std::mutex> lock(step);
    stage = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 2; });
  });
  {
    std::unique_lock<std::mutex> lock(step);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return stage == 1; }));
  }
  auto [rc, m] = NamedMutex::Open(u"Global\\held");
  EXPECT_EQ(rc, kOk);
  EXPECT_EQ(m.Lock(DeadlineIn(20ms)), NamedMutex::Wait::TimedOut);
  {
    std::lock_guard<std::mutex> lock(step);
    stage = 2;
  }
  cv.notify_all();
  owner.join();
  // The owner thread ended holding it: the next locker gets it abandoned.
  EXPECT_EQ(m.Lock(DeadlineIn(5s)), NamedMutex::Wait::Abandoned);
  EXPECT_EQ(m.Unlock(), kOk);
  m.Close();
  // With no handle and no owner left, the name is gone.
  EXPECT_EQ(NamedMutex::Open(u"Global\\held").first, kAbsent);
}

TEST(SharedSection, IsZeroFilledSharedAndKeepsItsSize) {
  ScopedRoot root;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  auto [rc, s] = SharedSection::Create(u"Global\\sec", 64);
  ASSERT_EQ(rc, kOk);
  ASSERT_EQ(s.Bytes().size(), 64u);
  for (uint8_t b : s.Bytes()) ASSERT_EQ(b, 0);
  // A size of 0 is refused.
  EXPECT_EQ(SharedSection::Create(u"Global\\sec", 0).first, kBadArgument);
  // An existing section keeps its first size of 64; the larger size asked for is ignored.
  auto [rc2, again] = SharedSection::Create(u"Global\\sec", 128);
  EXPECT_EQ(rc2, kExisted);
  EXPECT_EQ(again.Bytes().size(), 64u);
  EXPECT_EQ(again.Bytes().data(), s.Bytes().data());  // one mapping per object per process
  s.Bytes()[63] = 0x5A;
  ASSERT_EQ(peer.Ask("section_open Global\\sec"), "rc 0");
  // Both of this process's handles close; the peer's handle keeps the section and its bytes.
  s.Close();
  again.Close();
  // The peer holds it now: it lives on with its contents.
  auto [rc3, back] = SharedSection::Open(u"Global\\sec");
  ASSERT_EQ(rc3, kOk);
  EXPECT_EQ(back.Bytes()[63], 0x5A);
}

TEST(ProcessWatch, SeesAPeerEnd) {
  ScopedRoot root;
  KobjPeer peer;
  ASSERT_TRUE(peer.ready());
  auto watch = ProcessWatch::Of(static_cast<uint32_t>(peer.pid()));
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->Exited());
  // The peer is still running, so a 20 ms wait reports no exit.
  EXPECT_FALSE(watch->WaitExit(DeadlineIn(20ms)));
  peer.Send("exit");
  EXPECT_TRUE(watch->WaitExit(DeadlineIn(10s)));
  EXPECT_TRUE(watch->Exited());
  // Pid 0 gives no watch.
  EXPECT_FALSE(ProcessWatch::Of(0));
}

TEST(Sessions, EnumerationListsSessionsWithObjects) {
  ScopedRoot root;
  ScopedEnv session("R7K_SESSION", "4");
  EXPECT_EQ(CurrentSessionId(), 4u);
  // The current session is listed even before any object exists in it.
  EXPECT_EQ(EnumerateSessions(), (std::vector<uint32_t>{4}));
  auto [a, s2] = SharedSection::Create(u"Session\\2\\x", 8);
  auto [b, s9] = SharedSection::Create(u"Session\\9\\x", 8);
  // An empty session folder is not listed.
  fs::create_directories(CurrentRoots().kobj / "Session" / "5");  // empty: no session
  EXPECT_EQ(EnumerateSessions(), (std::vector<uint32_t>{2, 4, 9}));
  // A non-numeric R7K_SESSION falls back to session 1.
  ScopedEnv bad("R7K_SESSION", "x");
  EXPECT_EQ(CurrentSessionId(), 1u);
}

}  // namespace
}  // namespace r7k::platform
