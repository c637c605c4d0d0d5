// Acquiring provider contexts: flags and names, the choice among tokens, verify-contexts, making and
// deleting containers, the user's login and the PIN prompt, and the container's life across token
// removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <string>
#include <thread>

#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "platform/text.h"
#include "support/csp_fixture.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Pin = test::ScriptedPrompts::Pin;

class CspAcquireTest : public CspFixture {
 protected:
  // PP_CONTAINER of a context; "(error 0x...)" when it fails.
  static std::string ContainerOf(HCRYPTPROV h) {
    char name[300] = {};
    DWORD len = sizeof name;
    if (!CPGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0)) {
      return "(error " + std::to_string(R7K_GetLastError()) + ")";
    }
    return std::string(name);
  }
  std::shared_ptr<CCspContext> Context(HCRYPTPROV h) { return GetLibraryContext().GetCspContextRegistry().Find(h); }
  std::string ReaderOf(int which) { return platform::Utf8(SlotOf(which)->GetReaderName()); }
};

TEST_F(CspAcquireTest, FlagAndNameChecksComeBeforeAnyTokenWork) {
  StartTokens(1);
  const std::string longName(260, 'n');
  const std::string longest(259, 'n');
  struct Row {
    std::string name;
    bool nullName;
    DWORD flags;
    DWORD error;
  };
  const std::vector<Row> rows = {
      {"", true, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
      {"", true, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
      {"", true, CRYPT_VERIFYCONTEXT | CRYPT_DELETEKEYSET, NTE_BAD_FLAGS},
      {"", true, 0x10000000 | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
      {longName, false, 0, NTE_BAD_FLAGS},
      {longName, false, CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
      {"\\\\.\\\\reader\\c", false, 0, NTE_BAD_FLAGS},
      {longest, false, 0, NTE_BAD_KEYSET},
      {"a\\b", false, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
  };
  for (const Row& row : rows) {
    CspCall call;
    EXPECT_EQ(Acquire(row.nullName ? nullptr : row.name.c_str(), row.flags, &call), 0u) << row.name.size();
    EXPECT_EQ(call.error, row.error) << row.name.substr(0, 20) << " flags " << std::hex << row.flags;
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
  EXPECT_EQ(prompts.selections, 0);
}

TEST_F(CspAcquireTest, ReaderQualifiedNamesAndCase) {
  StartTokens(1);
  const std::string reader = ReaderOf(1);
  const HCRYPTPROV named = Acquire(("\\\\.\\" + reader + "\\" + test::kSecondContainer).c_str(), 0);
  ASSERT_NE(named, 0u) << R7K_GetLastError();
  EXPECT_EQ(ContainerOf(named), test::kSecondContainer);
  // The reader alone: its default container.
  const HCRYPTPROV byReader = Acquire(("\\\\.\\" + reader).c_str(), 0);
  ASSERT_NE(byReader, 0u) << R7K_GetLastError();
  EXPECT_NE(ContainerOf(byReader).rfind("(error", 0), 0u);
  // A name differing in case opens the container; the context carries the stored spelling.
  std::string lower = test::kMainContainer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const HCRYPTPROV cased = Acquire(lower.c_str(), 0);
  ASSERT_NE(cased, 0u) << R7K_GetLastError();
  EXPECT_EQ(ContainerOf(cased), test::kMainContainer);
  for (HCRYPTPROV h : {named, byReader, cased}) EXPECT_TRUE(CPReleaseContext(h, 0));
}

TEST_F(CspAcquireTest, AnUnknownReaderFailsAfterTwentyPolls) {
  StartTokens(1);
  std::atomic<int> sleeps{0};
  const CspSleeper previous = SetCspSleeperForTesting([&](int ms) {
    EXPECT_EQ(ms, 1000);
    ++sleeps;
  });
  CspCall call;
  EXPECT_EQ(Acquire("\\\\.\\No such reader\\x", 0, &call), 0u);
  EXPECT_EQ(call.error, NTE_FAIL);
  EXPECT_EQ(sleeps.load(), 20);
  SetCspSleeperForTesting(previous);
}

TEST_F(CspAcquireTest, NewContainerNamesFromTheGuidOrTheFixedName) {
  StartTokens(1);
  LoginUser();
  const HCRYPTPROV made = Acquire(nullptr, CRYPT_NEWKEYSET);
  ASSERT_NE(made, 0u) << R7K_GetLastError();
  const std::string name = ContainerOf(made);
  ASSERT_EQ(name.size(), 36u) << name;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(name[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(name[i])) &&
                  !std::islower(static_cast<unsigned char>(name[i])))
          << name;
    }
  }
  EXPECT_TRUE(CPReleaseContext(made, 0));
  // The container is there for a new context.
  const HCRYPTPROV reopened = Acquire(name.c_str(), 0);
  EXPECT_NE(reopened, 0u);
  EXPECT_TRUE(CPReleaseContext(reopened, 0));

  const CspGuidSource previous = SetCspGuidSourceForTesting([](CspGuid&) { return false; });
  const HCRYPTPROV fixed = Acquire(nullptr, CRYPT_NEWKEYSET);
  ASSERT_NE(fixed, 0u) << R7K_GetLastError();
  EXPECT_EQ(ContainerOf(fixed), "2EA2DD68-C42D-1db0-65D0-F70D0931D10A");
  EXPECT_TRUE(CPReleaseContext(fixed, 0));
  // Twice: the name exists now.
  CspCall call;
  EXPECT_EQ(Acquire(nullptr, CRYPT_NEWKEYSET, &call), 0u);
  EXPECT_EQ(call.error, NTE_EXISTS);
  SetCspGuidSourceForTesting(previous);
}

TEST_F(CspAcquireTest, MakingAndDeletingContainersNeedsTheUser) {
  StartTokens(1);
  struct Row {
    const char* name;
    DWORD flags;
    Pin action;
    DWORD error;
    int prompts;
  };
  const std::vector<Row> rows = {
      // Silent contexts never prompt.
      {"Silent new", CRYPT_NEWKEYSET | CRYPT_SILENT, Pin::kEnterPin, SCARD_W_CARD_NOT_AUTHENTICATED, 0},
      {test::kSecondContainer, CRYPT_DELETEKEYSET | CRYPT_SILENT, Pin::kEnterPin, SCARD_W_CARD_NOT_AUTHENTICATED, 0},
      // A cancelled prompt.
      {"Cancelled new", CRYPT_NEWKEYSET, Pin::kCancel, SCARD_W_CANCELLED_BY_USER, 1},
      // The PIN is asked for before the container is looked for.
      {"Missing", CRYPT_DELETEKEYSET, Pin::kEnterPin, NTE_BAD_KEYSET, 1},
  };
  for (const Row& row : rows) {
    Logout();
    prompts.pinPrompts = 0;
    prompts.pinAction = row.action;
    CspCall call;
    EXPECT_EQ(Acquire(row.name, row.flags, &call), 0u) << row.name;
    EXPECT_EQ(call.error, row.error) << row.name;
    EXPECT_EQ(prompts.pinPrompts, row.prompts) << row.name;
  }
  // Logged in (the prompt's login above stays): an existing name, then a real delete.
  prompts.pinPrompts = 0;
  CspCall call;
  EXPECT_EQ(Acquire(test::kSecondContainer, CRYPT_NEWKEYSET, &call), 0u);
  EXPECT_EQ(call.error, NTE_EXISTS);
  HCRYPTPROV deleted = 0;
  ASSERT_TRUE(CPAcquireContext(&deleted, test::kSecondContainer, CRYPT_DELETEKEYSET, nullptr));
  EXPECT_EQ(prompts.pinPrompts, 0);
  // The context stays registered, without container, until released.
  ASSERT_TRUE(Context(deleted));
  EXPECT_FALSE(Context(deleted)->GetContainer());
  EXPECT_TRUE(CPReleaseContext(deleted, 0));
  EXPECT_EQ(Acquire(test::kSecondContainer, 0, &call), 0u);
  EXPECT_EQ(call.error, NTE_BAD_KEYSET);
}

// A delete without a name deletes the token's default container, as an open without a name opens
// it; a token without containers has none to delete.
TEST_F(CspAcquireTest, DeletingWithoutANameDeletesTheDefaultContainer) {
  StartTokens(1);
  LoginUser();
  std::vector<std::string> deleted;
  for (int round = 0; round < 8; ++round) {
    const char* name = round % 2 == 0 ? nullptr : "";  // a null name and an empty one alike
    CspCall call;
    const HCRYPTPROV opened = Acquire(name, 0, &call);
    if (opened == 0) {
      EXPECT_EQ(call.error, NTE_BAD_KEYSET);
      break;
    }
    const std::string before = ContainerOf(opened);
    EXPECT_TRUE(CPReleaseContext(opened, 0));
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CPAcquireContext(&h, name, CRYPT_DELETEKEYSET, nullptr)) << before << " " << R7K_GetLastError();
    EXPECT_TRUE(CPReleaseContext(h, 0));
    EXPECT_EQ(Acquire(before.c_str(), 0, &call), 0u) << before;
    EXPECT_EQ(call.error, NTE_BAD_KEYSET) << before;
    deleted.push_back(before);
  }
  // Every container of the prepared token went, each once, the main one among them.
  EXPECT_EQ(deleted.size(), 3u);
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), test::kMainContainer), deleted.end());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(std::adjacent_find(deleted.begin(), deleted.end()), deleted.end());
  HCRYPTPROV none = 0;
  EXPECT_FALSE(CPAcquireContext(&none, nullptr, CRYPT_DELETEKEYSET, nullptr));
  EXPECT_EQ(R7K_GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
}

TEST_F(CspAcquireTest, TwoTokensChooseWithoutAndWithTheDialog) {
  StartTokens(2);
  // On one token only: no dialog.
  const HCRYPTPROV second = Acquire(test::kTokenTwoContainer, 0);
  ASSERT_NE(second, 0u) << R7K_GetLastError();
  EXPECT_EQ(Context(second)->GetSlotId(), SlotOf(2)->GetSlotId());
  EXPECT_EQ(prompts.selections, 0);
  // Both hold a default container: silent fails without a dialog.
  CspCall call;
  EXPECT_EQ(Acquire(nullptr, CRYPT_SILENT, &call), 0u);
  EXPECT_EQ(call.error, NTE_FAIL);
  EXPECT_EQ(prompts.selections, 0);
  // The dialog: cancelled, then the second token chosen.
  prompts.chooseIndex = -1;
  EXPECT_EQ(Acquire(nullptr, 0, &call), 0u);
  EXPECT_EQ(call.error, NTE_FAIL);
  EXPECT_EQ(prompts.selections, 1);
  EXPECT_EQ(prompts.lastOfferedCount, 2u);
  prompts.chooseIndex = 1;
  const HCRYPTPROV chosen = Acquire(nullptr, 0, &call);
  ASSERT_NE(chosen, 0u) << call.error;
  CSlot* offered[2] = {SlotOf(1), SlotOf(2)};
  const CK_SLOT_ID expected = std::max(offered[0]->GetSlotId(), offered[1]->GetSlotId());
  EXPECT_EQ(Context(chosen)->GetSlotId(), expected);
  EXPECT_TRUE(CPReleaseContext(second, 0));
  EXPECT_TRUE(CPReleaseContext(chosen, 0));
}

TEST_F(CspAcquireTest, VerifyContextsWithAndWithoutTokens) {
  StartTokens(1);
  // With a token: its default container, but no container name to give.
  const HCRYPTPROV withToken = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(withToken, 0u);
  EXPECT_EQ(Context(withToken)->GetSlotId(), SlotOf(1)->GetSlotId());
  EXPECT_TRUE(Context(withToken)->GetContainer());
  DWORD len = 77;
  EXPECT_EQ(Run(CPGetProvParam(withToken, PP_CONTAINER, nullptr, &len, 0)).error, NTE_BAD_TYPE);
  EXPECT_EQ(len, 0u);

  // Slots known but no token: the first slot of the whole list, without container.
  const CK_SLOT_ID slotId = SlotOf(1)->GetSlotId();
  ASSERT_TRUE(Token(1).Unplug());
  ASSERT_TRUE(WaitPresent(0));
  const HCRYPTPROV noToken = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(noToken, 0u);
  EXPECT_EQ(Context(noToken)->GetSlotId(), slotId);
  EXPECT_FALSE(Context(noToken)->GetContainer());
  // It still hashes and makes random numbers.
  BYTE random[8];
  EXPECT_TRUE(CPGenRandom(noToken, sizeof random, random));
  for (HCRYPTPROV h : {withToken, noToken}) EXPECT_TRUE(CPReleaseContext(h, 0));
}

TEST_F(CspAcquireTest, ALoginOfThisProcessIsSeenByEveryContext) {
  StartTokens(1);
  prompts.pinAction = Pin::kCancel;
  // Another process's login is its own.
  test::Peer& peer = StartP11Peer();
  const std::string session = OpenPeerSession(peer, "rw");
  ASSERT_EQ(Ask(peer, "login " + session + " user 12345678"), "login rv=0x0");
  CspCall call;
  EXPECT_EQ(Acquire("Not made", CRYPT_NEWKEYSET | CRYPT_SILENT, &call), 0u);
  EXPECT_EQ(call.error, SCARD_W_CARD_NOT_AUTHENTICATED);
  // One of this process: every context passes without a prompt.
  LoginUser();
  const HCRYPTPROV made = Acquire("Made while logged in", CRYPT_NEWKEYSET);
  EXPECT_NE(made, 0u) << R7K_GetLastError();
  EXPECT_EQ(prompts.pinPrompts, 0);
  EXPECT_TRUE(CPReleaseContext(made, 0));
}

TEST_F(CspAcquireTest, APromptThatCannotRetakeTheLockFailsCleanly) {
  StartTokens(1);
  prompts.pinAction = Pin::kEnterPin;
  prompts.duringPrompt = [] { CSlotHold::FailNextLockForTesting(); };
  CspCall call;
  EXPECT_EQ(Acquire("Never made", CRYPT_NEWKEYSET, &call), 0u);
  EXPECT_EQ(call.error, NTE_BAD_UID);
  // Nothing was left locked nor released twice: another thread takes the slot at once.
  std::atomic<bool> locked{false};
  std::thread other([&] {
    CSlotLockGuard guard(*SlotOf(1));
    locked = guard.Result() == CKR_OK;
  });
  other.join();
  EXPECT_TRUE(locked.load());
  prompts.duringPrompt = nullptr;
  EXPECT_EQ(Acquire("Never made", 0, &call), 0u);
  EXPECT_EQ(call.error, NTE_BAD_KEYSET);
}

TEST_F(CspAcquireTest, RemovalDetachesTheContainerUntilTheTokenReturns) {
  StartTokens(2);
  const HCRYPTPROV one = Acquire(test::kMainContainer, 0);
  const HCRYPTPROV two = Acquire(test::kTokenTwoContainer, 0);
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  ASSERT_TRUE(Context(one)->GetContainer());
  ASSERT_TRUE(Token(1).Unplug());
  ASSERT_TRUE(WaitPresent(1));
  // The handle lives on; the container goes with the token; the other token's context is untouched.
  ASSERT_TRUE(Context(one));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Context(one)->GetContainer() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Context(one)->GetContainer());
  EXPECT_TRUE(Context(two)->GetContainer());
  ASSERT_TRUE(Token(1).Plug());
  ASSERT_TRUE(WaitPresent(2));
  // The next prepared call finds it again.
  EXPECT_EQ(ContainerOf(one), test::kMainContainer);
  EXPECT_TRUE(Context(one)->GetContainer());
  EXPECT_TRUE(CPReleaseContext(one, 0));
  EXPECT_TRUE(CPReleaseContext(two, 0));
}

TEST_F(CspAcquireTest, AReleaseThatCannotTakeTheSlotStillGivesUpTheHandle) {
  StartTokens(1);
  const HCRYPTPROV h = Acquire(test::kMainContainer, 0);
  ASSERT_NE(h, 0u) << R7K_GetLastError();
  CSlotHold::FailNextLockForTesting();
  const CspCall first = Run(CPReleaseContext(h, 0));
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error, NTE_BAD_UID);
  EXPECT_FALSE(Context(h));
  EXPECT_EQ(Run(CPReleaseContext(h, 0)).error, NTE_BAD_UID);
}

}  // namespace
}  // namespace r7k
