/*
 * Implements the AES, RC2, RC4 and generic-secret key objects. Each SetupKey checks the mechanism
 * and its parameter, reads CKA_VALUE and prepares the object's cipher state (m_cipher, m_key or
 * m_state), which the later block or stream calls use. The RC2 and RC4 calls answer
 * CKR_KEY_HANDLE_INVALID until a SetupKey has succeeded. GetBlockSize answers 16 for AES, 8 for
 * RC2 and 1 for RC4. A generic secret has no cipher and only checks that a value is present.
 */
#include "pkcs11/secret_key_objects.h"

#include <mbedtls/arc4.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <new>

namespace r7k {

namespace {
constexpr size_t kAesBlock = 16;
constexpr size_t kRc2Block = 8;
constexpr size_t kMaxRc2Key = 128;
constexpr size_t kMaxRc4Key = 256;
constexpr CK_ULONG kMaxEffectiveBits = 1024;

// The effective bits of an RC2 parameter that starts with them: a CK_ULONG, or the leading 32
// bits of a shorter one.
bool ReadEffectiveBits(const CK_MECHANISM& m, size_t minLength, CK_ULONG& bits) {
  if (m.pParameter == nullptr || m.ulParameterLen < minLength) return false;
  // A parameter as long as a CK_ULONG is read as one. A shorter one is read as 32 bits, which is
  // why callers require at least four bytes.
  if (m.ulParameterLen >= sizeof(CK_ULONG)) {
    std::memcpy(&bits, m.pParameter, sizeof bits);
  } else {
    uint32_t b32;
    std::memcpy(&b32, m.pParameter, sizeof b32);
    bits = b32;
  }
  // Zero, or anything above 1024 effective bits, is refused.
  return bits >= 1 && bits <= kMaxEffectiveBits;
}
}  // namespace

// ---- AES -------------------------------------------------------------------------------------

CAesObject::CAesObject(uint32_t slotId) : CSecretKeyBase(slotId, CKK_AES) {}

CK_RV CAesObject::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  switch (mechanism->mechanism) {
    // ECB needs no parameter, so nothing about it is checked.
    case CKM_AES_ECB: break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      if (!HasIv(*mechanism, kAesBlock)) return CKR_MECHANISM_INVALID;
      break;
    default: return CKR_MECHANISM_INVALID;
  }
  const CAttribute* value = nullptr;
  if (CK_RV rv = KeyValue(value); rv != CKR_OK) return rv;
  const char* ecb = nullptr;
  const char* cbc = nullptr;
  // The key length picks the cipher. For example, 24 bytes select AES-192-ECB and AES-192-CBC. Any
  // other length is CKR_KEY_SIZE_RANGE.
  switch (value->Length()) {
    case 16: ecb = "AES-128-ECB", cbc = "AES-128-CBC"; break;
    case 24: ecb = "AES-192-ECB", cbc = "AES-192-CBC"; break;
    case 32: ecb = "AES-256-ECB", cbc = "AES-256-CBC"; break;
    default: return CKR_KEY_SIZE_RANGE;
  }
  return m_cipher.SetKey(ecb, cbc, value->Value(), value->Length()) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CAesObject::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = kAesBlock;
  return CKR_OK;
}

// ---- RC2 -------------------------------------------------------------------------------------

CRc2Object::CRc2Object(uint32_t slotId) : CSecretKeyBase(slotId, CKK_RC2) { SetClassName(u"RC2 Object"); }

CK_RV CRc2Object::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG bits = 0;
  switch (mechanism->mechanism) {
    case CKM_RC2_ECB:
      if (!ReadEffectiveBits(*mechanism, sizeof(uint32_t), bits)) return CKR_MECHANISM_PARAM_INVALID;
      break;
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
      // CBC needs a parameter of exactly the size of Rc2CbcParams, which must start with its
      // effective bits.
      if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != sizeof(Rc2CbcParams) ||
          !ReadEffectiveBits(*mechanism, sizeof(Rc2CbcParams), bits)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      break;
    default: return CKR_MECHANISM_INVALID;
  }
  const CAttribute* value = nullptr;
  if (CK_RV rv = KeyValue(value); rv != CKR_OK) return rv;
  // RC2 keys are limited to 128 bytes. An empty key has already been refused by KeyValue.
  if (value->Length() > kMaxRc2Key) return CKR_KEY_SIZE_RANGE;
  if (!m_key.SetKey(value->Value(), value->Length(), static_cast<int>(bits))) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CRc2Object::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = kRc2Block;
  return CKR_OK;
}

