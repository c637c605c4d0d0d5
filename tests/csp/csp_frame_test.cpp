// The provider's entry frame and handle registry: the per-thread last error, exceptions, handles
// that only grow and never come back, failed acquires, releases, the random generator and the
// null-pointer answers of every call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "csp/csp_context.h"
#include "module/library_context.h"
#include "support/csp_fixture.h"

namespace r7k {
namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;

class CspFrameTest : public CspFixture {};

TEST_F(CspFrameTest, LastErrorIsPerThreadAndSurvivesSuccess) {
  const HCRYPTPROV h = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(h, 0u);
  // Fails, then succeeds: the failure's code stays.
  EXPECT_EQ(Run(CPGenRandom(h, 4, nullptr)).error, ERROR_INVALID_PARAMETER);
  BYTE buffer[8];
  const CspCall ok = Run(CPGenRandom(h, sizeof buffer, buffer));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, ERROR_INVALID_PARAMETER);
  // A fresh thread reads 0; concurrent threads keep their own codes.
  DWORD fresh = 1;
  std::thread([&] { fresh = R7K_GetLastError(); }).join();
  EXPECT_EQ(fresh, 0u);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const DWORD expected = (t % 2) ? NTE_BAD_UID : E_NOTIMPL;
        if (t % 2) {
          CPGenRandom(0x7FFFFFF0u + static_cast<unsigned>(t), 1, buffer);
        } else {
          CPHashSessionKey(h, 1, 1, 0);
        }
        wrong[static_cast<size_t>(t)] += R7K_GetLastError() != expected;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_TRUE(CPReleaseContext(h, 0));
}

TEST_F(CspFrameTest, AnExceptionInsideACallBecomesNteFail) {
  StartTokens(1);
  prompts.pinAction = test::ScriptedPrompts::Pin::kThrow;
  HCRYPTPROV h = 0;
  // Making a container needs the PIN; the prompt throws.
  const CspCall call = Run(CPAcquireContext(&h, "Thrown", CRYPT_NEWKEYSET, nullptr));
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.error, NTE_FAIL);
  EXPECT_EQ(prompts.pinPrompts, 1);
}

