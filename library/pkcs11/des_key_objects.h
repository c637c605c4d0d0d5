#pragma once
// Single DES (mbedTLS) and three-key triple DES (OpenSSL) keys.
#include <memory>

#include "pkcs11/evp_block_cipher.h"
#include "pkcs11/secret_key_base.h"

namespace r7k {

class CDesObject : public CDesFamilyBase {
 public:
  explicit CDesObject(uint32_t slotId);
  ~CDesObject() override;

  // Any mechanism (the block size checks it); CKR_ARGUMENTS_BAD for none, CKR_KEY_SIZE_RANGE for a
  // value shorter than 8 bytes (the first 8 are the key; parity bits are ignored).
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  // 8 for DES ECB, CBC and CBC_PAD; 1 for the OFB and CFB mechanisms; CKR_MECHANISM_INVALID else.
  CK_RV GetBlockSize(CK_ULONG* size) override;
  CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV EncryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) override;

 private:
  struct Schedules;
  CK_RV Ecb(const uint8_t* in, uint8_t* out, size_t length, bool encrypt);
  CK_RV Cbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

  std::unique_ptr<Schedules> m_schedules;
  CK_MECHANISM_TYPE m_mechanism = CK_UNAVAILABLE_INFORMATION;
};

class CDes3Object : public CDesFamilyBase {
 public:
  explicit CDes3Object(uint32_t slotId);

  // Any mechanism; CKR_ARGUMENTS_BAD for none, CKR_KEY_SIZE_RANGE for a value shorter than 24
  // bytes (the first 24 are the three keys).
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(CK_ULONG* size) override;
  CK_RV EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV EncryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) override;
  CK_RV DecryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) override;

 private:
  CEvpBlockCipher m_cipher;
};

}  // namespace r7k
