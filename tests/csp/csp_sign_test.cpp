// Signing and verification through the entry points with the prepared tokens: signatures checked
// by OpenSSL with the containers' certificates, the signed blocks, the size query, the prompt, and
// verification racing the token's removal and other holders of the slot lock.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "support/csp_fixture.h"

namespace r7k {
namespace {

using namespace capi;
using namespace std::chrono_literals;
using test::CspCall;
using test::CspFixture;
using Bytes = std::vector<uint8_t>;

const Bytes kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const Bytes kMd5Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                          0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const Bytes kMd2Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                          0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};

Bytes Pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CspSignTest : public CspFixture {
 protected:
  static HCRYPTHASH HashOf(HCRYPTPROV h, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CPCreateHash(h, alg, 0, 0, &hash)) << std::hex << alg;
    EXPECT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    return hash;
  }

  static Bytes Value(HCRYPTPROV h, HCRYPTHASH hash) {
    Bytes out(64);
    DWORD len = 64;
    EXPECT_TRUE(CPGetHashParam(h, hash, HP_HASHVAL, out.data(), &len, 0));
    out.resize(len);
    return out;
  }

  // The signature, or empty with the call's error in `call`.
  static Bytes Sign(HCRYPTPROV h, HCRYPTHASH hash, DWORD keySpec, DWORD flags = 0, CspCall* call = nullptr) {
    Bytes sig(512, 0xEE);
    DWORD len = static_cast<DWORD>(sig.size());
    const CspCall c = Run(CPSignHash(h, hash, keySpec, nullptr, flags, sig.data(), &len));
    if (call) *call = c;
    if (!c.ok) return {};
    sig.resize(len);
    return sig;
  }

  static CspCall Verify(HCRYPTPROV h, HCRYPTHASH hash, const Bytes& sig, HCRYPTKEY key, DWORD flags = 0) {
    return Run(CPVerifySignature(h, hash, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, flags));
  }
};