TEST_F(CspFrameTest, HandlesGrowAndFailedAcquiresLeaveNothing) {
  StartTokens(1);
  CCspContextRegistry& registry = GetLibraryContext().GetCspContextRegistry();
  const HCRYPTPROV a = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  const HCRYPTPROV b = Acquire(test::kMainContainer, 0);
  ASSERT_NE(a, 0u);
  ASSERT_GT(b, a);
  EXPECT_TRUE(CPReleaseContext(a, 0));
  // A released handle is never given again; a second release is refused.
  const HCRYPTPROV c = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_GT(c, b);
  EXPECT_EQ(Run(CPReleaseContext(a, 0)).error, NTE_BAD_UID);

  // A failed acquire writes 0xFFFFFFFF and its handle is dead.
  HCRYPTPROV failed = 0;
  EXPECT_EQ(Run(CPAcquireContext(&failed, "No such container", 0, nullptr)).error, NTE_BAD_KEYSET);
  EXPECT_EQ(failed, HCRYPTPROV{0xFFFFFFFFu});
  // The handle it drew was the next one after c.
  EXPECT_EQ(Run(CPReleaseContext(c + 1, 0)).error, NTE_BAD_UID);

  // Without a place for the handle the acquire fails and still leaves no context behind.
  const size_t before = registry.Size();
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(Run(CPAcquireContext(nullptr, nullptr, CRYPT_VERIFYCONTEXT, nullptr)).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(registry.Size(), before);

  // Handle values that do not fit 32 bits name nothing, even when their low half does.
  const HCRYPTPROV wide = (HCRYPTPROV{1} << 32) | b;
  BYTE byte;
  EXPECT_EQ(Run(CPGenRandom(wide, 1, &byte)).error, NTE_BAD_UID);
  DWORD len = 0;
  EXPECT_EQ(Run(CPGetProvParam(wide, PP_VERSION, nullptr, &len, 0)).error, NTE_BAD_UID);
  EXPECT_EQ(Run(CPReleaseContext(wide, 0)).error, NTE_BAD_UID);
  EXPECT_TRUE(CPReleaseContext(b, 0));
  EXPECT_TRUE(CPReleaseContext(c, 0));
}

TEST_F(CspFrameTest, RandomAndTheSessionKeyHash) {
  const HCRYPTPROV h = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(h, 0u);
  BYTE untouched[4] = {1, 2, 3, 4};
  EXPECT_TRUE(CPGenRandom(h, 0, untouched));
  EXPECT_EQ(untouched[0], 1);
  std::vector<BYTE> a(32), b(32);
  EXPECT_TRUE(CPGenRandom(h, 32, a.data()));
  EXPECT_TRUE(CPGenRandom(h, 32, b.data()));
  EXPECT_NE(a, b);
  EXPECT_EQ(Run(CPGenRandom(h, 4, nullptr)).error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run(CPGenRandom(0xDEAD, 4, a.data())).error, NTE_BAD_UID);
  EXPECT_EQ(Run(CPHashSessionKey(0xDEAD, 0xBEEF, 0xF00D, 0)).error, E_NOTIMPL);
  EXPECT_TRUE(CPReleaseContext(h, 0));
}

// Every pointer a call reads or writes, given as null: 87 before anything else, even with an
// unknown handle.
TEST_F(CspFrameTest, NullPointersAnswerInvalidParameter) {
  const HCRYPTPROV unknown = 0x7FFF0000;
  struct Row {
    const char* call;
    std::function<BOOL()> run;
  };
  const std::vector<Row> rows = {
      {"CPAcquireContext", [] { return CPAcquireContext(nullptr, nullptr, CRYPT_VERIFYCONTEXT, nullptr); }},
      {"CPGetProvParam", [&] { return CPGetProvParam(unknown, PP_NAME, nullptr, nullptr, 0); }},
      {"CPGetHashParam", [&] { return CPGetHashParam(unknown, 1, HP_HASHVAL, nullptr, nullptr, 0); }},
      {"CPSignHash", [&] { return CPSignHash(unknown, 1, AT_SIGNATURE, nullptr, 0, nullptr, nullptr); }},
      {"CPCreateHash", [&] { return CPCreateHash(unknown, CALG_SHA1, 0, 0, nullptr); }},
      {"CPHashData", [&] { return CPHashData(unknown, 1, nullptr, 5, 0); }},
      {"CPSetHashParam HP_HASHVAL", [&] { return CPSetHashParam(unknown, 1, HP_HASHVAL, nullptr, 0); }},
      {"CPSetHashParam HP_HMAC_INFO", [&] { return CPSetHashParam(unknown, 1, HP_HMAC_INFO, nullptr, 0); }},
      {"CPVerifySignature", [&] { return CPVerifySignature(unknown, 1, nullptr, 128, 0xFFFF0E1B, nullptr, 0); }},
      {"CPGenKey", [&] { return CPGenKey(unknown, CALG_RC4, 0, nullptr); }},
      {"CPDeriveKey", [&] { return CPDeriveKey(unknown, CALG_RC4, 1, 0, nullptr); }},
      {"CPGetUserKey", [&] { return CPGetUserKey(unknown, AT_KEYEXCHANGE, nullptr); }},
      {"CPImportKey data",
       [&] {
         HCRYPTKEY key = 0;
         return CPImportKey(unknown, nullptr, 12, 0, 0, &key);
       }},
      {"CPImportKey key",
       [&] {
         const BYTE blob[12] = {};
         return CPImportKey(unknown, blob, sizeof blob, 0, 0, nullptr);
       }},
      {"CPExportKey", [&] { return CPExportKey(unknown, 1, 0, PLAINTEXTKEYBLOB, 0, nullptr, nullptr); }},
      {"CPGetKeyParam", [&] { return CPGetKeyParam(unknown, 1, KP_IV, nullptr, nullptr, 0); }},
      {"CPSetKeyParam", [&] { return CPSetKeyParam(unknown, 1, KP_IV, nullptr, 0); }},
      {"CPEncrypt", [&] { return CPEncrypt(unknown, 1, 0, 1, 0, nullptr, nullptr, 0); }},
      {"CPDecrypt", [&] { return CPDecrypt(unknown, 1, 0, 1, 0, nullptr, nullptr); }},
  };
  for (const Row& row : rows) {
    const CspCall call = Run(row.run());
    EXPECT_FALSE(call.ok) << row.call;
    EXPECT_EQ(call.error, ERROR_INVALID_PARAMETER) << row.call;
  }
}

// Every prepared call looks its handle up first.
TEST_F(CspFrameTest, PreparedCallsRefuseAnUnknownHandle) {
  const HCRYPTPROV unknown = 0x7FFF0001;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  BYTE data[16] = {};
  DWORD len = 8;
  const std::vector<std::pair<const char*, std::function<BOOL()>>> rows = {
      {"CPGenKey", [&] { return CPGenKey(unknown, CALG_RC4, 0, &key); }},
      {"CPGetUserKey", [&] { return CPGetUserKey(unknown, AT_KEYEXCHANGE, &key); }},
      {"CPDestroyKey", [&] { return CPDestroyKey(unknown, 1); }},
      {"CPEncrypt", [&] { return CPEncrypt(unknown, 1, 0, 1, 0, data, &len, sizeof data); }},
      {"CPDecrypt", [&] { return CPDecrypt(unknown, 1, 0, 1, 0, data, &len); }},
      {"CPCreateHash", [&] { return CPCreateHash(unknown, CALG_SHA1, 0, 0, &hash); }},
      {"CPSetProvParam", [&] { return CPSetProvParam(unknown, PP_KEYEXCHANGE_PIN, nullptr, 0); }},
      {"CPGetProvParam", [&] { return CPGetProvParam(unknown, PP_NAME, nullptr, &len, 0); }},
  };
  for (const auto& [name, run] : rows) EXPECT_EQ(Run(run()).error, NTE_BAD_UID) << name;
}

}  // namespace
}  // namespace r7k
