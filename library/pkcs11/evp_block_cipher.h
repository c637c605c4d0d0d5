#pragma once
// A block cipher of OpenSSL's default provider (AES, three-key triple DES) over whole blocks, in
// ECB and CBC, without padding (the session pads). One context per mode and direction, keyed on
// first use from the key held here and kept while the key stays: an operation that starts again
// with the same key reuses the key schedule, and a CBC call from another chaining value than the
// one the context holds folds the difference into its first block instead of setting the IV again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkcs11/attribute.h"
#include "runtime/pkcs11_types.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace r7k {

class CEvpBlockCipher {
 public:
  CEvpBlockCipher() = default;
  ~CEvpBlockCipher();
  CEvpBlockCipher(const CEvpBlockCipher&) = delete;
  CEvpBlockCipher& operator=(const CEvpBlockCipher&) = delete;

  // Takes the key for the ciphers of these names (e.g. "AES-128-ECB", "AES-128-CBC"; each fetched
  // once per process); the contexts of an earlier, different key are keyed again at their next
  // use. False (and no key held) when the library has no such cipher or refuses the key length.
  bool SetKey(const char* ecbName, const char* cbcName, const uint8_t* key, size_t length);
  bool IsSet() const { return m_ecb != nullptr; }
  size_t BlockSize() const { return m_block; }

  // `length` must be a whole number of blocks (CKR_DATA_LEN_RANGE when encrypting,
  // CKR_ENCRYPTED_DATA_LEN_RANGE when decrypting); `in` and `out` may be the same buffer.
  CK_RV Ecb(const uint8_t* in, uint8_t* out, size_t length, bool encrypt);
  // CBC with `iv` (BlockSize() bytes), updated in place to chain the next call.
  CK_RV Cbc(uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

 private:
  // One context: keyed with the current key or not, and for CBC the chaining value it holds.
  struct Context {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool keyed = false;
    bool chainKnown = false;
    uint8_t chain[32] = {};
  };

  void Reset();
  CK_RV Run(int mode, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool encrypt);
  // The context over whole blocks; false (and the context to be keyed again) on failure.
  static bool Update(Context& c, const uint8_t* in, uint8_t* out, size_t length);

  const EVP_CIPHER* m_ecb = nullptr;
  const EVP_CIPHER* m_cbc = nullptr;
  std::string m_ecbName, m_cbcName;  // as the key's owner named them
  size_t m_block = 0;
  SecureBytes m_key;
  Context m_ctx[2][2];  // [cbc][encrypt]
};

}  // namespace r7k
