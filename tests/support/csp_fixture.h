#pragma once
// The provider's tests in process: virtual tokens served in this process from prepared states (key
// containers with RSA pairs and certificates of a test CA, made once per build by
// r7k_csp_prepare), the library's own slot manager seeing them, scripted answers for the PIN
// prompt and the token choice, and OpenSSL checks of the provider's little-endian signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csp/cp_exports.h"
#include "csp/csp_prompts.h"
#include "platform/capi.h"
#include "runtime/pkcs11_types.h"
#include "support/test_support.h"

namespace r7k {
class CSlot;
namespace vtoken {
class VTokenServer;
}
}  // namespace r7k

namespace r7k::test {

// The prepared containers. Token 1 holds the first three, token 2 the last two.
inline constexpr char kMainContainer[] = "6F1C2B3A-9D4E-4F50-8A6B-7C8D9E0F1A2B";  // exchange + signature
inline constexpr char kSecondContainer[] = "Second container";                    // exchange
inline constexpr char kSignatureOnlyContainer[] = "Signature only";               // signature
inline constexpr char kTokenTwoContainer[] = "Token two container";               // exchange
inline constexpr char kBigContainer[] = "Big";                                    // exchange, 2048 bits
inline constexpr char kUserPin[] = "12345678";
inline constexpr char kSoPin[] = "87654321";

// The folder of the prepared states and certificates (made on first use, shared by every test
// program of the build; concurrent test processes wait for one another).
const std::filesystem::path& PreparedDir();
// The DER certificate of a prepared pair.
std::vector<uint8_t> PreparedCertificate(const std::string& container, bool exchange);

// Scripted answers of the PIN prompt and the token choice, installed for the object's lifetime.
class ScriptedPrompts : public ICspPrompts {
 public:
  enum class Pin { kCancel, kEnterPin, kThrow };
  ScriptedPrompts();
  ~ScriptedPrompts() override;
  CspPinAnswer PromptForPin(uint32_t slotId) override;
  int SelectToken(const std::vector<CSlot*>& slots, uint32_t& chosen) override;

  Pin pinAction = Pin::kCancel;
  std::string pin = kUserPin;
  // Runs while the prompt is up (the caller's slot lock is free), before the PIN is entered.
  std::function<void()> duringPrompt;
  // The index in the offered list of the token to choose; -1 cancels.
  int chooseIndex = -1;
  int pinPrompts = 0;
  int selections = 0;
  size_t lastOfferedCount = 0;

 private:
  ICspPrompts* m_previous = nullptr;
};

// A virtual token served in this process from a prepared state (1 or 2).
class CspToken {
 public:
  explicit CspToken(int which);
  ~CspToken();
  vtoken::VTokenServer& Server() { return *m_server; }
  bool Plug();
  bool Unplug();
  std::string DevicePath() const;

 private:
  std::unique_ptr<vtoken::VTokenServer> m_server;
};

struct CspCall {
  capi::BOOL ok = 0;
  capi::DWORD error = 0;
};

class CspFixture : public ::testing::Test {
 public:
  // Runs an entry point and reads the last error right after it on this thread.
  static CspCall Run(capi::BOOL ok) { return {ok, R7K_GetLastError()}; }

 protected:
  CspFixture();
  ~CspFixture() override;

  // Serves the prepared tokens 1..count and waits (at most 30 s) until the library sees them.
  void StartTokens(int count = 1);
  // Waits (at most `timeout`) until the library has `count` slots with a present token.
  bool WaitPresent(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  CspToken& Token(int which) { return *m_tokens.at(static_cast<size_t>(which - 1)); }
  // The library's slot of token 1 or 2; null when it has none (yet).
  CSlot* SlotOf(int which);
  // Logs the user in on the token's slot, as another context or PKCS#11 session of this process would.
  void LoginUser(int which = 1);
  void Logout(int which = 1);

  // A PKCS#11 client in another process (r7k_p11_peer on the built module), initialised; killed
  // with the fixture.
  Peer& StartP11Peer();
  static std::string Ask(Peer& peer, const std::string& command);
  // The session handle of an "open" on a slot of the peer ("ro" or "rw").
  static std::string OpenPeerSession(Peer& peer, const std::string& mode, CK_SLOT_ID slot = 1);

  // A context that must open (a test failure otherwise), released when the test ends.
  capi::HCRYPTPROV Context(const char* container = kMainContainer, capi::DWORD flags = 0);
  // A handle that a container of token 1 or 2 holds for a kind (0 when none).
  CK_OBJECT_HANDLE ContainerHandle(int token, const char* container, int kind);

  // CPAcquireContext; the handle (0 on failure) and the call's result in `call`.
  capi::HCRYPTPROV Acquire(const char* name, capi::DWORD flags, CspCall* call = nullptr);
  ScopedRoot root_;
  ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
  ScriptedPrompts prompts;

 private:
  std::vector<std::unique_ptr<CspToken>> m_tokens;
  std::vector<std::unique_ptr<Peer>> m_peers;
  std::vector<capi::HCRYPTPROV> m_contexts;
};

// OpenSSL checks of a signature the provider wrote little-endian: true when it verifies over `data`
// with the certificate's key and the digest.
bool VerifyCapiSignature(const std::vector<uint8_t>& certDer, const EVP_MD* md, const std::vector<uint8_t>& data,
                         std::vector<uint8_t> signatureLe);
// The payload of the PKCS#1 type-1 block inside the signature (the DigestInfo and value, or the
// value alone); empty when the signature does not open with the certificate's key.
std::vector<uint8_t> RecoverSignedBlock(const std::vector<uint8_t>& certDer, std::vector<uint8_t> signatureLe);

}  // namespace r7k::test