TEST_F(CspSignTest, SizeQueryAnswersTheModulusLengthWithoutAPrompt) {
  StartTokens(2);
  struct Row {
    const char* container;
    DWORD keySpec;
    DWORD size;  // 0: fails
    DWORD error;
  };
  const Row rows[] = {
      {test::kMainContainer, AT_SIGNATURE, 128, 0},
      {test::kMainContainer, AT_KEYEXCHANGE, 128, 0},
      {test::kMainContainer, CALG_RSA_SIGN, 128, 0},
      {test::kMainContainer, CALG_RSA_KEYX, 128, 0},
      {test::kMainContainer, 3, 128, 0},
      {test::kBigContainer, AT_KEYEXCHANGE, 256, 0},
      {test::kMainContainer, 7, 0, NTE_BAD_KEYSET},
      {test::kMainContainer, 0, 0, NTE_BAD_KEYSET},
      {test::kSecondContainer, AT_SIGNATURE, 0, NTE_BAD_KEYSET},
  };
  for (const Row& row : rows) {
    const HCRYPTPROV h = Context(row.container);
    const HCRYPTHASH hash = HashOf(h, CALG_SHA1, Pattern(10));
    DWORD len = 0xFFFF;
    const CspCall call = Run(CPSignHash(h, hash, row.keySpec, nullptr, 0, nullptr, &len));
    if (row.size != 0) {
      EXPECT_TRUE(call.ok) << row.container << " " << row.keySpec;
      EXPECT_EQ(len, row.size) << row.container << " " << row.keySpec;
      // A short buffer gets the size too; neither call fixes the value.
      BYTE small[16];
      len = sizeof small;
      EXPECT_EQ(Run(CPSignHash(h, hash, row.keySpec, nullptr, 0, small, &len)).error, ERROR_MORE_DATA);
      EXPECT_EQ(len, row.size);
      EXPECT_TRUE(CPHashData(h, hash, small, 1, 0));
    } else {
      EXPECT_FALSE(call.ok) << row.container << " " << row.keySpec;
      EXPECT_EQ(call.error, row.error) << row.container << " " << row.keySpec;
    }
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspSignTest, OnlyTheClassicHashesAreSigned) {
  StartTokens(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes sig = Pattern(128);
  for (ALG_ID alg : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512}) {
    const HCRYPTHASH hash = HashOf(h, alg, Pattern(10));
    DWORD len = 0;
    EXPECT_EQ(Run(CPSignHash(h, hash, AT_SIGNATURE, nullptr, 0, nullptr, &len)).error, NTE_BAD_ALGID) << alg;
    EXPECT_EQ(Verify(h, hash, sig, kSignaturePublicPseudoKey).error, NTE_FAIL) << alg;
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
}

// Each signature checked by OpenSSL with the pair's certificate, then by the provider itself with
// the pair's pseudo handle and with the public key's object handle; the other pair, a flipped
// byte or a cut signature fail.
TEST_F(CspSignTest, SignaturesAreReversedPkcs1ThatOpenSslAndTheProviderAccept) {
  StartTokens(2);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  struct Row {
    const char* container;
    int token;
    ALG_ID alg;
    const EVP_MD* md;
    DWORD keySpec;
  };
  const Row rows[] = {
      {test::kMainContainer, 1, CALG_SHA1, EVP_sha1(), AT_SIGNATURE},
      {test::kMainContainer, 1, CALG_MD5, EVP_md5(), AT_SIGNATURE},
      {test::kMainContainer, 1, CALG_SHA1, EVP_sha1(), AT_KEYEXCHANGE},
      {test::kMainContainer, 1, CALG_MD5, EVP_md5(), CALG_RSA_KEYX},
      {test::kBigContainer, 2, CALG_SHA1, EVP_sha1(), AT_KEYEXCHANGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.container) + " " + std::to_string(row.keySpec) + " " + std::to_string(row.alg));
    const HCRYPTPROV h = Context(row.container);
    const Bytes data = Pattern(300, static_cast<uint8_t>(row.alg));
    const HCRYPTHASH hash = HashOf(h, row.alg, data);
    const Bytes sig = Sign(h, hash, row.keySpec);
    const bool exchange = row.keySpec != AT_SIGNATURE;
    const DWORD modulus = row.token == 2 ? 256 : 128;
    ASSERT_EQ(sig.size(), modulus);
    EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(row.container, exchange), row.md, data, sig));

    const HCRYPTKEY own = exchange ? kExchangePublicPseudoKey : kSignaturePublicPseudoKey;
    EXPECT_TRUE(Verify(h, hash, sig, own).ok);
    const CK_OBJECT_HANDLE object =
        ContainerHandle(row.token, row.container, exchange ? kKindExchangePublic : kKindSignaturePublic);
    EXPECT_TRUE(Verify(h, hash, sig, object).ok);
    Bytes flipped = sig;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_EQ(Verify(h, hash, flipped, own).error, NTE_BAD_SIGNATURE);
    EXPECT_EQ(Verify(h, hash, Bytes(sig.begin(), sig.end() - 1), own).error, NTE_BAD_SIGNATURE);
    // The same data hashed anew verify; other data do not.
    EXPECT_TRUE(Verify(h, HashOf(h, row.alg, data), sig, own).ok);
    EXPECT_EQ(Verify(h, HashOf(h, row.alg, Pattern(300, 99)), sig, own).error, NTE_BAD_SIGNATURE);
    if (row.token == 1) {
      const HCRYPTKEY other = exchange ? kSignaturePublicPseudoKey : kExchangePublicPseudoKey;
      EXPECT_EQ(Verify(h, hash, sig, other).error, NTE_BAD_SIGNATURE);
    }
  }
  // One prompt per token; the login then serves every later signature.
  EXPECT_EQ(prompts.pinPrompts, 2);
}

// What the token signed, read back with the certificate's key: the DigestInfo prefix and the value,
// the 36 SSL3 bytes as they are, and the value alone with CRYPT_NOHASHOID (exactly that flag).
TEST_F(CspSignTest, TheSignedBlockIsPrefixAndValue) {
  StartTokens(1);
  LoginUser(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes cert = test::PreparedCertificate(test::kMainContainer, false);
  const Bytes data = Pattern(77);
  struct Row {
    const char* what;
    ALG_ID alg;
    DWORD flags;
    const Bytes* prefix;  // null: no prefix
  };
  const Row rows[] = {
      {"MD2", CALG_MD2, 0, &kMd2Prefix},
      {"MD5", CALG_MD5, 0, &kMd5Prefix},
      {"SHA-1", CALG_SHA1, 0, &kSha1Prefix},
      {"SHA-1 value only", CALG_SHA1, CRYPT_NOHASHOID, nullptr},
      {"MD2 value only", CALG_MD2, CRYPT_NOHASHOID, nullptr},
      {"SHA-1 with more flags", CALG_SHA1, CRYPT_NOHASHOID | CRYPT_X931_FORMAT, &kSha1Prefix},
      {"SSL3", CALG_SSL3_SHAMD5, 0, nullptr},
      {"SSL3 value only", CALG_SSL3_SHAMD5, CRYPT_NOHASHOID, nullptr},
  };
  for (const Row& row : rows) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(h, row.alg, 0, 0, &hash));
    if (row.alg == CALG_SSL3_SHAMD5) {
      ASSERT_TRUE(CPSetHashParam(h, hash, HP_HASHVAL, Pattern(36, 5).data(), 0));
    } else {
      ASSERT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    }
    const Bytes sig = Sign(h, hash, AT_SIGNATURE, row.flags);
    ASSERT_EQ(sig.size(), 128u) << row.what;
    const Bytes value = Value(h, hash);
    EXPECT_EQ(test::RecoverSignedBlock(cert, sig), row.prefix ? Concat(*row.prefix, value) : value) << row.what;
    EXPECT_TRUE(Verify(h, hash, sig, kSignaturePublicPseudoKey, row.flags).ok) << row.what;
    if (row.prefix == nullptr && row.alg != CALG_SSL3_SHAMD5) {
      EXPECT_EQ(Verify(h, hash, sig, kSignaturePublicPseudoKey, 0).error, NTE_BAD_SIGNATURE) << row.what;
    }
  }
  EXPECT_EQ(prompts.pinPrompts, 0);
}

