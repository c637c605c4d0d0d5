#pragma once
// The RSA private and public key objects.
#include "pkcs11/rsa_key_base.h"

namespace r7k {

class CRsaPrivateKeyObject : public CRsaKeyBase {
 public:
  explicit CRsaPrivateKeyObject(uint32_t slotId);

  CK_RV InitDefaultAttributes() override;
  // CKM_RSA_PKCS or CKM_RSA_X_509 (CKR_MECHANISM_INVALID otherwise, CKR_ARGUMENTS_BAD for none);
  // CKR_SLOT_ID_INVALID for an unknown slot. A token key needs the device (CKR_DEVICE_REMOVED)
  // and its modulus; a session key loads its eight numbers (CKR_GENERAL_ERROR for a missing one).
  // A modulus above 2048 bits is CKR_KEY_SIZE_RANGE.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  // Writes the key into a key file of the token (a free one, or the one of the token key with the
  // same modulus), then empties its private numbers.
  CK_RV WriteToToken() override;
  // Overwrites the key file of the destroyed key, so that the key is gone from the token too. The
  // object is gone whatever the token answers.
  CK_RV OnTokenDestroyed() override;
  CK_RV WipeKeyFile();

  // The private-key operations produce the modulus length k (output rule of CheckOutput).
  // PKCS#1 type-1 signature of at most k - 11 bytes (CKR_DATA_LEN_RANGE for more); the host pads.
  CK_RV SignPkcs1(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen);
  // The raw operation on at most k bytes, right-aligned in a zeroed block (CKR_DATA_LEN_RANGE).
  CK_RV PrivateRaw(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen);
  // The raw operation on cipher text of at most k bytes (CKR_ENCRYPTED_DATA_LEN_RANGE); removing
  // the padding is the caller's work.
  CK_RV Decrypt(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen);

 private:
  CK_RV PrivateBlock(const uint8_t* block, size_t k, uint8_t* out, size_t* outLen);
};

class CRsaPublicKeyObject : public CRsaKeyBase {
 public:
  explicit CRsaPublicKeyObject(uint32_t slotId);

  CK_RV InitDefaultAttributes() override;
  // CKM_RSA_PKCS or CKM_RSA_X_509 (CKR_MECHANISM_INVALID otherwise, CKR_ARGUMENTS_BAD for none);
  // the modulus and public exponent are required (CKR_GENERAL_ERROR), a modulus above 2048 bits
  // is CKR_KEY_SIZE_RANGE.
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  // Puts the public key into a key file of the token.
  CK_RV WriteToToken() override;

  // The raw public operation on at most k bytes, right-aligned (CKR_DATA_LEN_RANGE for more,
  // CKR_FUNCTION_FAILED when the block is not below the modulus).
  CK_RV EncryptRaw(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen);
  // Compares the public operation on the signature with the data, leading zero bytes of both
  // skipped: CKR_OK, CKR_DATA_LEN_RANGE when the lengths differ, CKR_SIGNATURE_INVALID when the
  // bytes do; CKR_SIGNATURE_LEN_RANGE for a signature longer than k.
  CK_RV VerifyRaw(const uint8_t* data, size_t dataLength, const uint8_t* signature, size_t signatureLength);
  // The block inside the signature: all k bytes, or with `stripZeros` without its leading zero
  // bytes. CKR_SIGNATURE_INVALID when the operation fails; the output rule of CheckOutput.
  CK_RV VerifyRecover(const uint8_t* signature, size_t signatureLength, uint8_t* out, size_t* outLen, bool stripZeros);
  // A PKCS#1 type-1 signature of the data: CKR_OK or CKR_SIGNATURE_INVALID; CKR_GENERAL_ERROR for
  // data longer than k - 3.
  CK_RV VerifyPkcs1(const uint8_t* data, size_t dataLength, const uint8_t* signature, size_t signatureLength);

 private:
  // The public operation on the right-aligned signature into `block` (k bytes, at most 256).
  CK_RV Recover(const uint8_t* signature, size_t signatureLength, uint8_t* block);
};

}  // namespace r7k
