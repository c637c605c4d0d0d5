// The session table and the object search of a session, against a stand-in slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/session.h"
#include "pkcs11/session_table.h"
#include "pkcs11/stand_in_slot.h"

namespace r7k {
namespace {

// Counts the logouts instead of reaching a slot.
class RecordingTable : public CSessionTable {
 public:
  // Logout count per slot id. lock guards it because LogoutSlot is also called from the threads of
  // ThreadsOpenAndCloseAtOnce.
  std::map<CK_SLOT_ID, int> logouts;
  std::mutex lock;

 protected:
  CK_RV LogoutSlot(CK_SLOT_ID slotId) override {
    std::lock_guard<std::mutex> guard(lock);
    ++logouts[slotId];
    // Slot 99's logout fails, so the tests can see Close pass the slot's error through.
    return slotId == 99 ? CKR_GENERAL_ERROR : CKR_OK;
  }
};

TEST(SessionTable, LastSessionOfASlotLogsItOut) {
  RecordingTable table;
  CK_SESSION_HANDLE a = 0, b = 0, other = 0;
  // a is read-write and b read-only, both on slot 1. other is the only session on slot 2.
  ASSERT_EQ(table.Open(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, &a), CKR_OK);
  ASSERT_EQ(table.Open(1, CKF_SERIAL_SESSION, &b), CKR_OK);
  ASSERT_EQ(table.Open(2, CKF_SERIAL_SESSION, &other), CKR_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(table.CountSessions(1), 2u);
  EXPECT_EQ(table.CountRwSessions(1), 1u);
  EXPECT_TRUE(table.HasReadOnlySession(1));
  EXPECT_TRUE(table.Find(a)->IsReadWrite());
  EXPECT_FALSE(table.Find(b)->IsReadWrite());

  // Closing a leaves b open on slot 1, so no logout yet. Closing the same handle again is an
  // invalid handle.
  EXPECT_EQ(table.Close(a), CKR_OK);
  EXPECT_EQ(table.logouts[1], 0);  // one session of the slot is left
  EXPECT_EQ(table.Close(a), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(table.Find(a), nullptr);
  // b was slot 1's last session, so its close logs slot 1 out once. Slot 2 is not touched.
  EXPECT_EQ(table.Close(b), CKR_OK);
  EXPECT_EQ(table.logouts[1], 1);
  EXPECT_EQ(table.logouts[2], 0);
  EXPECT_EQ(table.CountSessions(2), 1u);

  // Closing every session logs out, also when there were none.
  EXPECT_EQ(table.CloseAll(3), CKR_OK);
  // Slot 3 never had a session, yet CloseAll still logs it out once.
  EXPECT_EQ(table.logouts[3], 1);
  EXPECT_EQ(table.CloseAll(2), CKR_OK);
  EXPECT_EQ(table.CountSessions(2), 0u);
  EXPECT_EQ(table.Find(other), nullptr);
  CK_SESSION_HANDLE unknownSlot = 0;
  ASSERT_EQ(table.Open(99, CKF_SERIAL_SESSION, &unknownSlot), CKR_OK);
  // Closing slot 99's only session triggers its logout, and the logout's CKR_GENERAL_ERROR comes
  // back from Close.
  EXPECT_EQ(table.Close(unknownSlot), CKR_GENERAL_ERROR);
  EXPECT_EQ(table.Open(1, CKF_SERIAL_SESSION, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(SessionTable, HandlesAreNeverZeroNorReusedWhileOpen) {
  RecordingTable table;
  CK_SESSION_HANDLE kept = 0;
  ASSERT_EQ(table.Open(1, CKF_SERIAL_SESSION, &kept), CKR_OK);
  std::set<CK_SESSION_HANDLE> seen = {kept};
  // 100000 open-and-close rounds while kept stays open. Every handle is non-zero, fits in 32 bits,
  // and is never given twice in this run, even after its session has closed.
  for (int i = 0; i < 100000; ++i) {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(table.Open(1, CKF_SERIAL_SESSION, &h), CKR_OK);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(seen.insert(h).second) << "handle " << h << " given twice";
    ASSERT_LE(h, 0xFFFFFFFFUL);
    ASSERT_EQ(table.Close(h), CKR_OK);
  }
  EXPECT_NE(table.Find(kept), nullptr);
}

TEST(SessionTable, ThreadsOpenAndCloseAtOnce) {
  RecordingTable table;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 8 threads of 2000 rounds each. Even threads use slot 1 and odd ones slot 2, and every round
  // opens, finds, counts and closes. Any wrong code or slot is tallied in failures.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        CK_SESSION_HANDLE h = 0;
        if (table.Open(t % 2 + 1, CKF_SERIAL_SESSION, &h) != CKR_OK) ++failures;
        auto session = table.Find(h);
        if (!session || session->GetSlotId() != CK_SLOT_ID(t % 2 + 1)) ++failures;
        // The count is discarded; it only reads the table while other threads change it.
        table.CountSessions(1);
        if (table.Close(h) != CKR_OK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(table.CountSessions(1) + table.CountSessions(2), 0u);
}

using StandInSlot = test::StandInSlot;

// A data object with the given label and CKA_PRIVATE flag. The label's length is strlen, with no
// terminator.
std::shared_ptr<Obj_base> Data(const char* label, bool isPrivate) {
  auto d = std::make_shared<CDataObject>(1);
  d->InitDefaultAttributes();
  const CK_BBOOL flag = isPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE set[] = {{CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                        {CKA_PRIVATE, const_cast<CK_BBOOL*>(&flag), 1}};
  d->SetAttributeValue(set, 2);
  return d;
}

// Repeats FindObjects until it returns 0 handles, then ends the search. step may be at most 10,
// the size of batch. n starts at 99 so the loop ends only when FindObjects itself writes 0.
std::vector<CK_OBJECT_HANDLE> FindAll(CSession& s, std::vector<CK_ATTRIBUTE> templ, CK_ULONG step = 10) {
  EXPECT_EQ(s.FindInit(templ.empty() ? nullptr : templ.data(), templ.size()), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> out;
  for (;;) {
    CK_OBJECT_HANDLE batch[10];
    CK_ULONG n = 99;
    EXPECT_EQ(s.FindObjects(batch, step, &n), CKR_OK);
    if (n == 0) break;
    out.insert(out.end(), batch, batch + n);
  }
  EXPECT_EQ(s.FindFinal(), CKR_OK);
  return out;
}

TEST(SessionSearch, WhatASearchFinds) {
  StandInSlot slot;
  slot.Add(0x11, Data("public", false));
  slot.Add(0x8001, Data("private", true));
  auto container = std::make_shared<CContainerObject>(1);
  container->InitDefaultAttributes();
  slot.Add(0x12, container);
  auto mech = std::make_shared<CMechObject>(1);
  mech->InitDefaultAttributes();
  slot.Add(0x13, mech);
  slot.Add(0x14, Data("public", false));

  CPkcs11Session s(1, false);
  const CK_OBJECT_CLASS containerClass = CKO_VENDOR_KEY_CONTAINER, dataClass = CKO_DATA;
  using H = std::vector<CK_OBJECT_HANDLE>;
  // An empty template: public objects, no containers or mechanisms.
  EXPECT_EQ(FindAll(s, {}), (H{0x11, 0x14}));
  EXPECT_EQ(FindAll(s, {}, 1), (H{0x11, 0x14}));  // one at a time, the position kept
  slot.loggedIn = true;
  EXPECT_EQ(FindAll(s, {}), (H{0x11, 0x8001, 0x14}));
  // Containers are found only when the template names their class.
  EXPECT_EQ(FindAll(s, {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&containerClass), sizeof containerClass}}), (H{0x12}));
  EXPECT_EQ(FindAll(s, {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass},
                        {CKA_LABEL, const_cast<char*>("private"), 7}}),
            (H{0x8001}));
}

TEST(SessionSearch, StateRules) {
  StandInSlot slot;
  slot.Add(0x11, Data("a", false));
  CPkcs11Session s(1, true);
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 5;
  // The count is set to 0 even though no search is running.
  EXPECT_EQ(s.FindObjects(h, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s.FindFinal(), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(s.FindInit(nullptr, 0), CKR_OK);
  EXPECT_EQ(s.GetOperations(), uint32_t{kOpFind});
  EXPECT_FALSE(s.CanLoginContextSpecific());
  EXPECT_EQ(s.FindObjects(nullptr, 1, &n), CKR_ARGUMENTS_BAD);
  // With a maximum of 0, a null buffer is accepted and no handle is used up. The next search below
  // still finds the one object.
  EXPECT_EQ(s.FindObjects(nullptr, 0, &n), CKR_OK);  // nothing asked, nothing consumed
  EXPECT_EQ(s.FindObjects(h, 2, nullptr), CKR_ARGUMENTS_BAD);
  // A second FindInit ends the first and starts over.
  ASSERT_EQ(s.FindInit(nullptr, 0), CKR_OK);
  ASSERT_EQ(s.FindObjects(h, 2, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  // FindFinal still succeeds after this, so the refused FindInit left the running search in place.
  EXPECT_EQ(s.FindInit(nullptr, 5), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(s.FindFinal(), CKR_OK);
  EXPECT_EQ(s.GetOperations(), 0u);
  // The slot's refusal (the token is gone) ends nothing but the new search.
  slot.refresh = CKR_TOKEN_NOT_PRESENT;
  EXPECT_EQ(s.FindInit(nullptr, 0), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(s.GetOperations(), 0u);
  CPkcs11Session elsewhere(7, false);
  EXPECT_EQ(elsewhere.FindInit(nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

TEST(SessionSearch, FoundObjectsOutliveTheirRemovalFromTheSlot) {
  StandInSlot slot;
  std::weak_ptr<Obj_base> watch;
  {
    auto obj = Data("a", false);
    watch = obj;
    slot.Add(0x11, obj);
  }
  CPkcs11Session s(1, false);
  ASSERT_EQ(s.FindInit(nullptr, 0), CKR_OK);
  // The slot drops the object, but the running search still holds it, so it is not destroyed.
  slot.objects.clear();  // destroyed elsewhere
  EXPECT_FALSE(watch.expired());
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  // The search still returns the handle the object had in the slot.
  ASSERT_EQ(s.FindObjects(&h, 1, &n), CKR_OK);
  EXPECT_EQ(h, 0x11u);
  ASSERT_EQ(s.FindFinal(), CKR_OK);
  // FindFinal released the search's reference, the last one, so the object is now gone.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace r7k