TEST_F(CspSignTest, ACancelledPromptLeavesTheHashFixed) {
  StartTokens(1);
  prompts.pinAction = test::ScriptedPrompts::Pin::kCancel;
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes data = Pattern(40);
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, data);
  CspCall call;
  EXPECT_TRUE(Sign(h, hash, AT_SIGNATURE, 0, &call).empty());
  EXPECT_EQ(call.error, SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(prompts.pinPrompts, 1);
  EXPECT_EQ(Run(CPHashData(h, hash, data.data(), 1, 0)).error, NTE_BAD_HASH_STATE);
  const HCRYPTHASH again = HashOf(h, CALG_SHA1, data);
  EXPECT_EQ(Value(h, hash), Value(h, again));
  // Signing the fixed value later, with the PIN given, signs what was hashed.
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  const Bytes sig = Sign(h, hash, AT_SIGNATURE);
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, false), EVP_sha1(), data, sig));
}

// The private key is looked up after the prompt: one that left the container while the prompt was
// up is missed, not used.
TEST_F(CspSignTest, APairWithoutItsPrivateKeyIsNteBadKey) {
  StartTokens(1);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  prompts.duringPrompt = [&] {
    CSlot* slot = SlotOf(1);
    CSlotLockGuard guard(*slot);
    std::shared_ptr<CContainerObject> c = slot->FindContainer(test::kMainContainer);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->SetHandle(kKindSignaturePrivate, 0), CKR_OK);
  };
  const HCRYPTPROV h = Context(test::kMainContainer);
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, Pattern(5));
  CspCall call;
  EXPECT_TRUE(Sign(h, hash, AT_SIGNATURE, 0, &call).empty());
  EXPECT_EQ(call.error, NTE_BAD_KEY);
  EXPECT_EQ(prompts.pinPrompts, 1);
  // The exchange pair is whole.
  EXPECT_EQ(Sign(h, HashOf(h, CALG_SHA1, Pattern(5)), AT_KEYEXCHANGE).size(), 128u);
}

TEST_F(CspSignTest, WhatCannotBeSignedOrVerified) {
  StartTokens(1);
  LoginUser(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes sig = Pattern(128);
  // No value for an SSL3 hash: nothing to verify.
  HCRYPTHASH ssl3 = 0;
  ASSERT_TRUE(CPCreateHash(h, CALG_SSL3_SHAMD5, 0, 0, &ssl3));
  EXPECT_EQ(Verify(h, ssl3, sig, kSignaturePublicPseudoKey).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Sign(h, ssl3, AT_SIGNATURE).size(), 0u);
  EXPECT_EQ(R7K_GetLastError(), NTE_BAD_HASH_STATE);

  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, Pattern(9));
  EXPECT_EQ(Verify(h, hash, sig, 0).error, NTE_FAIL);
  // A private key, an unknown object: the verification cannot start.
  EXPECT_EQ(Verify(h, hash, sig, ContainerHandle(1, test::kMainContainer, kKindSignaturePrivate)).error,
            NTE_BAD_SIGNATURE);
  EXPECT_EQ(Verify(h, hash, sig, 0x7FFF4321).error, NTE_BAD_SIGNATURE);
  EXPECT_EQ(Run(CPVerifySignature(h, hash, nullptr, 0, kSignaturePublicPseudoKey, nullptr, 0)).error,
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Run(CPSignHash(h, hash, AT_SIGNATURE, nullptr, 0, nullptr, nullptr)).error, ERROR_INVALID_PARAMETER);
}

