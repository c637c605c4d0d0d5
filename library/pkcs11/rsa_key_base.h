#pragma once
// The common part of the RSA key objects. A token key keeps only its PKCS#11 attributes in its
// record; its numbers live in a key file of the token, addressed by CKA_REAL_KEY_INDEX, and its
// modulus and public exponent are read back from there when the key is loaded. Public-key
// operations and every operation of a session key run in software on an OpenSSL key made from
// the attributes; the host does all PKCS#1 padding.
#include <cstddef>
#include <cstdint>

#include "pkcs11/key_base.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace r7k {

// The largest modulus the library takes: 2048 bits.
inline constexpr size_t kMaxRsaModulusBytes = 256;

enum class RsaNumber {
  kModulus,
  kPublicExponent,
  kPrivateExponent,
  kPrime1,
  kPrime2,
  kExponent1,
  kExponent2,
  kCoefficient
};

class CRsaKeyBase : public CAsymKeyBase {
 public:
  explicit CRsaKeyBase(uint32_t slotId);
  ~CRsaKeyBase() override;

  // The record, then the modulus and public exponent from the key file (CKR_DEVICE_REMOVED
  // without a slot or device, CKR_TEMPLATE_INCOMPLETE without a key-file index), and the name of
  // the container that holds the key (empty when none does).
  CK_RV Deserialize(bool isPublic, const uint8_t* record, size_t length) override;
  // The numbers, CKA_TRUSTED and the container name are not written into the record.
  bool IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const override;
  // The modulus length.
  CK_RV GetBlockSize(CK_ULONG* size) override;

  // The byte length of the modulus (without leading zero bytes); 0 when there is none.
  size_t GetModulusLength() const;
  // The kind under which a container holds the key.
  int GetKeyUsageCode() const;
  // Gives an empty or one-byte CKA_CONTAINER_NAME the library's name made from the modulus;
  // CKR_TEMPLATE_INCOMPLETE without a modulus. A real name stays.
  CK_RV FillContainerName();
  // Replaces the software key by a new one of `bits` (512 to 2048) with public exponent 65537;
  // false, and no key, on failure.
  bool GenerateSoftware(uint32_t bits);
  // One number of the software key, big-endian without leading zeros; empty without a key.
  SecureBytes GetSoftwareNumber(RsaNumber which) const;
  bool HasSoftwareKey() const { return m_key != nullptr; }

 protected:
  // Makes the software key from the modulus and public exponent (withPrivate: and the six private
  // numbers). CKR_GENERAL_ERROR for a missing number, CKR_KEY_SIZE_RANGE for a modulus above 2048
  // bits, CKR_FUNCTION_FAILED when the library refuses the numbers.
  CK_RV LoadSoftwareKey(bool withPrivate);
  void ClearSoftwareKey();
  // The raw RSA operation of the software key on a block of exactly the modulus length.
  CK_RV SoftwarePublic(const uint8_t* block, uint8_t* out);
  CK_RV SoftwarePrivate(const uint8_t* block, uint8_t* out);
  // The length of a present, non-empty attribute value without its leading zero bytes.
  static size_t SignificantLength(const CAttribute* a);

  EVP_PKEY* m_key = nullptr;
  bool m_keyIsPrivate = false;
  uint64_t m_keyLoadedAt = 0;  // the object's change count when the key was made

 private:
  EVP_PKEY_CTX* m_publicCtx = nullptr;
  EVP_PKEY_CTX* m_privateCtx = nullptr;
};

// The output rule of the operations: a null output answers the length, a short one
// CKR_BUFFER_TOO_SMALL with the length; both leave the operation undone.
CK_RV CheckOutput(uint8_t* out, size_t* outLen, size_t needed);

}  // namespace r7k
