/*
 * Implements single DES on mbedTLS key schedules and triple DES on CEvpBlockCipher, behind the
 * same ECB and CBC calls. SetupKey must run first. For DES it builds both schedules from CKA_VALUE
 * and records the mechanism, which GetBlockSize later reads; until then the DES ECB and CBC calls
 * return CKR_KEY_HANDLE_INVALID. Triple DES hands the first 24 value bytes to its cipher and
 * always reports an 8-byte block.
 */
#include "pkcs11/des_key_objects.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <new>

namespace r7k {

namespace {
constexpr size_t kDesBlock = 8;
}

// Holds separate encrypt and decrypt schedules, one per direction, which are freed with the
// object.
struct CDesObject::Schedules {
  Schedules() {
    mbedtls_des_init(&enc);
    mbedtls_des_init(&dec);
  }
  ~Schedules() {
    mbedtls_des_free(&enc);  // zeroises
    mbedtls_des_free(&dec);
  }
  mbedtls_des_context enc;
  mbedtls_des_context dec;
};

CDesObject::CDesObject(uint32_t slotId) : CDesFamilyBase(slotId, CKK_DES) { SetClassName(u"DES Object"); }

CDesObject::~CDesObject() = default;

CK_RV CDesObject::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CAttribute* value = nullptr;
  if (CK_RV rv = KeyValue(value); rv != CKR_OK) return rv;
  if (value->Length() < MBEDTLS_DES_KEY_SIZE) return CKR_KEY_SIZE_RANGE;
  // The new schedules are built on their own and replace m_schedules only once both keys are set,
  // so a failed setup leaves the previous key in use.
  std::unique_ptr<Schedules> s(new (std::nothrow) Schedules);
  if (!s) return CKR_HOST_MEMORY;
  if (mbedtls_des_setkey_enc(&s->enc, value->Value()) != 0 || mbedtls_des_setkey_dec(&s->dec, value->Value()) != 0) {
    return CKR_FUNCTION_FAILED;
  }
  m_schedules = std::move(s);
  // GetBlockSize switches on this value; before any successful setup it still holds
  // CK_UNAVAILABLE_INFORMATION, which gives CKR_MECHANISM_INVALID.
  m_mechanism = mechanism->mechanism;
  return CKR_OK;
}

CK_RV CDesObject::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  switch (m_mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD: *size = kDesBlock; return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8: *size = 1; return CKR_OK;
    default: return CKR_MECHANISM_INVALID;
  }
}

CK_RV CDesObject::Ecb(const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!m_schedules) return CKR_KEY_HANDLE_INVALID;
  // The length check comes before the pointer check, so a zero-length call with null buffers
  // succeeds. A 12-byte call fails with the length error for its direction.
  if (length % kDesBlock != 0) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
  mbedtls_des_context* ctx = encrypt ? &m_schedules->enc : &m_schedules->dec;
  for (size_t at = 0; at < length; at += kDesBlock) {
    // Each 8-byte block is transformed on its own, so 16 bytes take two calls, at offsets 0 and 8.
    if (mbedtls_des_crypt_ecb(ctx, in + at, out + at) != 0) return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CDesObject::Cbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!m_schedules) return CKR_KEY_HANDLE_INVALID;
  if (length % kDesBlock != 0) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (iv == nullptr || (length != 0 && (in == nullptr || out == nullptr))) return CKR_ARGUMENTS_BAD;
  // An empty call returns before mbedTLS runs and leaves the IV untouched.
  if (length == 0) return CKR_OK;
  // mbedTLS chains in place and updates the IV.
  const int rv = encrypt ? mbedtls_des_crypt_cbc(&m_schedules->enc, MBEDTLS_DES_ENCRYPT, length, iv, in, out)
                         : mbedtls_des_crypt_cbc(&m_schedules->dec, MBEDTLS_DES_DECRYPT, length, iv, in, out);
  return rv == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CDesObject::EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) { return Ecb(in, out, length, true); }
CK_RV CDesObject::DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) { return Ecb(in, out, length, false); }
CK_RV CDesObject::EncryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) {
  return Cbc(iv, in, out, length, true);
}
CK_RV CDesObject::DecryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) {
  return Cbc(iv, in, out, length, false);
}

CDes3Object::CDes3Object(uint32_t slotId) : CDesFamilyBase(slotId, CKK_DES3) { SetClassName(u"3DES Object"); }

CK_RV CDes3Object::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CAttribute* value = nullptr;
  if (CK_RV rv = KeyValue(value); rv != CKR_OK) return rv;
  if (value->Length() < 24) return CKR_KEY_SIZE_RANGE;
  // The first cipher name serves ECB and the second CBC; value bytes past 24 are ignored.
  return m_cipher.SetKey("DES-EDE3-ECB", "DES-EDE3-CBC", value->Value(), 24) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CDes3Object::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = kDesBlock;
  return CKR_OK;
}

CK_RV CDes3Object::EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) {
  return m_cipher.Ecb(in, out, length, true);
}
CK_RV CDes3Object::DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) {
  return m_cipher.Ecb(in, out, length, false);
}
CK_RV CDes3Object::EncryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) {
  return m_cipher.Cbc(iv, in, out, length, true);
}
CK_RV CDes3Object::DecryptCbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length) {
  return m_cipher.Cbc(iv, in, out, length, false);
}

}  // namespace r7k