TEST_F(CspSignTest, NoContainerMeansNoKeyset) {
  // No token at all: a verify context has neither slot nor container.
  const HCRYPTPROV h = Context(nullptr, CRYPT_VERIFYCONTEXT);
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, Pattern(9));
  DWORD len = 0;
  EXPECT_EQ(Run(CPSignHash(h, hash, AT_SIGNATURE, nullptr, 0, nullptr, &len)).error, NTE_BAD_KEYSET);
  const Bytes sig = Pattern(128);
  EXPECT_EQ(Verify(h, hash, sig, kSignaturePublicPseudoKey).error, NTE_FAIL);
  EXPECT_EQ(Verify(h, hash, sig, kExchangePublicPseudoKey).error, NTE_FAIL);
  // An object handle needs the slot, which the context does not have.
  EXPECT_EQ(Verify(h, hash, sig, 0x1234).error, NTE_BAD_SIGNATURE);
}

// While another party holds the slot: the parameter calls answer, the data call and the
// verification (which reads the container's key) wait, and both go on once the slot is free.
TEST_F(CspSignTest, VerificationWaitsForTheSlotButParametersDoNot) {
  StartTokens(1);
  LoginUser(1);
  const HCRYPTPROV signer = Context(test::kMainContainer);
  const HCRYPTPROV hasher = Context(test::kMainContainer);
  const Bytes data = Pattern(64);
  const HCRYPTHASH signed_ = HashOf(signer, CALG_SHA1, data);
  const Bytes sig = Sign(signer, signed_, AT_SIGNATURE);
  ASSERT_EQ(sig.size(), 128u);
  const HCRYPTHASH open = HashOf(hasher, CALG_MD5, data);
  const HCRYPTHASH param = HashOf(signer, CALG_SHA1, data);

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    CSlotLockGuard guard(*SlotOf(1));
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return release; });
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  auto getParam = std::async(std::launch::async, [&] {
    BYTE value[20];
    DWORD len = sizeof value;
    return CPGetHashParam(signer, param, HP_HASHVAL, value, &len, 0);
  });
  auto hashData = std::async(std::launch::async, [&] { return CPHashData(hasher, open, data.data(), 10, 0); });
  auto verify = std::async(std::launch::async, [&] {
    return CPVerifySignature(signer, signed_, sig.data(), static_cast<DWORD>(sig.size()), kSignaturePublicPseudoKey,
                             nullptr, 0);
  });
  EXPECT_EQ(getParam.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(hashData.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(verify.wait_for(10ms), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  ASSERT_EQ(hashData.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(verify.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(getParam.get());
  EXPECT_TRUE(hashData.get());
  EXPECT_TRUE(verify.get());
}

// Verification takes the slot lock for the container's key and the session's work, so a token
// that leaves, comes back and changes its login on another thread never pulls the key away
// under it (run in the sanitizer build too).
TEST_F(CspSignTest, VerificationSurvivesTheTokenComingAndGoing) {
  StartTokens(1);
  LoginUser(1);
  const HCRYPTPROV h = Context(test::kMainContainer);
  const Bytes data = Pattern(64);
  const HCRYPTHASH hash = HashOf(h, CALG_SHA1, data);
  const Bytes sig = Sign(h, hash, AT_SIGNATURE);
  ASSERT_EQ(sig.size(), 128u);

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread churn([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      Token(1).Unplug();
      std::this_thread::sleep_for(5ms);
      Token(1).Plug();
      if (!WaitPresent(1, 5s)) break;
      // The token may be gone again by now: a failed login or logout is part of the churn.
      if (CSlot* slot = SlotOf(1)) {
        CSlotLockGuard guard(*slot);
        if (cycles % 2 == 0) {
          slot->Login(CKU_USER, reinterpret_cast<const uint8_t*>(test::kUserPin), 8);
        } else {
          slot->Logout();
        }
      }
      ++cycles;
    }
  });
  std::set<DWORD> errors;
  int ok = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const CspCall call = Verify(h, hash, sig, kSignaturePublicPseudoKey);
    if (call.ok) {
      ++ok;
    } else {
      errors.insert(call.error);
    }
  }
  stop = true;
  churn.join();
  EXPECT_GT(cycles.load(), 3);
  EXPECT_GT(ok, 0);
  for (DWORD e : errors) {
    EXPECT_TRUE(e == NTE_FAIL || e == NTE_BAD_SIGNATURE || e == NTE_BAD_UID) << std::hex << e;
  }
  // Once the token is back for good, the same context verifies again.
  ASSERT_TRUE(WaitPresent(1));
  bool verified = false;
  for (int i = 0; i < 100 && !verified; ++i) {
    const CspCall last = Verify(h, hash, sig, kSignaturePublicPseudoKey);
    verified = last.ok;
    if (i == 99) ADD_FAILURE() << std::hex << last.error;
    if (!verified) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(verified);
}

}  // namespace
}  // namespace r7k
