// The command layer against the virtual token's card engine, in-process: every command as the
// host builds it, answered by the card side, which is written independently.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/apdu_commands.h"
#include "support/rsa_reference.h"
#include "vtoken/engine/card_engine.h"

namespace r7k {
namespace {

using Bytes = std::vector<uint8_t>;
using test::BnBytes;
using test::PublicOperation;

// Stands in for the device link by handing each command straight to the card engine's Process and
// copying the answer back. It also counts exchanges, so a test can show that a command was refused
// before anything reached the card.
class EngineTransport : public IApduTransport {
 public:
  explicit EngineTransport(vtoken::CardEngine& engine) : m_engine(engine) {}
  // answerLen is in-out: it holds the buffer's capacity on entry and the answer's length on
  // return. An answer larger than the buffer gives CKR_DEVICE_ERROR and nothing is copied. The
  // timeout parameter is unnamed and unused.
  CK_RV Transceive(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t& answerLen, uint32_t) override {
    // The count goes up before the engine runs, so a command the card rejects still counts as one
    // exchange.
    ++m_exchanges;
    Bytes out = m_engine.Process(cmd, cmdLen);
    if (out.size() > answerLen) return CKR_DEVICE_ERROR;
    std::memcpy(answer, out.data(), out.size());
    answerLen = out.size();
    return CKR_OK;
  }
  // Public so tests can read it before and after a call and compare the two values.
  int m_exchanges = 0;

 private:
  vtoken::CardEngine& m_engine;
};

// Each PIN is eight raw bytes. The range stops at +8, so the literal's terminating NUL is not part
// of the PIN.
const Bytes kUserPin(reinterpret_cast<const uint8_t*>("12345678"), reinterpret_cast<const uint8_t*>("12345678") + 8);
const Bytes kSoPin(reinterpret_cast<const uint8_t*>("87654321"), reinterpret_cast<const uint8_t*>("87654321") + 8);
const char kStoreName[] = "QUORVANTE-QVPK";

// Each test gets a fresh engine built from the "personalised" preset. PIN counters, written keys
// and erasure therefore never carry over from one test to the next.
class CommandsOnCard : public ::testing::Test {
 protected:
  void SetUp() override {
    m_engine = vtoken::CardEngine::CreatePreset("personalised");
    ASSERT_TRUE(m_engine);
    m_transport = std::make_unique<EngineTransport>(*m_engine);
    m_cmd = std::make_unique<CApduCommands>(*m_transport);
    // The store is selected here, so every test body starts with the application already selected.
    ASSERT_EQ(SelectStore(), CKR_OK);
  }
  CK_RV SelectStore() {
    return m_cmd->SelectByName(reinterpret_cast<const uint8_t*>(kStoreName), std::strlen(kStoreName));
  }
  CK_RV LoginUser() { return m_cmd->VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size(), m_flags); }
  CK_RV LoginSo() { return m_cmd->VerifyPin(true, CKU_SO, kSoPin.data(), kSoPin.size(), m_flags); }

  // Members are declared engine, transport, commands. They are destroyed in reverse order, so each
  // object goes before the one it holds a reference to.
  std::unique_ptr<vtoken::CardEngine> m_engine;
  std::unique_ptr<EngineTransport> m_transport;
  std::unique_ptr<CApduCommands> m_cmd;
  // Passed by reference to VerifyPin and ChangePin, which report the PIN state through it. The
  // tests check CKF_USER_PIN_* bits in it.
  uint32_t m_flags = 0;
};

TEST_F(CommandsOnCard, SelectionAndFiles) {
  const uint8_t wrong[] = "NO-SUCH-APP";
  // sizeof wrong - 1 leaves out the literal's NUL, so the name sent is 11 bytes.
  EXPECT_EQ(m_cmd->SelectByName(wrong, sizeof wrong - 1), CKR_TOKEN_NOT_RECOGNIZED);
  ASSERT_EQ(SelectStore(), CKR_OK);
  uint32_t size = 0;
  ASSERT_EQ(m_cmd->SelectFile(0xA001, &size), CKR_OK);
  EXPECT_EQ(size, 474u);
  Bytes index(474);
  EXPECT_EQ(m_cmd->ReadBinary(0, index.data(), index.size()), CKR_OK);
  // An unknown file id comes back as the generic CKR_DEVICE_ERROR, not as a dedicated return
  // value.
  EXPECT_EQ(m_cmd->SelectFile(0x4242, &size), CKR_DEVICE_ERROR);

  // The public area takes a write over several chunks and gives it back.
  ASSERT_EQ(m_cmd->SelectFile(0xA002, &size), CKR_OK);
  // 5000 bytes written at offset 100 are more than one command carries, so UpdateBinary has to
  // split them. The byte pattern i*7 wraps (i=40 gives 280, stored as 24), so a misplaced chunk
  // would show up as a mismatch.
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(m_cmd->UpdateBinary(100, data.data(), data.size()), CKR_OK);
  Bytes back(data.size());
  ASSERT_EQ(m_cmd->ReadBinary(100, back.data(), back.size()), CKR_OK);
  EXPECT_EQ(back, data);
  // With small chunks the same 700 bytes take more exchanges. Only those 700 bytes are compared,
  // because the rest of back still holds the earlier full read.
  m_cmd->SetLargeChunks(false);  // the small chunks of the feature-report exchange
  ASSERT_EQ(m_cmd->ReadBinary(100, back.data(), 700), CKR_OK);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 700, data.begin()));

  // The private area needs the user.
  ASSERT_EQ(m_cmd->SelectFile(0xA003, &size), CKR_OK);
  // Before the user logs in, reading the private area fails with CKR_DEVICE_ERROR. The same read
  // succeeds once LoginUser has run.
  EXPECT_EQ(m_cmd->ReadBinary(0, back.data(), 16), CKR_DEVICE_ERROR);
  ASSERT_EQ(LoginUser(), CKR_OK);
  EXPECT_EQ(m_cmd->ReadBinary(0, back.data(), 16), CKR_OK);
}