CK_RV CRc2Object::Ecb(const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!m_key.IsSet()) return CKR_KEY_HANDLE_INVALID;
  // Only whole 8-byte blocks are accepted. For example, 20 bytes are refused with the data or
  // encrypted-data length error that matches the direction.
  if (length % kRc2Block != 0) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
  for (size_t at = 0; at < length; at += kRc2Block) m_key.EcbBlock(in + at, out + at, encrypt);
  return CKR_OK;
}

CK_RV CRc2Object::Cbc(uint8_t iv[8], const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!m_key.IsSet()) return CKR_KEY_HANDLE_INVALID;
  if (length % kRc2Block != 0) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  // The IV is needed even for empty input, while the data pointers may be null only when the
  // length is 0.
  if (iv == nullptr || (length != 0 && (in == nullptr || out == nullptr))) return CKR_ARGUMENTS_BAD;
  if (length != 0) m_key.Cbc(in, out, length, iv, encrypt);
  return CKR_OK;
}

// ---- RC4 -------------------------------------------------------------------------------------

struct CRc4Object::State {
  State() { mbedtls_arc4_init(&ctx); }
  ~State() { mbedtls_arc4_free(&ctx); }  // zeroises
  mbedtls_arc4_context ctx;
};

CRc4Object::CRc4Object(uint32_t slotId) : CSecretKeyBase(slotId, CKK_RC4) { SetClassName(u"RC4 Object"); }

CRc4Object::~CRc4Object() = default;

CK_RV CRc4Object::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CAttribute* value = nullptr;
  if (CK_RV rv = KeyValue(value); rv != CKR_OK) return rv;
  if (value->Length() > kMaxRc4Key) return CKR_KEY_SIZE_RANGE;
  // The new state is built before the old one is replaced, so an allocation failure leaves the
  // previous key in place. Each successful SetupKey starts the keystream from its beginning.
  std::unique_ptr<State> s(new (std::nothrow) State);
  if (!s) return CKR_HOST_MEMORY;
  mbedtls_arc4_setup(&s->ctx, value->Value(), static_cast<unsigned int>(value->Length()));
  m_state = std::move(s);
  return CKR_OK;
}

CK_RV CRc4Object::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = 1;
  return CKR_OK;
}

CK_RV CRc4Object::Crypt(const uint8_t* in, uint8_t* out, size_t length) {
  if (!m_state) return CKR_KEY_HANDLE_INVALID;
  // An empty call succeeds but only once a key is set, and it does not move the keystream.
  if (length == 0) return CKR_OK;
  if (in == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  // The context keeps its place in the keystream, so successive calls continue one stream.
  return mbedtls_arc4_crypt(&m_state->ctx, length, in, out) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- generic secret --------------------------------------------------------------------------

CGeneralSecretObject::CGeneralSecretObject(uint32_t slotId) : CSecretKeyBase(slotId, CKK_GENERIC_SECRET) {
  SetClassName(u"General Secret Object");
}

CK_RV CGeneralSecretObject::InitDefaultAttributes() {
  // A generic secret is there to derive keys from, not to encrypt.
  CKeyDefaults d(CKO_SECRET_KEY, CKK_GENERIC_SECRET);
  // The defaults make the key derive but neither encrypt nor decrypt.
  d.Bool(CKA_DERIVE, true).Bool(CKA_ENCRYPT, false).Bool(CKA_DECRYPT, false).Empty(CKA_ALLOWED_MECHANISMS);
  if (CK_RV rv = d.LoadInto(*this); rv != CKR_OK) return rv;
  return LoadExtensions();
}

CK_RV CGeneralSecretObject::SetupKey(const CK_MECHANISM* mechanism) {
  // Only a null mechanism is accepted. The call then succeeds exactly when CKA_VALUE has bytes.
  if (mechanism != nullptr) return CKR_ARGUMENTS_BAD;
  const CAttribute* value = nullptr;
  return KeyValue(value);
}

// A generic secret has no cipher, so it has no block size.
CK_RV CGeneralSecretObject::GetBlockSize(CK_ULONG*) { return CKR_GENERAL_ERROR; }

}  // namespace r7k
