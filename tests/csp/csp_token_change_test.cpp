// The provider while other processes change the token under it: a key pair replaced while the PIN
// prompt is up, and one token's objects rebuilt again and again while threads sign on the other.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "support/csp_fixture.h"
#include "support/rsa_reference.h"

namespace r7k {
namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Pin = test::ScriptedPrompts::Pin;

// The SHA-1 PKCS#1 block a signature of `data` opens to under a k-byte modulus.
std::vector<uint8_t> Sha1Block(const std::vector<uint8_t>& data, size_t k) {
  static const uint8_t kPrefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                    0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  uint8_t digest[20];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr);
  std::vector<uint8_t> block(k, 0xFF);
  block[0] = 0;
  block[1] = 1;
  const size_t tail = sizeof kPrefix + sizeof digest;
  block[k - tail - 1] = 0;
  std::copy(std::begin(kPrefix), std::end(kPrefix), block.end() - tail);
  std::copy(std::begin(digest), std::end(digest), block.end() - sizeof digest);
  return block;
}

// Hash, sign with the key spec, destroy the hash; the signature little-endian, empty on failure.
std::vector<uint8_t> SignSha1(HCRYPTPROV h, const std::vector<uint8_t>& data, DWORD keySpec, DWORD* error) {
  HCRYPTHASH hash = 0;
  std::vector<uint8_t> sig(512);
  DWORD len = static_cast<DWORD>(sig.size());
  const bool ok = CPCreateHash(h, CALG_SHA1, 0, 0, &hash) &&
                  CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
                  CPSignHash(h, hash, keySpec, nullptr, 0, sig.data(), &len);
  if (error) *error = ok ? 0 : R7K_GetLastError();
  if (hash) CPDestroyHash(h, hash);
  if (!ok) return {};
  sig.resize(len);
  return sig;
}

class CspTokenChangeTest : public CspFixture {};

// The signature pair is replaced by another process while the prompt is up: the signature made
// after the prompt comes from the new key, read afresh.
TEST_F(CspTokenChangeTest, APairReplacedDuringThePromptSignsWithTheNewKey) {
  StartTokens(1);
  const HCRYPTPROV h = Acquire(test::kMainContainer, 0);
  ASSERT_NE(h, 0u) << R7K_GetLastError();
  std::shared_ptr<CContainerObject> container = GetLibraryContext().GetCspContextRegistry().Find(h)->GetContainer();
  ASSERT_TRUE(container);
  const CK_OBJECT_HANDLE oldPublic = container->GetHandle(kKindSignaturePublic);
  const CK_OBJECT_HANDLE oldPrivate = container->GetHandle(kKindSignaturePrivate);
  ASSERT_NE(oldPrivate, 0u);

  test::Peer& peer = StartP11Peer();
  const std::string session = OpenPeerSession(peer, "rw", SlotOf(1)->GetSlotId());
  ASSERT_EQ(Ask(peer, "login " + session + " user 12345678"), "login rv=0x0");
  std::string newPublic;
  prompts.pinAction = Pin::kEnterPin;
  prompts.duringPrompt = [&] {
    EXPECT_EQ(Ask(peer, "destroy " + session + " " + std::to_string(oldPrivate)), "destroy rv=0x0");
    EXPECT_EQ(Ask(peer, "destroy " + session + " " + std::to_string(oldPublic)), "destroy rv=0x0");
    const std::string made = Ask(peer, "genpair " + session + " " + test::kMainContainer + " signature");
    EXPECT_EQ(made.rfind("genpair rv=0x0 ", 0), 0u) << made;
    newPublic = test::AnswerField(made, "public");
  };
  const std::vector<uint8_t> data = {'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'};
  DWORD error = 0;
  std::vector<uint8_t> sig = SignSha1(h, data, AT_SIGNATURE, &error);
  ASSERT_EQ(prompts.pinPrompts, 1);
  ASSERT_FALSE(sig.empty()) << std::hex << error;
  const std::string pub = Ask(peer, "pubkey " + session + " " + newPublic);
  ASSERT_EQ(pub.rfind("pubkey rv=0x0 ", 0), 0u) << pub;
  const std::vector<uint8_t> n = test::FromHex(test::AnswerField(pub, "n")),
                             e = test::FromHex(test::AnswerField(pub, "e"));
  std::reverse(sig.begin(), sig.end());
  EXPECT_EQ(test::PublicOperation(n, e, sig), Sha1Block(data, n.size()));
  EXPECT_TRUE(CPReleaseContext(h, 0));
}

// One token's objects are rebuilt by another process while threads of this one sign on the other
// token and a context on the changing token keeps its container.
TEST_F(CspTokenChangeTest, ChurnOnOneTokenLeavesTheOtherTokensContextsAlone) {
  StartTokens(2);
  LoginUser(1);
  LoginUser(2);
  const std::vector<uint8_t> cert = test::PreparedCertificate(test::kMainContainer, false);
  const HCRYPTPROV watcher = Acquire(test::kTokenTwoContainer, 0);
  ASSERT_NE(watcher, 0u);

  std::atomic<bool> done{false};
  std::atomic<int> signatures{0}, failures{0};
  std::vector<std::thread> signers;
  for (int t = 0; t < 3; ++t) {
    signers.emplace_back([&] {
      const HCRYPTPROV h = Acquire(test::kMainContainer, CRYPT_SILENT);
      if (h == 0) {
        ++failures;
        return;
      }
      const std::vector<uint8_t> data(100, 0x5A);
      while (!done) {
        DWORD error = 0;
        const std::vector<uint8_t> sig = SignSha1(h, data, AT_SIGNATURE, &error);
        if (sig.empty() || !test::VerifyCapiSignature(cert, EVP_sha1(), data, sig)) {
          ++failures;
        } else {
          ++signatures;
        }
      }
      CPReleaseContext(h, 0);
    });
  }
  std::thread watching([&] {
    while (!done) {
      char name[64];
      DWORD len = sizeof name;
      if (!CPGetProvParam(watcher, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &len, 0) ||
          std::string(name) != test::kTokenTwoContainer) {
        ++failures;
      }
    }
  });

  test::Peer& peer = StartP11Peer();
  const std::string session = OpenPeerSession(peer, "rw", SlotOf(2)->GetSlotId());
  const std::string login = Ask(peer, "login " + session + " user 12345678");
  EXPECT_TRUE(login == "login rv=0x0" || login == "login rv=0x100") << login;
  for (int i = 0; i < 8; ++i) {
    const std::string made = Ask(peer, "genpair " + session + " Churn exchange");
    ASSERT_EQ(made.rfind("genpair rv=0x0 ", 0), 0u) << made;
    EXPECT_EQ(Ask(peer, "destroy " + session + " " + test::AnswerField(made, "private")), "destroy rv=0x0");
    EXPECT_EQ(Ask(peer, "destroy " + session + " " + test::AnswerField(made, "public")), "destroy rv=0x0");
  }
  done = true;
  for (auto& t : signers) t.join();
  watching.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(signatures.load(), 0);
  EXPECT_TRUE(CPReleaseContext(watcher, 0));
}

}  // namespace
}  // namespace r7k
