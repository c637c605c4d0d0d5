// The block cipher behind the AES and triple-DES keys, keyed again and again as operations start:
// after each SetKey the CBC output matches OpenSSL's for the ciphers and key just set, whether the
// key, the ciphers or neither changed, and a refused key leaves nothing set.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "key_test_util.h"
#include "pkcs11/evp_block_cipher.h"

using namespace r7k;
using test::Bytes;
using test::ToHex;

namespace {

// CBC over whole blocks, no padding, by OpenSSL directly.
Bytes EvpCbc(const char* name, const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size());
  int n = 0;
  const bool ok = cipher != nullptr && EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok ? out : Bytes{};
}

Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

}  // namespace

TEST(EvpBlockCipher, EachSetKeyEncryptsWithTheCiphersAndKeyJustSet) {
  const Bytes a16 = Filled(16, 1), b16 = Filled(16, 2), k24 = Filled(24, 3), k32 = Filled(32, 4);
  struct Case {
    const char* what;
    const char* ecb;
    const char* cbc;
    Bytes key;
    bool accepted;
  };
  const Case cases[] = {
      {"first AES-128 key", "AES-128-ECB", "AES-128-CBC", a16, true},
      {"the same key again", "AES-128-ECB", "AES-128-CBC", a16, true},
      {"another key of the same ciphers", "AES-128-ECB", "AES-128-CBC", b16, true},
      {"AES-192", "AES-192-ECB", "AES-192-CBC", k24, true},
      {"the same 24 bytes for triple DES", "DES-EDE3-ECB", "DES-EDE3-CBC", k24, true},
      {"a key of the wrong length", "AES-128-ECB", "AES-128-CBC", k32, false},
      {"AES-128 again after the refusal", "AES-128-ECB", "AES-128-CBC", b16, true},
      {"an unknown cipher", "AES-128-XTS", "AES-128-CBC", a16, false},
      {"AES-256", "AES-256-ECB", "AES-256-CBC", k32, true},
  };
  CEvpBlockCipher cipher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cipher.SetKey(c.ecb, c.cbc, c.key.data(), c.key.size()), c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(cipher.IsSet());
      continue;
    }
    const size_t block = cipher.BlockSize();
    const Bytes iv = Filled(block, 9), plain = Filled(4 * block, 5);
    Bytes chain = iv, out(plain.size());
    ASSERT_EQ(cipher.Cbc(chain.data(), plain.data(), out.data(), plain.size(), true), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(EvpCbc(c.cbc, c.key, iv, plain)));
  }
}
