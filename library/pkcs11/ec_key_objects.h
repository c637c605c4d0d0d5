#pragma once
// Elliptic-curve keys on P-256. The token keeps no EC keys (its EC operations answer
// CKR_FUNCTION_NOT_SUPPORTED), so a private key can be described but not used; a public key
// verifies ECDSA signatures of SHA-1 hashes in software.
#include "pkcs11/key_base.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace r7k {

// The answer when OpenSSL refuses the public point.
inline constexpr CK_RV kRvEcPointRefused = 0x80100001UL;
// DER of the OID of P-256 (prime256v1).
inline constexpr uint8_t kP256Oid[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

class CEcKeyBase : public CAsymKeyBase {
 public:
  using CAsymKeyBase::CAsymKeyBase;

  // CKA_TOKEN, CKA_PRIVATE and CKA_VALUE are not written into the record.
  bool IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const override;
  // 32 for P-256; CKR_TEMPLATE_INCONSISTENT for other parameters.
  CK_RV GetBlockSize(CK_ULONG* size) override;
  // CKR_OK when CKA_EC_PARAMS names P-256, else CKR_GENERAL_ERROR.
  CK_RV CheckParams() const;
  // Slot 11: the key into an EC key file of the token (the token's EC writes answer).
  CK_RV WriteToToken() override;

 protected:
  // The value written by WriteToToken (CKA_VALUE or CKA_EC_POINT) and the device call.
  virtual CK_ATTRIBUTE_TYPE MaterialType() const = 0;
  virtual CK_RV WriteMaterial(device::CTokenDevice& device, uint8_t index, const CAttribute& value) = 0;
  // The common template of both classes, with the class's flags.
  CK_RV LoadEcTemplate(bool isPrivate);
};

class CEcPrivateKeyObject : public CEcKeyBase {
 public:
  explicit CEcPrivateKeyObject(uint32_t slotId);
  CK_RV InitDefaultAttributes() override;
  // Takes the key-file index from CKA_REAL_KEY_INDEX (CKR_TEMPLATE_INCONSISTENT without it), then
  // checks the curve. The mechanism is not looked at.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  // The token's signature of a hash (CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED; the device's answer).
  CK_RV Sign(const uint8_t* hash, size_t length, uint8_t* signature, size_t* signatureLength);

 protected:
  CK_ATTRIBUTE_TYPE MaterialType() const override { return CKA_VALUE; }
  CK_RV WriteMaterial(device::CTokenDevice& device, uint8_t index, const CAttribute& value) override;
};

class CEcPublicKeyObject : public CEcKeyBase {
 public:
  explicit CEcPublicKeyObject(uint32_t slotId);
  ~CEcPublicKeyObject() override;
  CK_RV InitDefaultAttributes() override;
  // Makes the OpenSSL key from CKA_EC_POINT, which must be the 67 bytes 04 41 04 X Y
  // (CKR_GENERAL_ERROR otherwise, or for parameters other than P-256; kRvEcPointRefused for a
  // point not on the curve), then takes the key-file index (CKR_TEMPLATE_INCONSISTENT without it).
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  // ECDSA verification of a 20-byte hash with a signature r || s (even length, at most 64
  // bytes; CKR_ARGUMENTS_BAD otherwise): CKR_OK, CKR_SIGNATURE_INVALID, or CKR_GENERAL_ERROR.
  CK_RV Verify(const uint8_t* hash, size_t hashLength, const uint8_t* signature, size_t signatureLength);

 protected:
  CK_ATTRIBUTE_TYPE MaterialType() const override { return CKA_EC_POINT; }
  CK_RV WriteMaterial(device::CTokenDevice& device, uint8_t index, const CAttribute& value) override;

 private:
  EVP_PKEY* m_key = nullptr;
};

}  // namespace r7k
