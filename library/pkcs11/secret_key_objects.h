#pragma once
// The software symmetric keys besides the DES family: AES (OpenSSL), RC2 (OpenSSL's low-level
// calls), RC4 (mbedTLS), and the generic secret, which only carries a value.
#include <memory>

#include "pkcs11/evp_block_cipher.h"
#include "pkcs11/secret_key_base.h"
#include "runtime/rc2.h"

namespace r7k {

// The parameter of the RC2 CBC mechanisms as clients pass it (16 bytes on LP64).
struct Rc2CbcParams {
  CK_ULONG ulEffectiveBits;
  CK_BYTE iv[8];
};

class CAesObject : public CSecretKeyBase {
 public:
  explicit CAesObject(uint32_t slotId);

  // CKM_AES_ECB; CKM_AES_CBC and CKM_AES_CBC_PAD with a 16-byte IV (CKR_MECHANISM_INVALID for any
  // other mechanism or IV); CKR_ARGUMENTS_BAD for none; CKR_KEY_SIZE_RANGE for a value that is not
  // 16, 24 or 32 bytes.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(CK_ULONG* size) override;
  CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) { return m_cipher.Ecb(in, out, length, true); }
  CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) { return m_cipher.Ecb(in, out, length, false); }
  CK_RV EncryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) {
    return m_cipher.Cbc(iv, in, out, length, true);
  }
  CK_RV DecryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) {
    return m_cipher.Cbc(iv, in, out, length, false);
  }

 private:
  CEvpBlockCipher m_cipher;
};

class CRc2Object : public CSecretKeyBase {
 public:
  explicit CRc2Object(uint32_t slotId);

  // CKM_RC2_ECB with its effective bits (a CK_RC2_PARAMS); CKM_RC2_CBC and CKM_RC2_CBC_PAD with a
  // CK_RC2_CBC_PARAMS (CKR_MECHANISM_PARAM_INVALID for a missing or short parameter or effective
  // bits outside 1..1024); CKR_MECHANISM_INVALID for other mechanisms; CKR_KEY_SIZE_RANGE for a
  // value of more than 128 bytes.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(CK_ULONG* size) override;
  // Whole 8-byte blocks; CBC chains through `iv`, updated in place.
  CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) { return Ecb(in, out, length, true); }
  CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) { return Ecb(in, out, length, false); }
  CK_RV EncryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) {
    return Cbc(iv, in, out, length, true);
  }
  CK_RV DecryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) {
    return Cbc(iv, in, out, length, false);
  }

 private:
  CK_RV Ecb(const uint8_t* in, uint8_t* out, size_t length, bool encrypt);
  CK_RV Cbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

  Rc2Key m_key;
};

class CRc4Object : public CSecretKeyBase {
 public:
  explicit CRc4Object(uint32_t slotId);
  ~CRc4Object() override;

  // Any mechanism; CKR_ARGUMENTS_BAD for none; CKR_KEY_SIZE_RANGE for more than 256 bytes. The
  // stream starts afresh at every set-up.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(CK_ULONG* size) override;
  // The key stream over the bytes: encryption and decryption are the same operation.
  CK_RV Crypt(const uint8_t* in, uint8_t* out, size_t length);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

class CGeneralSecretObject : public CSecretKeyBase {
 public:
  explicit CGeneralSecretObject(uint32_t slotId);

  // As the base, but deriving and neither encrypting nor decrypting, with CKA_ALLOWED_MECHANISMS.
  CK_RV InitDefaultAttributes() override;
  // Only without a mechanism (CKR_ARGUMENTS_BAD when one is given); the value must be there.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  // A generic secret is no cipher key: CKR_GENERAL_ERROR.
  CK_RV GetBlockSize(CK_ULONG* size) override;
};

}  // namespace r7k
