#pragma once
// The base of the symmetric key objects: their default template, their extension attributes and
// the rules on CKA_VALUE that every class shares.
#include <cstddef>
#include <cstdint>

#include "pkcs11/key_base.h"

namespace r7k {

class CSecretKeyBase : public CKeyBase {
 public:
  CSecretKeyBase(uint32_t slotId, CK_KEY_TYPE keyType) : CKeyBase(slotId), m_keyType(keyType) {}

  // CKA_CLASS CKO_SECRET_KEY, not a token object, private, encrypting and decrypting, extractable;
  // CKA_VALUE and CKA_VALUE_LEN empty.
  CK_RV InitDefaultAttributes() override;
  CK_KEY_TYPE GetKeyType() const { return m_keyType; }

 protected:
  // CKA_VALUE with its bytes: CKR_TEMPLATE_INCOMPLETE when it is missing or empty.
  CK_RV KeyValue(const CAttribute*& value) const;
  CK_RV LoadExtensions();

 private:
  CK_KEY_TYPE m_keyType;
};

// The DES family (single and triple DES): the four block operations the session calls. Lengths
// are whole numbers of 8-byte blocks (the session pads); CBC chains through `iv`, updated in place.
class CDesFamilyBase : public CSecretKeyBase {
 public:
  using CSecretKeyBase::CSecretKeyBase;
  virtual CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) = 0;
  virtual CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) = 0;
  virtual CK_RV EncryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) = 0;
  virtual CK_RV DecryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) = 0;
};

// The mechanism's IV: true when the parameter is exactly `length` bytes.
bool HasIv(const CK_MECHANISM& mechanism, size_t length);

}  // namespace r7k
