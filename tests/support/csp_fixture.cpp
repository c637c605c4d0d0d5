/*
 * Test support for the CSP tests: prepared token states on disk, virtual tokens served from them,
 * scripted PIN and token prompts, and a fixture that owns contexts, peers and tokens. PreparedDir
 * makes the states once per build, shared by test processes through a file lock; CspToken loads
 * one state into a served virtual token; CspFixture plugs the tokens before the library starts,
 * then waits for its slots, logs in and opens CSP contexts it releases later. Two OpenSSL helpers
 * check CSP signatures, which come in little-endian byte order, against the prepared certificates.
 */
#include "support/csp_fixture.h"

#include <fcntl.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/text.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace fs = std::filesystem;

namespace r7k::test {

namespace {

// The prepared states depend on the program that made them: a rebuilt program makes them anew.
fs::path PreparedDirFor() {
  // Keyed by the preparing program's change time and size, so a rebuild gives a new folder; an
  // empty path means the program is absent.
  const fs::path program = BinaryDir() / "r7k_csp_prepare";
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) return {};
  return BinaryDir() / "csp-prepared" /
         (std::to_string(static_cast<long long>(st.st_mtime)) + "-" +
          std::to_string(static_cast<long long>(st.st_size)));
}

}  // namespace

const fs::path& PreparedDir() {
  // Made once per process; if the lambda throws, the static stays unset and the next call tries
  // again.
  static const fs::path dir = [] {
    const fs::path target = PreparedDirFor();
    if (target.empty()) throw std::runtime_error("r7k_csp_prepare is not built");
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // One test process prepares; the others wait on the lock and find the folder made.
    const fs::path lockPath = target.parent_path() / "lock";
    const int fd = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath.string());
    // token2.state stands for a finished folder, since the folder only appears through the rename
    // below.
    if (!fs::exists(target / "token2.state")) {
      // Preparing into a side folder and renaming it means a failed run never leaves a half-made
      // target.
      const fs::path work = target.string() + ".work";
      fs::remove_all(work, ec);
      std::string output;
      const int rc = RunCommand("'" + (BinaryDir() / "r7k_csp_prepare").string() + "' --out '" + work.string() + "'",
                                output, std::chrono::seconds(120));
      if (rc != 0) {
        ::close(fd);
        throw std::runtime_error("r7k_csp_prepare failed: " + output);
      }
      fs::remove_all(target, ec);
      fs::rename(work, target);
    }
    ::close(fd);
    return target;
  }();
  return dir;
}