TEST_F(CommandsOnCard, InformationCommands) {
  uint8_t serial[8];
  ASSERT_EQ(m_cmd->GetSerialNumber(serial), CKR_OK);
  EXPECT_EQ(Bytes(serial, serial + 8), (Bytes{0x52, 0x37, 0x4B, 0x56, 0, 0, 0, 1}));
  uint8_t code[4];
  ASSERT_EQ(m_cmd->ReadFormatCode(code), CKR_OK);
  EXPECT_EQ(Bytes(code, code + 4), (Bytes{0x52, 0x37, 0x4B, 0x01}));
  uint8_t version[2];
  EXPECT_EQ(m_cmd->GetFirmwareVersion(version), CKR_OK);
  uint8_t retry = 0;
  // 0xAA is what the preset reports for an unused user PIN. The PIN test expects the same byte
  // again after an SO reset.
  ASSERT_EQ(m_cmd->GetPinRetryByte(kUserPinId, retry), CKR_OK);
  EXPECT_EQ(retry, 0xAA);
  uint8_t device[5];
  size_t deviceLen = 0;
  // deviceLen is only an output here, and the test needs at least 4 of the 5 buffer bytes to be
  // filled.
  EXPECT_EQ(m_cmd->ReadDeviceData(device, deviceLen), CKR_OK);
  EXPECT_GE(deviceLen, 4u);
  // 17 bytes, an odd length. Comparing against all zeros could only fail if the card really
  // returned 17 zero bytes.
  Bytes random(17, 0);
  ASSERT_EQ(m_cmd->GetRandom(random.data(), random.size()), CKR_OK);
  EXPECT_NE(random, Bytes(17, 0));
  EXPECT_EQ(m_cmd->ProbeCipher40(), CKR_OK);
  EXPECT_EQ(m_cmd->ProbeCipher42(), CKR_OK);
  const uint8_t id[2] = {0x01, 0x02}, record[3] = {9, 8, 7};
  EXPECT_EQ(m_cmd->WriteVendorRecord(id, record, sizeof record), CKR_OK);
  // A caller-built command through the raw path; a five-byte command takes only a zero fifth byte.
  const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x00};
  const uint8_t withLe[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t out[16];
  size_t outLen = sizeof out;
  // With a zero fifth byte the card still answers 8 bytes.
  ASSERT_EQ(m_cmd->TransmitApdu(challenge, sizeof challenge, out, &outLen, kSmNone, nullptr, 0), CKR_OK);
  EXPECT_EQ(outLen, 8u);
  // outLen is still 8 from the previous call, but the command is rejected for its nonzero fifth
  // byte in any case.
  EXPECT_EQ(m_cmd->TransmitApdu(withLe, sizeof withLe, out, &outLen, kSmNone, nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(CommandsOnCard, PinsCountDownBlockAndAreUnblockedByTheSo) {
  const Bytes wrong(8, '0');
  EXPECT_EQ(m_cmd->VerifyPin(true, CKU_USER, wrong.data(), wrong.size(), m_flags), CKR_PIN_INCORRECT);
  // Seven more wrong tries make eight. Their results are ignored; only the count-low flag
  // afterwards matters.
  for (int i = 0; i < 7; ++i) m_cmd->VerifyPin(true, CKU_USER, wrong.data(), wrong.size(), m_flags);
  EXPECT_TRUE(m_flags & CKF_USER_PIN_COUNT_LOW);
  // The ninth wrong try sets the final-try flag, and the tenth locks the PIN. With this preset,
  // ten wrong tries lock it.
  EXPECT_EQ(m_cmd->VerifyPin(true, CKU_USER, wrong.data(), wrong.size(), m_flags), CKR_PIN_INCORRECT);
  EXPECT_TRUE(m_flags & CKF_USER_PIN_FINAL_TRY);
  // The last try answers "incorrect" and marks the PIN locked; after that the card refuses it.
  EXPECT_EQ(m_cmd->VerifyPin(true, CKU_USER, wrong.data(), wrong.size(), m_flags), CKR_PIN_INCORRECT);
  EXPECT_TRUE(m_flags & CKF_USER_PIN_LOCKED);
  // Once the PIN is locked, even the correct PIN gets CKR_PIN_LOCKED.
  EXPECT_EQ(LoginUser(), CKR_PIN_LOCKED);

  // ResetUserPin runs under the SO login. Afterwards the retry byte is back to its fresh value and
  // the new PIN logs in with the lock flag cleared.
  ASSERT_EQ(LoginSo(), CKR_OK);
  const Bytes fresh = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  ASSERT_EQ(m_cmd->ResetUserPin(fresh.data(), fresh.size()), CKR_OK);
  uint8_t retry = 0;
  ASSERT_EQ(m_cmd->GetPinRetryByte(kUserPinId, retry), CKR_OK);
  EXPECT_EQ(retry, 0xAA);
  EXPECT_EQ(m_cmd->VerifyPin(true, CKU_USER, fresh.data(), fresh.size(), m_flags), CKR_OK);
  EXPECT_FALSE(m_flags & CKF_USER_PIN_LOCKED);
}

TEST_F(CommandsOnCard, ChangePinTakesTheOldOneAndNeedsIt) {
  const Bytes next = {'1', '1', '1', '1', '2', '2', '2', '2'};
  // The old PIN given here is wrong, so the change is refused. The next call still succeeds with
  // the original PIN, which shows nothing was changed.
  EXPECT_EQ(m_cmd->ChangePin(CKU_USER, next.data(), next.size(), next.data(), next.size(), m_flags), CKR_PIN_INCORRECT);
  ASSERT_EQ(m_cmd->ChangePin(CKU_USER, kUserPin.data(), kUserPin.size(), next.data(), next.size(), m_flags), CKR_OK);
  EXPECT_EQ(LoginUser(), CKR_PIN_INCORRECT);
  EXPECT_EQ(m_cmd->VerifyPin(true, CKU_USER, next.data(), next.size(), m_flags), CKR_OK);
  // The SO PIN is changed without a prior SO login; the old PIN passed in is what authorises it.
  ASSERT_EQ(m_cmd->ChangePin(CKU_SO, kSoPin.data(), kSoPin.size(), next.data(), next.size(), m_flags), CKR_OK);
  EXPECT_EQ(m_cmd->VerifyPin(true, CKU_SO, next.data(), next.size(), m_flags), CKR_OK);
}

TEST_F(CommandsOnCard, GeneratedKeySignsAndItsPublicPartReadsBack) {
  ASSERT_EQ(LoginUser(), CKR_OK);
  ASSERT_EQ(m_cmd->GenerateKeyPair(0, 1024, nullptr, nullptr), CKR_OK);
  uint8_t e[8], n[256];
  size_t eLen = sizeof e, nLen = sizeof n;
  // eLen and nLen go in as capacities and come back as lengths. A 1024-bit key gives a 128-byte
  // modulus.
  ASSERT_EQ(m_cmd->ReadPublicKey(4, 0, e, eLen, n, nLen), CKR_OK);
  ASSERT_EQ(nLen, 128u);
  Bytes block = test::RsaTestBlock(128), sig(128);
  size_t sigLen = sig.size();
  ASSERT_EQ(m_cmd->RsaPrivateOperation(4, 0, block.data(), block.size(), sig.data(), &sigLen), CKR_OK);
  ASSERT_EQ(sigLen, 128u);
  // Raising the card's output to e mod n gives back the block only if the card used the private
  // half of the key it reports.
  EXPECT_EQ(PublicOperation(Bytes(n, n + nLen), Bytes(e, e + eLen), sig), block);
  // An index past the store's key files sends nothing.
  int before = m_transport->m_exchanges;
  // Key index 4 is past the store's key files and is rejected on the host side. The unchanged
  // exchange count shows this.
  EXPECT_EQ(m_cmd->RsaPrivateOperation(4, 4, block.data(), block.size(), sig.data(), &sigLen), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(m_transport->m_exchanges, before);
}

TEST_F(CommandsOnCard, WrittenKeysWorkAtBothSizes) {
  ASSERT_EQ(LoginUser(), CKR_OK);
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    // A fresh OpenSSL key is made at each size. Its components are copied into vectors before the
    // key is freed.
    EVP_PKEY* key = EVP_RSA_gen(bits);
    Bytes n = BnBytes(key, OSSL_PKEY_PARAM_RSA_N), e = BnBytes(key, OSSL_PKEY_PARAM_RSA_E),
          d = BnBytes(key, OSSL_PKEY_PARAM_RSA_D), p = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
          q = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
          dq = BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    EVP_PKEY_free(key);
    // The components are pointer and length views into the vectors above, which stay alive until
    // the end of the loop iteration.
    RsaPrivateKeyComponents c;
    c.modulus = {n.data(), n.size()};
    c.publicExponent = {e.data(), e.size()};
    c.privateExponent = {d.data(), d.size()};
    c.prime1 = {p.data(), p.size()};
    c.prime2 = {q.data(), q.size()};
    c.exponent1 = {dp.data(), dp.size()};
    c.exponent2 = {dq.data(), dq.size()};
    c.coefficient = {qi.data(), qi.size()};
    ASSERT_EQ(m_cmd->WriteRsaKey(1, bits, c, true), CKR_OK);
    uint8_t re[8], rn[256];
    size_t reLen = sizeof re, rnLen = sizeof rn;
    // rn has room for a 2048-bit modulus (256 bytes). reLen and rnLen are declared inside the
    // loop, so they reset to full capacity on each pass.
    ASSERT_EQ(m_cmd->ReadPublicKey(4, 1, re, reLen, rn, rnLen), CKR_OK);
    EXPECT_EQ(Bytes(rn, rn + rnLen), n);
    Bytes block = test::RsaTestBlock(bits / 8), sig(bits / 8);
    size_t sigLen = sig.size();
    ASSERT_EQ(m_cmd->RsaPrivateOperation(4, 1, block.data(), block.size(), sig.data(), &sigLen), CKR_OK);
    EXPECT_EQ(PublicOperation(n, e, sig), block);
  }
}

TEST_F(CommandsOnCard, SecretKeyAndTheTokenCipher) {
  ASSERT_EQ(LoginUser(), CKR_OK);
  Bytes key(16);
  // Key bytes run A0 through AF.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(m_cmd->WriteSecretKey(0x0A, key.data(), key.size()), CKR_OK);
  // Stored key 0A, AES-128 ECB on the card: compare with the cipher library.
  Bytes in(16 + 32, 0);
  for (size_t i = 16; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  Bytes out(32);
  ASSERT_EQ(m_cmd->SymmetricCipher(0x0A, kMechToken16Ecb, in.data(), out.data(), in.size(), true), CKR_OK);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding off, two 16-byte blocks give exactly 32 bytes, so EVP_EncryptFinal is not needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes expected(32);
  int len = 0;
  EVP_EncryptUpdate(ctx, expected.data(), &len, in.data() + 16, 32);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, expected);
  // A 15-byte secret key is refused with CKR_KEY_SIZE_RANGE.
  EXPECT_EQ(m_cmd->WriteSecretKey(0x0A, key.data(), 15), CKR_KEY_SIZE_RANGE);
}

TEST_F(CommandsOnCard, EraseAndFormatCode) {
  ASSERT_EQ(m_cmd->EraseCard(true), CKR_OK);
  uint8_t code[4];
  ASSERT_EQ(m_cmd->ReadFormatCode(code), CKR_OK);
  // After erasing, the format code reads back as four 0xFF bytes.
  EXPECT_EQ(Bytes(code, code + 4), Bytes(4, 0xFF));
  const uint8_t next[4] = {1, 2, 3, 4};
  ASSERT_EQ(m_cmd->WriteFormatCode(next), CKR_OK);
  ASSERT_EQ(m_cmd->ReadFormatCode(code), CKR_OK);
  EXPECT_EQ(Bytes(code, code + 4), Bytes(next, next + 4));
  // Even after a new format code is written, selecting the store by name fails after the erase.
  EXPECT_EQ(SelectStore(), CKR_TOKEN_NOT_RECOGNIZED);  // the application is gone
}

}  // namespace
}  // namespace r7k
