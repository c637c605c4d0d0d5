// Signing with a token key from several real processes at once: each peer loads the built module,
// signs through its own session, and every signature is checked with the cipher library against the
// key's public numbers; a key destroyed by one process under another's signing operation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11/module_processes.h"
#include "support/rsa_reference.h"

namespace r7k {
namespace {

using namespace std::chrono_literals;

// True when `sig` is the SHA256-RSA-PKCS signature of `text` under the public key (n, e).
bool Verifies(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, const std::string& text,
              const std::vector<uint8_t>& sig) {
  if (sig.size() != n.size()) return false;
  static const uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  uint8_t hash[32];
  unsigned int hashLen = 0;
  EVP_Digest(text.data(), text.size(), hash, &hashLen, EVP_sha256(), nullptr);
  std::vector<uint8_t> block(n.size(), 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const size_t tail = sizeof kSha256Info + sizeof hash;
  block[n.size() - tail - 1] = 0x00;
  std::copy(std::begin(kSha256Info), std::end(kSha256Info), block.end() - tail);
  std::copy(std::begin(hash), std::end(hash), block.end() - sizeof hash);
  return test::PublicOperation(n, e, sig) == block;
}

class SignProcessesTest : public test::ModuleProcesses {
 protected:
  // Opens a read-write session and logs the user in (another process may have done so already).
  std::string LoggedIn(test::Peer& p) {
    const std::string h = Open(p, "rw");
    const std::string login = Ask(p, "login " + h + " user 12345678");
    EXPECT_TRUE(login == "login rv=0x0" || login == "login rv=0x100") << login;
    return h;
  }
  static std::string AskLong(test::Peer& p, const std::string& command) {
    std::string line;
    if (!p.Send(command) || !p.Expect(command.substr(0, command.find(' ')), line, 120s)) return "(no answer)";
    return line;
  }
};

TEST_F(SignProcessesTest, SeveralProcessesSignWithOneTokenKeyAtOnce) {
  constexpr int kPeers = 4;
  constexpr int kEach = 6;
  test::Peer& first = StartPeer();
  const std::string h0 = LoggedIn(first);
  const std::string gen = AskLong(first, "genkey " + h0 + " 5a01");
  ASSERT_EQ(gen.rfind("genkey rv=0x0 ", 0), 0u) << gen;
  const std::string pub = Ask(first, "pubkey " + h0 + " " + test::AnswerField(gen, "public"));
  ASSERT_EQ(pub.rfind("pubkey rv=0x0 ", 0), 0u) << pub;
  const std::vector<uint8_t> n = test::FromHex(test::AnswerField(pub, "n")),
                             e = test::FromHex(test::AnswerField(pub, "e"));
  ASSERT_EQ(n.size(), 256u);

  std::vector<test::Peer*> peers{&first};
  std::vector<std::string> sessions{h0}, keys{test::AnswerField(gen, "private")};
  for (int i = 1; i < kPeers; ++i) {
    test::Peer& p = StartPeer();
    sessions.push_back(LoggedIn(p));
    const std::string found = Ask(p, "findkey " + sessions.back() + " private 5a01");
    ASSERT_EQ(found.rfind("findkey rv=0x0 ", 0), 0u) << found;
    keys.push_back(test::AnswerField(found, "handle"));
    ASSERT_NE(keys.back(), "0") << "peer " << i << " does not see the key";
    peers.push_back(&p);
  }
  // Every process starts its run before any answer is read.
  for (int i = 0; i < kPeers; ++i)
    ASSERT_TRUE(peers[i]->Send("signmany " + sessions[i] + " " + keys[i] + " " + std::to_string(kEach) + " p" +
                               std::to_string(i)));
  for (int i = 0; i < kPeers; ++i) {
    std::string line;
    ASSERT_TRUE(peers[i]->Expect("signmany", line, 120s)) << "peer " << i;
    EXPECT_EQ(line.rfind("signmany rv=0x0 count=" + std::to_string(kEach) + " ", 0), 0u)
        << "peer " << i << ": " << line.substr(0, 80);
    std::istringstream sigs(test::AnswerField(line, "sigs"));
    std::string sig;
    for (int k = 0; std::getline(sigs, sig, ','); ++k)
      EXPECT_TRUE(Verifies(n, e, "p" + std::to_string(i) + "-" + std::to_string(k), test::FromHex(sig)))
          << "peer " << i << " signature " << k;
  }
}

TEST_F(SignProcessesTest, AKeyDestroyedUnderAnotherProcessesSigningOperationIsAnInvalidHandleThere) {
  test::Peer& a = StartPeer();
  test::Peer& b = StartPeer();
  const std::string ha = LoggedIn(a);
  const std::string gen = AskLong(a, "genkey " + ha + " 5a02");
  ASSERT_EQ(gen.rfind("genkey rv=0x0 ", 0), 0u) << gen;
  const std::string hb = LoggedIn(b);
  const std::string found = Ask(b, "findkey " + hb + " private 5a02");
  const std::string keyB = test::AnswerField(found, "handle");
  ASSERT_NE(keyB, "0") << found;

  // B's operation holds the key; A destroys it; B's signature fails and ends the operation, and the
  // handle is unknown to a new one (as any unknown handle at the start of an operation).
  ASSERT_EQ(Ask(b, "signinit " + hb + " " + keyB), "signinit rv=0x0");
  ASSERT_EQ(Ask(a, "destroy " + ha + " " + test::AnswerField(gen, "private")), "destroy rv=0x0");
  EXPECT_EQ(AskLong(b, "sign " + hb + " after the key is gone"), "sign rv=0x60 sig=");
  EXPECT_EQ(Ask(b, "signinit " + hb + " " + keyB), "signinit rv=0x82");
  EXPECT_EQ(Ask(b, "findkey " + hb + " private 5a02"), "findkey rv=0x0 handle=0");
  // The public half stays, and B's session still signs with another key.
  EXPECT_NE(Ask(b, "findkey " + hb + " public 5a02"), "findkey rv=0x0 handle=0");
  const std::string other = AskLong(b, "genkey " + hb + " 5a03");
  ASSERT_EQ(other.rfind("genkey rv=0x0 ", 0), 0u) << other;
  ASSERT_EQ(Ask(b, "signinit " + hb + " " + test::AnswerField(other, "private")), "signinit rv=0x0");
  EXPECT_EQ(AskLong(b, "sign " + hb + " still signing").rfind("sign rv=0x0 sig=", 0), 0u);
}

}  // namespace
}  // namespace r7k
