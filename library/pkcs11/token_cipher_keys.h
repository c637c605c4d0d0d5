#pragma once
// The keys of the token's own block ciphers (16-byte blocks): the host holds the key value and
// hands it with every block operation to the token, which does the cipher work.
#include "pkcs11/secret_key_base.h"

namespace r7k {

inline constexpr CK_KEY_TYPE CKK_TOKEN_CIPHER16 = 0x80000021UL;
inline constexpr CK_KEY_TYPE CKK_TOKEN_CIPHER32 = 0x80000028UL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER16_KEY_GEN = 0x80000021UL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER32_KEY_GEN = 0x80000029UL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER16_CBC = 0x80000023UL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER16_ECB = 0x80000024UL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER16_CBC_PAD = 0x80000025UL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER32_CBC = 0x8000002AUL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER32_ECB = 0x8000002BUL;
inline constexpr CK_MECHANISM_TYPE CKM_TOKEN_CIPHER32_CBC_PAD = 0x8000002CUL;

class CTokenCipherKeyBase : public CSecretKeyBase {
 public:
  // Set-up: CKR_ARGUMENTS_BAD without a mechanism, CKR_SLOT_ID_INVALID for an unknown slot,
  // CKR_TOKEN_NOT_PRESENT without a device, CKR_MECHANISM_INVALID when the token lacks the cipher
  // or for another mechanism or a CBC mechanism without a 16-byte IV, CKR_TEMPLATE_INCOMPLETE
  // without a value; then the key length rule of the class.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(CK_ULONG* size) override;

  // Whole 16-byte blocks (CKR_DATA_LEN_RANGE / CKR_ENCRYPTED_DATA_LEN_RANGE otherwise); CBC
  // chains through `iv`, updated in place. A device error is answered unchanged.
  virtual CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) = 0;
  virtual CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) = 0;
  virtual CK_RV EncryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) = 0;
  virtual CK_RV DecryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) = 0;

 protected:
  struct Mechanisms {
    CK_MECHANISM_TYPE ecb, cbc, cbcPad;
  };
  CTokenCipherKeyBase(uint32_t slotId, CK_KEY_TYPE keyType, Mechanisms mechanisms)
      : CSecretKeyBase(slotId, keyType), m_mechanisms(mechanisms) {}
  // Takes the key from the value (length checked by the class).
  virtual CK_RV TakeKey(const CAttribute& value) = 0;
  // The device, after the login rule when `needLogin` (CKR_USER_NOT_LOGGED_IN for a private key
  // while the user is not logged in).
  CK_RV Device(device::CTokenDevice*& device, bool needLogin) const;
  // The shared chaining: the device's CBC, then the IV moves on to the last cipher block.
  template <class Op>
  CK_RV ChainCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length, bool encrypt, Op op);

  SecureBytes m_key;

 private:
  Mechanisms m_mechanisms;
};

// The 16-byte cipher: the first 16 bytes of the value are the key (a shorter value is refused
// with CKR_KEY_SIZE_RANGE). Every operation keeps the login rule.
class CTokenCipher16Object : public CTokenCipherKeyBase {
 public:
  explicit CTokenCipher16Object(uint32_t slotId);
  CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV EncryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) override;

 protected:
  CK_RV TakeKey(const CAttribute& value) override;
};

// The 32-byte cipher: a 32-byte value is the key, a 16-byte one is followed by 16 zero bytes;
// any other length is CKR_MECHANISM_PARAM_INVALID. ECB keeps the login rule and encrypts only a
// non-zero whole number of blocks (CKR_ARGUMENTS_BAD); CBC runs without the login rule.
class CTokenCipher32Object : public CTokenCipherKeyBase {
 public:
  explicit CTokenCipher32Object(uint32_t slotId);
  CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV EncryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) override;

 protected:
  CK_RV TakeKey(const CAttribute& value) override;
};

}  // namespace r7k