std::vector<uint8_t> PreparedCertificate(const std::string& container, bool exchange) {
  std::ifstream in(PreparedDir() / (container + (exchange ? ".exchange.der" : ".signature.der")), std::ios::binary);
  // A missing file gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- ScriptedPrompts

ScriptedPrompts::ScriptedPrompts() { m_previous = SetCspPromptsForTesting(this); }
ScriptedPrompts::~ScriptedPrompts() { SetCspPromptsForTesting(m_previous); }

CspPinAnswer ScriptedPrompts::PromptForPin(uint32_t slotId) {
  ++pinPrompts;
  // The hook runs before the scripted action, so it runs even for cancel and throw.
  if (duringPrompt) duringPrompt();
  switch (pinAction) {
    case Pin::kCancel: return {CspPinAnswer::kCancelled, capi::SCARD_W_CANCELLED_BY_USER};
    case Pin::kThrow: throw std::runtime_error("scripted failure");
    case Pin::kEnterPin: break;
  }
  CSlot* slot = GetLibraryContext().GetSlotMgr().GetSlotById(slotId);
  if (slot == nullptr) return {CspPinAnswer::kFailed, capi::NTE_BAD_UID};
  CSlotLockGuard guard(*slot);
  if (guard.Result() != CKR_OK) return {CspPinAnswer::kFailed, capi::NTE_FAIL};
  // Logs in with the scripted pin on the slot behind the prompt; a user already logged in counts
  // as verified.
  const CK_RV rv = slot->Login(CKU_USER, reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {CspPinAnswer::kVerified, 0};
  // Any other login result is reported as a wrong pin.
  return {CspPinAnswer::kFailed, capi::SCARD_W_WRONG_CHV};
}

int ScriptedPrompts::SelectToken(const std::vector<CSlot*>& slots, uint32_t& chosen) {
  ++selections;
  lastOfferedCount = slots.size();
  // A negative or too large index means no choice: 1 is returned and chosen is left alone.
  if (chooseIndex < 0 || static_cast<size_t>(chooseIndex) >= slots.size()) return 1;
  chosen = slots[static_cast<size_t>(chooseIndex)]->GetSlotId();
  return 0;
}

// ---- CspToken

CspToken::CspToken(int which) {
  // Loads tokenN.state from the prepared folder and serves it under the name cspN; either failure
  // throws.
  const fs::path state = PreparedDir() / ("token" + std::to_string(which) + ".state");
  auto engine = vtoken::CardEngine::LoadState(state.string());
  if (!engine) throw std::runtime_error("cannot load " + state.string());
  vtoken::ServerOptions options;
  options.name = "csp" + std::to_string(which);
  m_server = std::make_unique<vtoken::VTokenServer>(std::move(engine), options);
  if (!m_server->Start()) throw std::runtime_error("cannot serve the token");
}

CspToken::~CspToken() { m_server->Stop(); }

bool CspToken::Plug() { return m_server->Plug(); }
bool CspToken::Unplug() { return m_server->Unplug(); }
std::string CspToken::DevicePath() const { return m_server->DevicePath(); }

// ---- CspFixture

CspFixture::CspFixture() = default;

CspFixture::~CspFixture() {
  // Contexts go first, then the peer processes are killed with signal 9.
  for (capi::HCRYPTPROV h : m_contexts) CPReleaseContext(h, 0);
  for (auto& peer : m_peers) peer->Kill(9);
  // The tokens leave before the servers stop; the library of this process ends with the process.
  for (auto& token : m_tokens) token->Unplug();
  // Its threads (device monitor, channel listener) end before the root goes: running on, they would
  // make their named objects in the removed root again.
  if (CLibraryContext* context = ExistingLibraryContext()) context->StopThreads();
}

void CspFixture::StartTokens(int count) {
  // The tokens are in before the library starts, so its first look at the devices finds them all.
  for (int i = 1; i <= count; ++i) {
    m_tokens.push_back(std::make_unique<CspToken>(i));
    ASSERT_TRUE(m_tokens.back()->Plug());
  }
  GetLibraryContext();
  // The library is started just above, so the wait covers its first device scan.
  ASSERT_TRUE(WaitPresent(static_cast<size_t>(count))) << "the library did not see the tokens";
  for (int i = 1; i <= count; ++i) ASSERT_NE(SlotOf(i), nullptr);
}

bool CspFixture::WaitPresent(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<CSlot*> present;
    // Polls every 20 ms for slots whose lock succeeds and whose token store already has cached
    // token info.
    GetLibraryContext().GetSlotMgr().GetPresentSlots(present, true);
    size_t ready = 0;
    for (CSlot* slot : present) {
      CSlotLockGuard guard(*slot);
      CK_TOKEN_INFO info{};
      if (guard.Result() == CKR_OK && slot->GetTokenStore() && slot->GetTokenStore()->GetCachedTokenInfo(info)) ++ready;
    }
    // The ready count must match exactly; more ready slots than asked keep it waiting until the
    // deadline.
    if (ready == count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CSlot* CspFixture::SlotOf(int which) {
  // Finds the library's slot by the device path its virtual token reports.
  const std::u16string path = platform::Utf16(Token(which).DevicePath());
  std::vector<CSlot*> all;
  GetLibraryContext().GetSlotMgr().GetPresentSlots(all, false);
  for (CSlot* slot : all) {
    if (slot->GetDevicePath() == path) return slot;
  }
  return nullptr;
}

void CspFixture::LoginUser(int which) {
  CSlot* slot = SlotOf(which);
  ASSERT_NE(slot, nullptr);
  CSlotLockGuard guard(*slot);
  ASSERT_EQ(guard.Result(), CKR_OK);
  // The user pin is passed as 8 bytes; an existing login is accepted.
  const CK_RV rv = slot->Login(CKU_USER, reinterpret_cast<const uint8_t*>(kUserPin), 8);
  ASSERT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
  // The presence check runs while the slot is still locked.
  slot->CheckTokenPresent();
}

void CspFixture::Logout(int which) {
  CSlot* slot = SlotOf(which);
  ASSERT_NE(slot, nullptr);
  CSlotLockGuard guard(*slot);
  slot->Logout();
}

Peer& CspFixture::StartP11Peer() {
  // The peer process loads the module and sees no real devices, only the virtual tokens.
  m_peers.push_back(std::make_unique<Peer>("r7k_p11_peer", std::vector<std::string>{ModulePath().string()},
                                           std::vector<std::string>{"R7K_NO_REAL_DEVICES=1"}));
  Peer& peer = *m_peers.back();
  std::string line;
  EXPECT_TRUE(peer.Expect("ready", line));
  EXPECT_EQ(Ask(peer, "init"), "init rv=0x0");
  return peer;
}

std::string CspFixture::Ask(Peer& peer, const std::string& command) {
  std::string line;
  // The answer line must start with the command's first word; a send or read failure gives "(no
  // answer)".
  if (!peer.Send(command) || !peer.Expect(command.substr(0, command.find(' ')), line)) return "(no answer)";
  return line;
}

std::string CspFixture::OpenPeerSession(Peer& peer, const std::string& mode, CK_SLOT_ID slot) {
  const std::string line = Ask(peer, "open " + std::to_string(slot) + " " + mode);
  EXPECT_EQ(line.rfind("open rv=0x0 ", 0), 0u) << line;
  // Returns what follows "session=" in an answer that starts with "open rv=0x0 ".
  return line.substr(line.find("session=") + 8);
}

capi::HCRYPTPROV CspFixture::Context(const char* container, capi::DWORD flags) {
  CspCall call;
  const capi::HCRYPTPROV h = Acquire(container, flags, &call);
  // On failure the message shows the container and the error in hex.
  EXPECT_NE(h, 0u) << (container ? container : "(no name)") << " " << std::hex << call.error;
  // Kept so the destructor releases it.
  if (h != 0) m_contexts.push_back(h);
  return h;
}

CK_OBJECT_HANDLE CspFixture::ContainerHandle(int token, const char* container, int kind) {
  CSlot* slot = SlotOf(token);
  if (slot == nullptr) return 0;
  CSlotLockGuard guard(*slot);
  std::shared_ptr<CContainerObject> c = slot->FindContainer(container);
  // 0 when the token has no slot or no such container; otherwise the handle of the given kind.
  return c ? c->GetHandle(kind) : 0;
}

capi::HCRYPTPROV CspFixture::Acquire(const char* name, capi::DWORD flags, CspCall* call) {
  capi::HCRYPTPROV handle = 0;
  // The handle is returned only when Run reports the call as ok; the caller may still read the
  // full result.
  const CspCall result = Run(CPAcquireContext(&handle, name, flags, nullptr));
  if (call) *call = result;
  return result.ok ? handle : 0;
}

// ---- OpenSSL checks

namespace {

EVP_PKEY* PublicKeyOf(const std::vector<uint8_t>& certDer) {
  const unsigned char* p = certDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  if (cert == nullptr) return nullptr;
  // X509_get_pubkey returns its own reference, so the certificate can be freed and the caller
  // frees the key.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  return key;
}

}  // namespace

bool VerifyCapiSignature(const std::vector<uint8_t>& certDer, const EVP_MD* md, const std::vector<uint8_t>& data,
                         std::vector<uint8_t> signatureLe) {
  EVP_PKEY* key = PublicKeyOf(certDer);
  if (key == nullptr) return false;
  // The CSP gives the signature least significant byte first; OpenSSL needs it the other way
  // round, so it is reversed in the copy.
  std::reverse(signatureLe.begin(), signatureLe.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signatureLe.data(), signatureLe.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::vector<uint8_t> RecoverSignedBlock(const std::vector<uint8_t>& certDer, std::vector<uint8_t> signatureLe) {
  EVP_PKEY* key = PublicKeyOf(certDer);
  if (key == nullptr) return {};
  std::reverse(signatureLe.begin(), signatureLe.end());
  // Sized to the key's modulus length, the most the recovered block can take, then cut to the real
  // length.
  std::vector<uint8_t> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t outLen = out.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Undoes the RSA signature with PKCS#1 padding and returns the signed block itself; any failure
  // gives an empty vector.
  const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, out.data(), &outLen, signatureLe.data(), signatureLe.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return {};
  out.resize(outLen);
  return out;
}

}  // namespace r7k::test
