// The keys of the token's own ciphers on a virtual token: set-up against the device's mechanisms,
// the login rule, the 16-byte form of the 32-byte key, and the results checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "key_test_util.h"
#include "key_token_fixture.h"
#include "pkcs11/token_cipher_keys.h"

using namespace r7k;
using test::Bytes;

namespace {

// Builds the expected output with OpenSSL: a 16-byte key selects AES-128 and any other length
// AES-256, an empty iv selects ECB and any other iv CBC. Only the update step runs, so the input
// must be whole 16-byte blocks and the output has the input's length.
Bytes AesReference(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  const EVP_CIPHER* c = key.size() == 16 ? (iv.empty() ? EVP_aes_128_ecb() : EVP_aes_128_cbc())
                                         : (iv.empty() ? EVP_aes_256_ecb() : EVP_aes_256_cbc());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last block for a final call that never comes,
  // and the output would end in untouched bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int len = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Makes a key object with constructor argument 1, sets its defaults, then sets CKA_VALUE and
// CKA_PRIVATE. EXPECT rather than ASSERT lets a failing step still return the key to the caller.
template <class Key>
std::unique_ptr<Key> MakeKey(const Bytes& value, bool isPrivate) {
  auto key = std::make_unique<Key>(1);
  EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
  CK_BBOOL priv = isPrivate ? CK_TRUE : CK_FALSE;
  // The value attribute points into the caller's bytes; a zero-length value is passed as length 0,
  // which the "no value" case expects SetupKey to answer with CKR_TEMPLATE_INCOMPLETE.
  CK_ATTRIBUTE t[] = {{CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}, {CKA_PRIVATE, &priv, 1}};
  EXPECT_EQ(key->SetAttributeValue(t, 2), CKR_OK);
  return key;
}

}  // namespace

TEST(TokenCipherKeys, SetupAgainstTheDevice) {
  test::VirtualToken token;
  uint8_t iv[16] = {}, iv8[8] = {};
  struct Case {
    const char* name;
    bool wide;
    size_t valueLength;
    CK_MECHANISM mech;
    CK_RV expected;
  };
  // The 16-byte cipher takes a 32-byte value by its first 16 bytes, while the 32-byte cipher takes
  // a 16-byte value but refuses 24. A CBC iv must be 16 bytes, and each object refuses the other
  // family's mechanisms and plain AES.
  const Case cases[] = {
      {"16 ecb", false, 16, {CKM_TOKEN_CIPHER16_ECB, nullptr, 0}, CKR_OK},
      {"16 takes the first 16 of 32", false, 32, {CKM_TOKEN_CIPHER16_CBC, iv, 16}, CKR_OK},
      {"16 cbc_pad", false, 16, {CKM_TOKEN_CIPHER16_CBC_PAD, iv, 16}, CKR_OK},
      {"16 short value", false, 15, {CKM_TOKEN_CIPHER16_ECB, nullptr, 0}, CKR_KEY_SIZE_RANGE},
      {"16 no value", false, 0, {CKM_TOKEN_CIPHER16_ECB, nullptr, 0}, CKR_TEMPLATE_INCOMPLETE},
      {"16 8-byte iv", false, 16, {CKM_TOKEN_CIPHER16_CBC, iv8, 8}, CKR_MECHANISM_INVALID},
      {"16 other mechanism", false, 16, {CKM_TOKEN_CIPHER32_ECB, nullptr, 0}, CKR_MECHANISM_INVALID},
      {"32 ecb", true, 32, {CKM_TOKEN_CIPHER32_ECB, nullptr, 0}, CKR_OK},
      {"32 from 16", true, 16, {CKM_TOKEN_CIPHER32_CBC, iv, 16}, CKR_OK},
      {"32 of 24", true, 24, {CKM_TOKEN_CIPHER32_ECB, nullptr, 0}, CKR_MECHANISM_PARAM_INVALID},
      {"32 no iv", true, 32, {CKM_TOKEN_CIPHER32_CBC_PAD, nullptr, 0}, CKR_MECHANISM_INVALID},
      {"32 aes mechanism", true, 32, {CKM_AES_ECB, nullptr, 0}, CKR_MECHANISM_INVALID},
  };
  // Every key here is private and filled with 0x42; after each case a null mechanism must still
  // give CKR_ARGUMENTS_BAD.
  for (const Case& c : cases) {
    const Bytes value(c.valueLength, 0x42);
    std::unique_ptr<CTokenCipherKeyBase> key;
    if (c.wide) {
      key = MakeKey<CTokenCipher32Object>(value, true);
    } else {
      key = MakeKey<CTokenCipher16Object>(value, true);
    }
    EXPECT_EQ(key->SetupKey(&c.mech), c.expected) << c.name;
    EXPECT_EQ(key->SetupKey(nullptr), CKR_ARGUMENTS_BAD) << c.name;
  }
  // An unknown slot, a slot without a device, a device without the cipher.
  const CK_MECHANISM ecb{CKM_TOKEN_CIPHER16_ECB, nullptr, 0};
  // Argument 2 instead of 1, with no value set, makes SetupKey report CKR_SLOT_ID_INVALID.
  auto other = std::make_unique<CTokenCipher16Object>(2);
  ASSERT_EQ(other->InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(other->SetupKey(&ecb), CKR_SLOT_ID_INVALID);
  auto key = MakeKey<CTokenCipher16Object>(Bytes(16, 1), true);
  token.slot.device = nullptr;
  EXPECT_EQ(key->SetupKey(&ecb), CKR_TOKEN_NOT_PRESENT);
  test::StandInKeySlot bare;
  bare.device = token.device.get();
  test::ScopedKeySlot routed(&bare);
  token.slot.device = token.device.get();
  EXPECT_EQ(key->SetupKey(&ecb), CKR_OK);
}

TEST(TokenCipherKeys, OperationsAndTheLoginRule) {
  test::VirtualToken token;
  Bytes plain(48);
  // Three blocks of plaintext; byte i is i*7+3 kept to 8 bits, so byte 40 is 283 - 256 = 27.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  const Bytes ivStart = Bytes(16, 0x5C);
  const Bytes key16 = test::FromHex("000102030405060708090a0b0c0d0e0f"), pad(16, 0);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "32" : "16");
    std::unique_ptr<CTokenCipherKeyBase> priv, pub;
    if (wide) {
      priv = MakeKey<CTokenCipher32Object>(key16, true);  // 16 bytes: the key is key16 + 16 zeros
      pub = MakeKey<CTokenCipher32Object>(key16, false);
    } else {
      priv = MakeKey<CTokenCipher16Object>(key16, true);
      pub = MakeKey<CTokenCipher16Object>(key16, false);
    }
    Bytes refKey = key16;
    // For the 32-byte cipher the reference key is key16 plus 16 zero bytes, which makes
    // AesReference pick AES-256.
    if (wide) refKey.insert(refKey.end(), pad.begin(), pad.end());
    const CK_MECHANISM cbc{wide ? CKM_TOKEN_CIPHER32_CBC : CKM_TOKEN_CIPHER16_CBC, const_cast<uint8_t*>(ivStart.data()),
                           16};
    ASSERT_EQ(priv->SetupKey(&cbc), CKR_OK);
    ASSERT_EQ(pub->SetupKey(&cbc), CKR_OK);
    Bytes out(plain.size()), iv = ivStart;

    // Nobody logged in: the private key refuses ECB always and CBC on the 16-byte cipher.
    token.slot.loggedIn = false;
    EXPECT_EQ(priv->EncryptEcb(plain.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(priv->DecryptEcb(plain.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
    const CK_RV cbcRule = wide ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(priv->EncryptCbc(iv.data(), plain.data(), out.data(), plain.size()), cbcRule);
    if (wide) {
      EXPECT_EQ(out, AesReference(refKey, ivStart, plain, true));
    }
    // CBC calls update the iv buffer in place, so it is reset before each independent run.
    iv = ivStart;
    EXPECT_EQ(priv->DecryptCbc(iv.data(), out.data(), out.data(), out.size()), cbcRule);
    // A public key works for everybody.
    iv = ivStart;
    ASSERT_EQ(pub->EncryptCbc(iv.data(), plain.data(), out.data(), plain.size()), CKR_OK);
    EXPECT_EQ(out, AesReference(refKey, ivStart, plain, true));
    // After 48 bytes the iv holds the last ciphertext block, bytes 32 to 47, which is what lets
    // the next call chain on.
    EXPECT_EQ(iv, Bytes(out.end() - 16, out.end()));
    Bytes back(out.size());
    iv = ivStart;
    // Decrypting 16 then 32 bytes with the carried iv must give the same plaintext as one 48-byte
    // call.
    ASSERT_EQ(pub->DecryptCbc(iv.data(), out.data(), back.data(), 16), CKR_OK);  // chained in two calls
    ASSERT_EQ(pub->DecryptCbc(iv.data(), out.data() + 16, back.data() + 16, 32), CKR_OK);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(pub->EncryptEcb(plain.data(), out.data(), 32), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32),
              AesReference(refKey, {}, Bytes(plain.begin(), plain.begin() + 32), true));
    ASSERT_EQ(pub->DecryptEcb(out.data(), back.data(), 32), CKR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 32), Bytes(plain.begin(), plain.begin() + 32));

    // Logged in, the private key runs; lengths must be whole blocks.
    ASSERT_TRUE(token.Login());
    ASSERT_EQ(priv->EncryptEcb(plain.data(), out.data(), 16), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
              AesReference(refKey, {}, Bytes(plain.begin(), plain.begin() + 16), true));
    // A 20-byte length is not a whole block: the 32-byte cipher answers CKR_ARGUMENTS_BAD, the
    // 16-byte one CKR_DATA_LEN_RANGE. Zero bytes is an error only for the 32-byte cipher.
    EXPECT_EQ(priv->EncryptEcb(plain.data(), out.data(), 20), wide ? CKR_ARGUMENTS_BAD : CKR_DATA_LEN_RANGE);
    EXPECT_EQ(priv->EncryptEcb(plain.data(), out.data(), 0), wide ? CKR_ARGUMENTS_BAD : CKR_OK);
    EXPECT_EQ(priv->DecryptEcb(plain.data(), out.data(), 17), CKR_ENCRYPTED_DATA_LEN_RANGE);
    iv = ivStart;
    EXPECT_EQ(priv->EncryptCbc(iv.data(), plain.data(), out.data(), 15), CKR_DATA_LEN_RANGE);
    // A refused CBC call must leave the iv as it was.
    EXPECT_EQ(iv, ivStart);
  }
}
