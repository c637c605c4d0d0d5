/*
 * Tests CSharedMem, a named block in a shared section whose header holds the data size at offset 0
 * and a change counter at offset 4, with the data right after it. A caller creates or opens the
 * block, locks its named mutex, writes, raises the counter with MarkChanged and pushes the data to
 * the same block in other sessions with Replicate; a reader can also pull from the session with
 * the highest counter. Sessions are picked through the R7K_SESSION variable, and KobjPeer runs a
 * second process that drives the block by text commands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../platform/kobj_peer.h"
#include "os_facts_fake.h"
#include "platform/bytes.h"
#include "platform/shared_section.h"
#include "runtime/shared_mem.h"
#include "runtime/worker_thread.h"

namespace r7k {
namespace {

using test::KobjPeer;
using test::ScopedEnv;
using test::ScopedRoot;

// Reads the first n data bytes as text, with no check against GetDataSize.
std::string Text(const CSharedMem& m, size_t n) { return std::string(reinterpret_cast<const char*>(m.GetData()), n); }

// Does a full write in the order the block expects: lock, hold the mutex, copy, raise the counter,
// then replicate while the mutex is still held.
void Write(CSharedMem& m, const std::string& text) {
  // ASSERT_EQ in a void helper only returns from the helper, so the test goes on after a failed
  // lock.
  ASSERT_EQ(m.Lock(), 0);
  CNamedMutexHolder hold(&m.GetMutex());
  std::memcpy(m.GetData(), text.data(), text.size());
  m.MarkChanged();
  m.Replicate(false);
}

TEST(CSharedMem, RejectsBadArguments) {
  ScopedRoot root;
  CSharedMem m;
  // A zero size or an empty name gives 3 before any mapping is touched.
  EXPECT_EQ(m.Create(u"b", 0, false), 3);
  EXPECT_EQ(m.Create(u"", 16, false), 3);
  EXPECT_EQ(m.Open(u"", false), 3);
  // A name with no mapping behind it gives 4, and so does Lock on a block that was never opened.
  EXPECT_EQ(m.Open(u"absent", false), 4);
  EXPECT_EQ(m.Lock(), 4);
}

TEST(CSharedMem, MarkChangedCountsAndCallsBack) {
  ScopedRoot root;
  std::vector<uint32_t> seen;
  CSharedMem m;
  // The callback gets the new counter and the header: the counter is read back from header+4 and
  // the data size, 16, from header+0.
  ASSERT_EQ(m.Create(u"mc", 16, true,
                     [&](uint32_t counter, uint8_t* header) {
                       EXPECT_EQ(platform::ByteReader::LoadU32Le(header + 4), counter);
                       EXPECT_EQ(platform::ByteReader::LoadU32Le(header), 16u);
                       seen.push_back(counter);
                     }),
            0);
  EXPECT_EQ(m.GetDataSize(), 16u);
  EXPECT_EQ(m.GetCounter(), 0u);
  ASSERT_EQ(m.Lock(), 0);
  CNamedMutexHolder hold(&m.GetMutex());
  // Each call adds one and returns the new value, so two calls give 1 then 2 and call the callback
  // twice.
  EXPECT_EQ(m.MarkChanged(), 1u);
  EXPECT_EQ(m.MarkChanged(), 2u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(m.GetCounter(), 2u);
}

TEST(CSharedMem, ABlockNewInASessionStartsWithTheOtherSessionsContents) {
  ScopedRoot root;
  KobjPeer first({"R7K_SESSION=1"});
  ASSERT_TRUE(first.ready());
  // The peer in session 1 writes "hello", so its counter is 1 before this process makes the block
  // in session 2.
  ASSERT_EQ(first.Ask("shm_create blk 64 1"), "rc 0");
  ASSERT_EQ(first.Ask("shm_write 0 hello"), "counter 1");
  ScopedEnv session("R7K_SESSION", "2");
  CSharedMem second;
  ASSERT_EQ(second.Create(u"blk", 64, true), 0);
  EXPECT_EQ(Text(second, 5), "hello");
  // The new block takes the counter as it is (1), not one past it; only the reset open below
  // raises it.
  EXPECT_EQ(second.GetCounter(), 1u);
  Write(second, "world");
  // The write from session 2 reached session 1 and lifted its counter from 1 to 2.
  EXPECT_EQ(first.Ask("shm_read 0 5"), "data world");
  EXPECT_EQ(first.Ask("shm_counter"), "counter 2");
}

// The writer keeps its list of sessions between writes; a session that appears later still gets
// every later write.
TEST(CSharedMem, ASessionThatAppearsLaterGetsTheNextWrites) {
  ScopedRoot root;
  ScopedEnv session("R7K_SESSION", "1");
  CSharedMem m;
  ASSERT_EQ(m.Create(u"blk", 64, true), 0);
  Write(m, "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the list is trusted from now on
  Write(m, "two");
  Write(m, "six");
  // The peer's block is made after all three writes, yet reads the last one, and the write after
  // it reaches it as well.
  KobjPeer later({"R7K_SESSION=3"});
  ASSERT_TRUE(later.ready());
  ASSERT_EQ(later.Ask("shm_create blk 64 0"), "rc 0");
  EXPECT_EQ(later.Ask("shm_read 0 3"), "data six");
  Write(m, "ten");
  EXPECT_EQ(later.Ask("shm_read 0 3"), "data ten");
}

TEST(CSharedMem, AResetOpenRaisesTheCounterInsteadOfRewindingIt) {
  ScopedRoot root;
  KobjPeer writer({"R7K_SESSION=1"});
  ASSERT_TRUE(writer.ready());
  ASSERT_EQ(writer.Ask("shm_create rw 32 1"), "rc 0");
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(writer.Ask("shm_write 0 x"), "counter " + std::to_string(i));
  ScopedEnv session("R7K_SESSION", "1");
  CSharedMem reader;
  // The writer left the counter at 3; opening with the flag set lifts it to 4 in the writer's copy
  // too, so readers holding 3 see a change.
  ASSERT_EQ(reader.Open(u"rw", true), 0);
  EXPECT_EQ(reader.GetCounter(), 4u);
  EXPECT_EQ(writer.Ask("shm_counter"), "counter 4");
  CSharedMem again;
  ASSERT_EQ(again.Create(u"rw", 32, true), 0);  // existing block: the same rule
  EXPECT_EQ(again.GetCounter(), 5u);
}

TEST(CSharedMem, SizesAreCheckedAgainstTheMapping) {
  ScopedRoot root;
  ScopedEnv session("R7K_SESSION", "1");
  CNamedMutex mutex;
  ASSERT_EQ(mutex.OpenOrCreate(u"bad_mtx"), 0);
  // A header claiming more than the mapping holds.
  auto [rc, forged] = platform::SharedSection::Create(u"Session\\1\\bad_shm", 100);
  ASSERT_EQ(rc, platform::kOk);
  // The 100-byte section claims 4096 data bytes, more than it can hold, so both Open and Create
  // refuse it with 4 and leave the object closed.
  platform::StoreU32Le(forged.Bytes().data(), 4096);
  CSharedMem m;
  EXPECT_EQ(m.Open(u"bad", false), 4);
  EXPECT_FALSE(m.IsOpen());
  EXPECT_EQ(m.Create(u"bad", 4096, false), 4);
  // A sound block of another size.
  platform::StoreU32Le(forged.Bytes().data(), 92);
  EXPECT_EQ(m.Create(u"bad", 64, false), 4);
  EXPECT_EQ(m.Create(u"bad", 92, false), 0);
  // Replication skips a copy of another size in another session.
  auto [rc2, small] = platform::SharedSection::Create(u"Session\\2\\bad_shm", 40);
  // Sound on its own (40 less 8 is 32) but not the 92 of this block, so Replicate returns 5 and
  // leaves its counter at 0.
  platform::StoreU32Le(small.Bytes().data(), 32);
  ASSERT_EQ(m.Lock(), 0);
  CNamedMutexHolder hold(&m.GetMutex());
  m.MarkChanged();
  EXPECT_EQ(m.Replicate(false), 5);
  EXPECT_EQ(platform::ByteReader::LoadU32Le(small.Bytes().data() + 4), 0u);
}

TEST(CSharedMem, NewestSessionWinsTiesLaterAndNeverSession0) {
  ScopedRoot root;
  std::vector<std::unique_ptr<CSharedMem>> copies;
  for (const char* s : {"0", "1", "2", "3"}) {
    ScopedEnv session("R7K_SESSION", s);
    copies.push_back(std::make_unique<CSharedMem>());
    ASSERT_EQ(copies.back()->Create(u"nw", 8, false), 0);
  }
  // Sessions 0 to 3 in order: session 0 holds the highest counter but is never picked, and
  // sessions 1 and 2 tie at 5.
  const uint32_t counters[] = {9, 5, 5, 3};
  for (size_t i = 0; i < copies.size(); ++i) {
    platform::StoreU32Le(copies[i]->GetData() - 4, counters[i]);
    copies[i]->GetData()[0] = static_cast<uint8_t>('a' + i);
  }
  uint32_t counter = 0;
  // The tie goes to the later session, 2, and the winning counter comes back through the out
  // parameter.
  EXPECT_EQ(copies[1]->FindNewestSession(counter), 2u);
  EXPECT_EQ(counter, 5u);
  ASSERT_EQ(copies[1]->Lock(), 0);
  CNamedMutexHolder hold(&copies[1]->GetMutex());
  // Every copy, session 0 included, gets session 2's data ('a' + 2 is 'c') and its counter 5.
  EXPECT_EQ(copies[1]->SyncFromNewest(), 0);
  for (auto& c : copies) {
    EXPECT_EQ(c->GetCounter(), 5u);
    EXPECT_EQ(c->GetData()[0], 'c');
  }
}

TEST(CSharedMem, ReplicationKeepsTheCallersLock) {
  ScopedRoot root;
  KobjPeer other({"R7K_SESSION=2"});
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(other.Ask("shm_create keep 16 0"), "rc 0");
  // The block's mutex has a Global name, so the peer in session 2 contends for the same lock.
  ASSERT_EQ(other.Ask("mutex_open Global\\keep_mtx"), "rc 0");
  ScopedEnv session("R7K_SESSION", "1");
  CSharedMem m;
  ASSERT_EQ(m.Create(u"keep", 16, false), 0);
  ASSERT_EQ(m.Lock(), 0);
  CNamedMutexHolder hold(&m.GetMutex());
  m.MarkChanged();
  EXPECT_EQ(m.Replicate(false), 0);
  EXPECT_EQ(m.Replicate(true), 5);  // equal counters: nothing to pull
  EXPECT_EQ(m.SyncFromNewest(), 0);
  // The 30 ms wait times out, which shows the mutex is still held after all three calls.
  EXPECT_EQ(other.Ask("mutex_lock Global\\keep_mtx 30"), "lock timedout");
  hold.Release();
  EXPECT_EQ(other.Ask("mutex_lock Global\\keep_mtx 5000"), "lock acquired");
}

TEST(CSharedMem, BeforeVistaReplicationTouchesNothing) {
  ScopedRoot root;
  test::FakeOsFacts xp;
  // NT 5.1 stands for a system older than Vista, where the block is not split by session.
  xp.version = test::Record(platform::kPlatformNt, 5, 1);
  test::ScopedOsFacts use(&xp);
  auto [rc, other] = platform::SharedSection::Create(u"Session\\2\\old_shm", 24);
  platform::StoreU32Le(other.Bytes().data(), 16);
  platform::StoreU32Le(other.Bytes().data() + 4, 77);
  ScopedEnv session("R7K_SESSION", "1");
  CSharedMem m;
  ASSERT_EQ(m.Create(u"old", 16, false), 0);  // a global mapping on such systems
  EXPECT_EQ(m.GetCounter(), 0u);
  ASSERT_EQ(m.Lock(), 0);
  CNamedMutexHolder hold(&m.GetMutex());
  m.MarkChanged();
  EXPECT_EQ(m.Replicate(false), 0);
  EXPECT_EQ(m.Replicate(true), 0);
  EXPECT_EQ(m.SyncFromNewest(), 0);
  uint32_t counter = 1;
  // Without sessions there is nothing to search: the result is 0, session 2's counter stays 77 and
  // this block keeps the 1 from its own MarkChanged.
  EXPECT_EQ(m.FindNewestSession(counter), 0u);
  EXPECT_EQ(platform::ByteReader::LoadU32Le(other.Bytes().data() + 4), 77u);
  EXPECT_EQ(m.GetCounter(), 1u);
}

}  // namespace
}  // namespace r7k
