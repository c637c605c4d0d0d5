// A call under its slot's lock uses its session without a hold of its own: a session that closes
// meanwhile is let go only once the slot's lock is let go, and a call that found the session before
// it closed, but got the lock after, finds it gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot_mgr.h"
#include "slot_objects_fixture.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

class SessionBorrow : public ::testing::Test {
 protected:
  void SetUp() override {
    m_slot = test::InitialiseWithOneToken();
    ASSERT_NE(m_slot, 0u);
  }
  void TearDown() override { EXPECT_EQ(C_FinalizeImpl(nullptr), CKR_OK); }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSessionImpl(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }

  test::ScopedRoot m_root;
  test::ScopedEnv m_noDevices{"R7K_NO_REAL_DEVICES", "1"};
  test::ObjectsToken m_token;
  CK_SLOT_ID m_slot = 0;
};

TEST_F(SessionBorrow, AClosedSessionStaysUntilTheSlotLockIsLetGo) {
  CSessionTable& table = GetLibraryContext().GetSessionTable();
  CSlot* slot = GetLibraryContext().GetSlotMgr().GetSlotById(m_slot);
  ASSERT_NE(slot, nullptr);
  const CK_SESSION_HANDLE h = Open();
  const CK_SESSION_HANDLE other = Open();  // the slot keeps a session: no logout on the close
  std::weak_ptr<CSession> watched = table.Find(h);

  // A call's first steps: the session found, then the slot's lock taken, nothing closed between.
  CSessionTable::Borrowed borrowed;
  ASSERT_TRUE(table.Borrow(h, borrowed));
  ASSERT_EQ(slot->Lock(), CKR_OK);
  ASSERT_TRUE(table.NoneClosedSince(borrowed.closes));

  // Another thread closes it meanwhile: the handle goes at once, the session not.
  auto closing = std::async(std::launch::async, [&] { return C_CloseSessionImpl(h); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (table.Find(h) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(table.Find(h));
  EXPECT_FALSE(watched.expired());
  EXPECT_FALSE(borrowed.session->IsReadWrite());  // still the session it was
  EXPECT_EQ(std::future_status::timeout, closing.wait_for(50ms));  // it waits for the slot's lock

  ASSERT_EQ(slot->Unlock(), CKR_OK);
  ASSERT_EQ(std::future_status::ready, closing.wait_for(10s));
  EXPECT_EQ(closing.get(), CKR_OK);
  EXPECT_TRUE(watched.expired());

  // Found before a close, locked after it: the look is not trusted.
  const CK_SESSION_HANDLE third = Open();
  ASSERT_TRUE(table.Borrow(third, borrowed));
  EXPECT_EQ(C_CloseSessionImpl(other), CKR_OK);
  EXPECT_FALSE(table.NoneClosedSince(borrowed.closes));
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(C_DigestInitImpl(third, &sha), CKR_OK);  // found again, held, and used
  EXPECT_EQ(C_DigestInitImpl(h, &sha), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseSessionImpl(third), CKR_OK);
}

// Closes racing the calls of another thread on the same session: every call ends with an answer
// (the sanitizer build sees any use of a session after it was let go).
TEST_F(SessionBorrow, ClosesRacingDigestsOnTheSameSession) {
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  unsigned char data[64] = {1, 2, 3};
  for (int round = 0; round < 200; ++round) {
    const CK_SESSION_HANDLE h = Open();
    std::atomic<bool> closed{false};
    auto digests = std::async(std::launch::async, [&] {
      for (;;) {
        const bool wasClosed = closed.load();
        unsigned char out[32];
        CK_ULONG n = sizeof out;
        CK_RV rv = C_DigestInitImpl(h, &sha);
        if (rv == CKR_OK) rv = C_DigestImpl(h, data, sizeof data, out, &n);
        if (rv == CKR_SESSION_HANDLE_INVALID) return true;
        if (rv != CKR_OK) return false;
        if (wasClosed) return false;  // a call that began after the close worked
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 20)));
    ASSERT_EQ(C_CloseSessionImpl(h), CKR_OK);
    closed = true;
    ASSERT_EQ(std::future_status::ready, digests.wait_for(30s));
    EXPECT_TRUE(digests.get()) << "round " << round;
  }
}

}  // namespace
}  // namespace r7k
