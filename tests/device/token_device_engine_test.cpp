// The HID token device against the virtual token's card engine, through the device seam, in both
// exchange modes: every operation the card supports, its success and its main refusals.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/hid_token_device.h"
#include "support/rsa_reference.h"
#include "device/token_on_card.h"
#include "support/test_support.h"

using namespace r7k;
using device::CHidTokenDevice;
using device::TokenPinInfo;

namespace {

using Bytes = std::vector<uint8_t>;
using test::BnBytes;
using test::Card;
using test::kStoreName;
using test::PublicOperation;

// Bytes of a C string without its terminator.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
// PINs the personalised card accepts, as the tests below rely on.
const Bytes kUserPin = Text("12345678");
const Bytes kSoPin = Text("87654321");

// Reference AES-CBC with padding off, so the input must be whole 16-byte blocks and the output has
// the same size. A 16-byte key picks AES-128 and any other AES-256. Final is not called: with
// padding off, encryption writes every full block in Update.
Bytes AesCbc(const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The parameter picks the exchange mode: true runs over feature reports, false over output and
// input reports, as the suite names show.
class TokenOnCard : public ::testing::TestWithParam<bool> {};

}  // namespace

// Reads every information item the card gives and checks that they agree with one another.
TEST_P(TokenOnCard, InformationAndTheMechanismsOfTheCard) {
  Card card("personalised", GetParam());
  CHidTokenDevice& dev = *card.device;
  // ReportMode() is expected to be the inverse of the parameter.
  EXPECT_EQ(dev.ReportMode(), !GetParam());
  EXPECT_TRUE(dev.HasHardwareMechanism(0x80000024));
  EXPECT_TRUE(dev.HasHardwareMechanism(0x8000002B));
  // GetFirmwareVersion is expected to fill the cache that GetCachedFirmwareVersion reads.
  uint8_t fw[2] = {0xEE, 0xEE};
  ASSERT_EQ(dev.GetFirmwareVersion(fw), CKR_OK);
  uint8_t cached[2];
  dev.GetCachedFirmwareVersion(cached);
  EXPECT_EQ(Bytes(fw, fw + 2), Bytes(cached, cached + 2));

  uint8_t serial[8];
  ASSERT_EQ(dev.GetSerialNumber(serial), CKR_OK);
  EXPECT_EQ(Bytes(serial, serial + 8), (Bytes{0x52, 0x37, 0x4B, 0x56, 0x00, 0x00, 0x00, 0x01}));
  uint8_t code[4];
  ASSERT_EQ(dev.ReadFormatCode(code), CKR_OK);
  EXPECT_EQ(Bytes(code, code + 4), Bytes(device::kDefaultFormatCode, device::kDefaultFormatCode + 4));

  // The synthetic answer-to-reset carries the same format-code bytes as the card's own.
  uint8_t raw[32];
  size_t rawLen = sizeof raw;
  const uint8_t reset[5] = {0x57, 0x52, 0x53, 0x54, 0x00};
  // The reset bytes go out as a raw exchange and must come back as a 17-byte answer-to-reset; byte
  // 7 is left out of the comparison with GetAtr.
  ASSERT_EQ(dev.Transceive(reset, sizeof reset, raw, rawLen, 10000), CKR_OK);
  uint8_t atr[17];
  size_t atrLen = sizeof atr;
  ASSERT_EQ(dev.GetAtr(atr, &atrLen), CKR_OK);
  ASSERT_EQ(rawLen, 17u);
  EXPECT_EQ(Bytes(atr + 8, atr + 17), Bytes(raw + 8, raw + 17));
  EXPECT_EQ(Bytes(atr, atr + 7), Bytes(raw, raw + 7));

  // One guard byte past n must stay 0xEE, so exactly n bytes are written. n = 0 is allowed, but a
  // null buffer for 4 bytes is not.
  for (size_t n : {0, 1, 8, 17}) {
    Bytes random(n + 1, 0xEE);
    ASSERT_EQ(dev.GetRandom(random.data(), n), CKR_OK) << n;
    EXPECT_EQ(random[n], 0xEE) << n;
  }
  EXPECT_EQ(dev.GetRandom(nullptr, 4), CKR_ARGUMENTS_BAD);

  uint8_t record[device::kDeviceInfoSize] = {1, 1};
  ASSERT_EQ(dev.GetDeviceInfo(record), CKR_OK);
  EXPECT_EQ(record[2], 1);  // the application is there
  // The record holds the serial at 48..55 and the firmware version at 4..5.
  EXPECT_EQ(Bytes(record + 48, record + 56), Bytes(serial, serial + 8));
  EXPECT_EQ(Bytes(record + 4, record + 6), Bytes(fw, fw + 2));
  EXPECT_EQ(record[72], 0x01);
  EXPECT_EQ(record[74], 0x02);

  const uint8_t id[2] = {0x10, 0x20};
  const uint8_t value[3] = {1, 2, 3};
  EXPECT_EQ(dev.WriteVendorRecord(id, value, sizeof value), CKR_OK);
  const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x0E, 'Q', 'U', 'O', 'R', 'V',
                            'A',  'N',  'T',  'E',  '-',  'Q', 'V', 'P', 'K'};
  uint8_t out[64];
  size_t outLen = sizeof out;
  // SELECT of the 14-byte name passes through TransmitApdu without secure messaging, but a plain
  // GET CHALLENGE is refused with CKR_ARGUMENTS_BAD. TransmitRaw and SendApdu are compared with
  // kSwSuccess rather than CKR_OK.
  EXPECT_EQ(dev.TransmitApdu(select, sizeof select, out, &outLen, kSmNone, nullptr, 0), CKR_OK);
  const uint8_t challenge5[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  EXPECT_EQ(dev.TransmitApdu(challenge5, sizeof challenge5, out, &outLen, kSmNone, nullptr, 0), CKR_ARGUMENTS_BAD);
  size_t rsLen = sizeof out;
  EXPECT_EQ(dev.TransmitRaw(select, sizeof select, out, &rsLen, 10000), kSwSuccess);
  rsLen = sizeof out;
  EXPECT_EQ(dev.SendApdu(CApdu(0x80, 0xEA, 0, 0, 0, nullptr, 8), out, &rsLen, nullptr, 0, kSmNone, 10000), kSwSuccess);
}

// PIN state carries through this test in order: each check depends on the tries and logins before
// it.
TEST_P(TokenOnCard, PinsAndTheirFlags) {
  Card card("personalised", GetParam());
  CHidTokenDevice& dev = *card.device;
  ASSERT_EQ(dev.SelectByName(kStoreName.data(), kStoreName.size()), CKR_OK);
  // Bytes that name no application are refused as unrecognised.
  EXPECT_EQ(dev.SelectByName(kUserPin.data(), kUserPin.size()), CKR_TOKEN_NOT_RECOGNIZED);
  const Bytes wrong(8, '0');
  // One wrong user PIN leaves 9 of 10 tries and raises CKF_USER_PIN_COUNT_LOW; the right PIN
  // clears it.
  EXPECT_EQ(dev.VerifyPin(true, CKU_USER, wrong.data(), wrong.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(dev.GetPinFlags(), CKF_USER_PIN_COUNT_LOW);
  TokenPinInfo info;
  ASSERT_EQ(dev.GetPinInfo(&info), CKR_OK);
  EXPECT_EQ(info.userMaxTries, 10);
  EXPECT_EQ(info.userRemainingTries, 9);
  EXPECT_EQ(info.soRemainingTries, 10);
  EXPECT_EQ(info.flags, CKF_USER_PIN_COUNT_LOW);
  // A null PIN with a nonzero length is CKR_ARGUMENTS_BAD.
  EXPECT_EQ(dev.VerifyPin(true, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(dev.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()), CKR_OK);
  EXPECT_EQ(dev.GetPinFlags(), 0u);

  const Bytes next = Text("11112222");
  ASSERT_EQ(dev.ChangePin(CKU_USER, kUserPin.data(), kUserPin.size(), next.data(), next.size()), CKR_OK);
  // After the change the old PIN fails. ResetUserPin then restores it once the SO is logged in,
  // and the flags read clear again.
  EXPECT_EQ(dev.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(dev.ResetUserPin(kUserPin.data(), kUserPin.size()), CKR_DEVICE_ERROR);  // needs the SO
  ASSERT_EQ(dev.VerifyPin(true, CKU_SO, kSoPin.data(), kSoPin.size()), CKR_OK);
  ASSERT_EQ(dev.ResetUserPin(kUserPin.data(), kUserPin.size()), CKR_OK);
  uint8_t retry = 0;
  ASSERT_EQ(dev.GetPinRetryByte(kUserPinId, retry), CKR_OK);
  EXPECT_EQ(retry, 0xAA);
  ASSERT_EQ(dev.GetPinInfo(&info), CKR_OK);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(dev.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()), CKR_OK);
}

TEST_P(TokenOnCard, FilesInChunksOfTheExchangeMode) {
  Card card("personalised", GetParam());
  CHidTokenDevice& dev = *card.device;
  ASSERT_EQ(dev.SelectByName(kStoreName.data(), kStoreName.size()), CKR_OK);
  uint32_t size = 0;
  // 0xA001 reports 474 bytes; an id the card lacks is CKR_DEVICE_ERROR.
  ASSERT_EQ(dev.SelectFile(0xA001, &size), CKR_OK);
  EXPECT_EQ(size, 474u);
  EXPECT_EQ(dev.SelectFile(0x4242, &size), CKR_DEVICE_ERROR);
  ASSERT_EQ(dev.SelectFileById(0xA002), CKR_OK);
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const int before = card.Count(0x80, 0xD6);
  ASSERT_EQ(dev.UpdateBinary(100, data.data(), data.size()), CKR_OK);
  // 5000 bytes at offset 100 need ceil(5000 / 232) = 22 UPDATE commands in feature-report mode and
  // ceil(5000 / 2045) = 3 otherwise.
  EXPECT_EQ(card.Count(0x80, 0xD6) - before, GetParam() ? 22 : 3);  // 232- or 2045-byte chunks
  Bytes back(data.size());
  ASSERT_EQ(dev.ReadBinary(100, back.data(), back.size()), CKR_OK);
  EXPECT_EQ(back, data);
  // 0xFFF0 + 0x20 = 0x10010 runs past 0xFFFF, and the read is refused.
  EXPECT_EQ(dev.ReadBinary(0xFFF0, back.data(), 0x20), CKR_ARGUMENTS_BAD);
}

TEST_P(TokenOnCard, RsaKeysGeneratedWrittenImportedAndUsed) {
  Card card("personalised", GetParam());
  CHidTokenDevice& dev = *card.device;
  ASSERT_EQ(dev.SelectByName(kStoreName.data(), kStoreName.size()), CKR_OK);
  Bytes block = test::RsaTestBlock(128), sig(128);
  size_t sigLen = sig.size();
  EXPECT_EQ(dev.GenerateKeyPair(0, 1024, nullptr, nullptr), CKR_DEVICE_ERROR);  // not logged in
  ASSERT_EQ(dev.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()), CKR_OK);
  ASSERT_EQ(dev.GenerateKeyPair(0, 1024, nullptr, nullptr), CKR_OK);
  uint8_t e[8], n[256];
  size_t eLen = sizeof e, nLen = sizeof n;
  ASSERT_EQ(dev.ReadPublicKey(0, e, eLen, n, nLen), CKR_OK);
  // A 1024-bit key gives a 128-byte modulus; eLen and nLen are in-out.
  ASSERT_EQ(nLen, 128u);
  ASSERT_EQ(dev.RsaPrivateOperation(0, block.data(), block.size(), sig.data(), &sigLen), CKR_OK);
  // The signature is checked by running the public operation on it with the read-back key.
  EXPECT_EQ(PublicOperation(Bytes(n, n + nLen), Bytes(e, e + eLen), sig), block);
  // Key file 4 is rejected as an argument, and SignWithPadding is not supported on this card.
  EXPECT_EQ(dev.RsaPrivateOperation(4, block.data(), block.size(), sig.data(), &sigLen), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.SignWithPadding(0, block.data(), 20, sig.data(), &sigLen), CKR_FUNCTION_NOT_SUPPORTED);

  // A 2048-bit key written from outside: the private-key command spans four reports.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // BnBytes gives each component its own vector before the key is freed, so the spans below point
  // into those vectors.
  Bytes kn = BnBytes(key, OSSL_PKEY_PARAM_RSA_N), ke = BnBytes(key, OSSL_PKEY_PARAM_RSA_E),
        p = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
        dp = BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
        qi = BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  EVP_PKEY_free(key);
  RsaPrivateKeyComponents c;
  c.modulus = {kn.data(), kn.size()};
  c.publicExponent = {ke.data(), ke.size()};
  c.prime1 = {p.data(), p.size()};
  c.prime2 = {q.data(), q.size()};
  c.exponent1 = {dp.data(), dp.size()};
  c.exponent2 = {dq.data(), dq.size()};
  c.coefficient = {qi.data(), qi.size()};
  // All seven components go in as spans into the local vectors, which stay alive for the call.
  ASSERT_EQ(dev.WriteRsaKey(1, 2048, c, true), CKR_OK);
  Bytes big = test::RsaTestBlock(256), bigSig(256);
  size_t bigLen = bigSig.size();
  ASSERT_EQ(dev.RsaPrivateOperation(1, big.data(), big.size(), bigSig.data(), &bigLen), CKR_OK);
  EXPECT_EQ(PublicOperation(kn, ke, bigSig), big);
  bigLen = 10;
  // With 10 bytes of room the call fails and writes back the 256 needed.
  EXPECT_EQ(dev.RsaPrivateOperation(1, big.data(), big.size(), bigSig.data(), &bigLen), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(bigLen, 256u);

  // The public part alone, into another key file.
  ASSERT_EQ(dev.ImportRsaPublicKey(2, kn.data(), kn.size(), ke.data(), ke.size()), CKR_OK);
  eLen = sizeof e;
  nLen = sizeof n;
  ASSERT_EQ(dev.ReadPublicKey(2, e, eLen, n, nLen), CKR_OK);
  EXPECT_EQ(Bytes(n, n + nLen), kn);
  // A 40-byte modulus is outside the sizes accepted for import.
  EXPECT_EQ(dev.ImportRsaPublicKey(2, kn.data(), 40, ke.data(), ke.size()), CKR_KEY_SIZE_RANGE);

  // Nothing lives in the last key file of the table.
  EXPECT_EQ(dev.ProbeKeySlots(), 0);
}

TEST_P(TokenOnCard, TokenCiphersAndHostChaining) {
  Card card("personalised", GetParam());
  CHidTokenDevice& dev = *card.device;
  ASSERT_EQ(dev.SelectByName(kStoreName.data(), kStoreName.size()), CKR_OK);
  ASSERT_EQ(dev.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()), CKR_OK);
  Bytes plain(64);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3 + 1);
  Bytes iv(16);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0xF0 - i);
  for (size_t keyLen : {16u, 32u}) {
    SCOPED_TRACE(keyLen);
    Bytes key(keyLen);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
    const bool wide = keyLen == 32;
    // Host chaining over the token ECB and the token's own CBC give the cipher library's CBC.
    Bytes host = plain, token(plain.size());
    // Host chaining runs in place, with host.data() as both input and output; the 16 or 32 variant
    // follows the key length.
    ASSERT_EQ(wide ? dev.CipherCbcEncrypt32(0, key.data(), keyLen, iv.data(), host.data(), host.data(), host.size())
                   : dev.CipherCbcEncrypt16(0, key.data(), keyLen, iv.data(), host.data(), host.data(), host.size()),
              CKR_OK);
    ASSERT_EQ(
        wide ? dev.CipherWithIv32(0, key.data(), keyLen, iv.data(), plain.data(), token.data(), plain.size(), true)
             : dev.CipherWithIv16(0, key.data(), keyLen, iv.data(), plain.data(), token.data(), plain.size(), true),
        CKR_OK);
    const Bytes expected = AesCbc(key, iv, plain);
    EXPECT_EQ(host, expected);
    EXPECT_EQ(token, expected);
    ASSERT_EQ(wide ? dev.CipherCbcDecrypt32(0, key.data(), keyLen, iv.data(), host.data(), host.data(), host.size())
                   : dev.CipherCbcDecrypt16(0, key.data(), keyLen, iv.data(), host.data(), host.data(), host.size()),
              CKR_OK);
    EXPECT_EQ(host, plain);
    Bytes ecb(16);
    ASSERT_EQ(wide ? dev.CipherEcb32(0, key.data(), keyLen, plain.data(), ecb.data(), 16, true)
                   : dev.CipherEcb16(0, key.data(), keyLen, plain.data(), ecb.data(), 16, true),
              CKR_OK);
    // One block of ECB equals CBC with a zero IV over that block, so AesCbc serves as the ECB
    // reference.
    EXPECT_EQ(ecb, AesCbc(key, Bytes(16, 0), Bytes(plain.begin(), plain.begin() + 16)));
  }
  // A stored key: key 0A of the application, used by its key id.
  Bytes stored(16, 0x5A);
  ASSERT_EQ(dev.WriteSecretKey(0x0A, stored.data(), stored.size()), CKR_OK);
  EXPECT_EQ(dev.WriteSecretKey(0x0A, stored.data(), 15), CKR_KEY_SIZE_RANGE);
  Bytes in(16 + 16, 0);
  std::copy(plain.begin(), plain.begin() + 16, in.begin() + 16);
  Bytes out(16);
  // The 32-byte input is sixteen zero bytes, then the first plaintext block. The 16-byte result
  // must equal one AES block of that plaintext under the stored key, and CKM_DES_ECB is refused
  // for it.
  ASSERT_EQ(dev.SymmetricCipher(0x0A, 0x80000024, in.data(), out.data(), in.size(), true), CKR_OK);
  EXPECT_EQ(out, AesCbc(stored, Bytes(16, 0), Bytes(plain.begin(), plain.begin() + 16)));
  EXPECT_EQ(dev.SymmetricCipher(0x0A, CKM_DES_ECB, in.data(), out.data(), in.size(), true), CKR_MECHANISM_INVALID);
}

TEST_P(TokenOnCard, EraseLeavesABlankTokenThatIsNotErasedAgain) {
  Card card("personalised", GetParam());
  CHidTokenDevice& dev = *card.device;
  // Erasing with the SO PIN sends exactly one command counted as class 84, instruction EE, and
  // removes the store.
  ASSERT_EQ(dev.EraseToken(kSoPin.data(), kSoPin.size()), CKR_OK);
  EXPECT_EQ(card.Count(0x84, 0xEE), 1);
  EXPECT_EQ(dev.SelectByName(kStoreName.data(), kStoreName.size()), CKR_TOKEN_NOT_RECOGNIZED);
  ASSERT_EQ(dev.EraseToken(kSoPin.data(), kSoPin.size()), CKR_OK);
  EXPECT_EQ(card.Count(0x84, 0xEE), 1);  // nothing left to erase: no second ERASE

  // EraseCard(true) after rewriting the format code leaves it as FF FF FF FF; SelectAndErase still
  // succeeds on the erased card.
  ASSERT_EQ(dev.WriteFormatCode(device::kDefaultFormatCode), CKR_OK);
  ASSERT_EQ(dev.EraseCard(true), CKR_OK);
  uint8_t code[4];
  ASSERT_EQ(dev.ReadFormatCode(code), CKR_OK);
  EXPECT_EQ(Bytes(code, code + 4), Bytes(4, 0xFF));
  ASSERT_EQ(dev.SelectAndErase(), CKR_OK);
}

TEST_P(TokenOnCard, BlankTokenAnswersItsDeviceInformation) {
  // A blank card reports 4 in byte 2 where a personalised one reports 1, and EraseToken without a
  // PIN succeeds without sending an erase.
  Card card("blank", GetParam());
  CHidTokenDevice& dev = *card.device;
  uint8_t record[device::kDeviceInfoSize] = {1, 0};
  ASSERT_EQ(dev.GetDeviceInfo(record), CKR_OK);
  EXPECT_EQ(record[2], 4);
  ASSERT_EQ(dev.EraseToken(nullptr, 0), CKR_OK);
  EXPECT_EQ(card.Count(0x84, 0xEE), 0);
}

// Each test runs once per exchange mode, named after the report kind.
INSTANTIATE_TEST_SUITE_P(Modes, TokenOnCard, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FeatureReports" : "OutputInputReports"; });
