/*
 * Gives PKCS#11 EC private-key and public-key objects on P-256 their default templates, curve
 * check, token storage, and signing or verification. CEcKeyBase holds what both share: the
 * CKA_EC_PARAMS check against kP256Oid, and WriteToToken. WriteToToken validates through the
 * subclass's SetupKey, finds or allocates a key-file index by CKA_ID, and passes the subclass's
 * material attribute to its WriteMaterial. The private key signs on the device at the index read
 * from CKA_REAL_KEY_INDEX. The public key builds an OpenSSL key from CKA_EC_POINT and verifies in
 * software. Both Sign and Verify run SetupKey again before acting.
 */
#include "pkcs11/ec_key_objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "device/token_device.h"
#include "pkcs11/key_slot.h"

namespace r7k {

namespace {
constexpr size_t kPointRecordLength = 67;  // 04 41 04 X Y
constexpr size_t kHashLength = 20;
// The upper bound is two 32-byte values, r and s. Verify also takes any shorter even length and
// splits it in half.
constexpr size_t kMaxSignatureLength = 64;
}  // namespace

bool CEcKeyBase::IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const {
  // CKA_VALUE is kept out of the stored record even when the base would store it. Every other type
  // follows the base's answer.
  return Obj_base::IsStoredAttribute(type) && type != CKA_VALUE;
}

CK_RV CEcKeyBase::CheckParams() const {
  const CAttribute* params = FindAttribute(CKA_EC_PARAMS);
  // The attribute is compared with the whole of kP256Oid. A missing CKA_EC_PARAMS, or any other
  // encoding of the curve, fails.
  return params != nullptr && params->Equals(kP256Oid, sizeof kP256Oid) ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CEcKeyBase::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  if (CheckParams() != CKR_OK) return CKR_TEMPLATE_INCONSISTENT;
  *size = 32;
  return CKR_OK;
}

CK_RV CEcKeyBase::LoadEcTemplate(bool isPrivate) {
  // The token signs with an EC key and does nothing else with it.
  CKeyDefaults d(isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, CKK_EC);
  // kNoKeyIndex marks an object whose key has no token index yet.
  d.Empty(CKA_EC_PARAMS).Byte(CKA_REAL_KEY_INDEX, kNoKeyIndex);
  if (isPrivate) {
    d.Bool(CKA_DECRYPT, false).Bool(CKA_SIGN_RECOVER, false).Bool(CKA_UNWRAP, false).Empty(CKA_VALUE);
  } else {
    d.Bool(CKA_ENCRYPT, false).Bool(CKA_VERIFY_RECOVER, false).Bool(CKA_WRAP, false).Empty(CKA_EC_POINT);
  }
  return d.LoadInto(*this);
}

CK_RV CEcKeyBase::WriteToToken() {
  // SetupKey runs first, so a wrong curve stops the write before any index is reserved. For a
  // public key, a malformed point stops it too.
  if (CK_RV rv = SetupKey(nullptr); rv != CKR_OK) return rv;
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  if (CK_RV rv = SlotAndDevice(slot, device, CKR_TOKEN_NOT_PRESENT); rv != CKR_OK) return rv;
  const CAttribute* id = ValueOf(CKA_ID);
  if (id == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  uint8_t index = kNoKeyIndex;
  // An EC key already stored under this CKA_ID keeps its index. A new one is allocated in the EC
  // key file only when none is found.
  if (slot->FindEcKeyIndex(id->Value(), id->Length(), &index) != CKR_OK) {
    if (CK_RV rv = slot->AllocateKeyIndex(kKeyFileEc, &index); rv != CKR_OK) return rv;
  }
  SetKeyIndex(index, true);
  const CAttribute* value = ValueOf(MaterialType());
  if (value == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  return WriteMaterial(*device, index, *value);
}

// ---- private key -----------------------------------------------------------------------------

CEcPrivateKeyObject::CEcPrivateKeyObject(uint32_t slotId) : CEcKeyBase(slotId) {}

CK_RV CEcPrivateKeyObject::InitDefaultAttributes() { return LoadEcTemplate(true); }

CK_RV CEcPrivateKeyObject::SetupKey(const CK_MECHANISM*) {
  const CAttribute* index = ValueOf(CKA_REAL_KEY_INDEX);
  if (index == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  // Only the first byte of CKA_REAL_KEY_INDEX is used as the device index.
  m_keyIndex = index->Value()[0];
  return CheckParams();
}

CK_RV CEcPrivateKeyObject::Sign(const uint8_t* hash, size_t length, uint8_t* signature, size_t* signatureLength) {
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  if (SlotAndDevice(slot, device, CKR_DEVICE_REMOVED) != CKR_OK) {
    // If no slot was found, this answers CKR_SLOT_ID_INVALID. Any other failure of SlotAndDevice
    // answers CKR_DEVICE_REMOVED, whatever it returned.
    return slot == nullptr ? CKR_SLOT_ID_INVALID : CKR_DEVICE_REMOVED;
  }
  if (CK_RV rv = SetupKey(nullptr); rv != CKR_OK) return rv;
  return device->EcSign(m_keyIndex, hash, length, signature, signatureLength);
}

CK_RV CEcPrivateKeyObject::WriteMaterial(device::CTokenDevice& device, uint8_t index, const CAttribute& value) {
  return device.WriteEcPrivateKey(index, value.Value(), value.Length());
}

// ---- public key ------------------------------------------------------------------------------

CEcPublicKeyObject::CEcPublicKeyObject(uint32_t slotId) : CEcKeyBase(slotId) {}

CEcPublicKeyObject::~CEcPublicKeyObject() { EVP_PKEY_free(m_key); }

CK_RV CEcPublicKeyObject::InitDefaultAttributes() { return LoadEcTemplate(false); }

CK_RV CEcPublicKeyObject::SetupKey(const CK_MECHANISM*) {
  // Any key from an earlier call is freed first. A failure before the point is accepted therefore
  // leaves m_key null.
  EVP_PKEY_free(m_key);
  m_key = nullptr;
  const CAttribute* point = FindAttribute(CKA_EC_POINT);
  if (point == nullptr || point->Length() != kPointRecordLength || point->Value()[0] != 0x04 ||
      point->Value()[1] != 0x41 || point->Value()[2] != 0x04) {
    return CKR_GENERAL_ERROR;
  }
  if (CheckParams() != CKR_OK) return CKR_GENERAL_ERROR;
  char group[] = "prime256v1";
  // The group name is given with length 0, which OpenSSL takes as the string's own length. The
  // public key skips the two DER header bytes and passes the 65-byte point 04 X Y.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point->Value() + 2), kPointRecordLength - 2),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return CKR_HOST_MEMORY;
  EVP_PKEY* key = nullptr;
  const bool made = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) return kRvEcPointRefused;
  // The point must lie on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  const bool onCurve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!onCurve) {
    EVP_PKEY_free(key);
    return kRvEcPointRefused;
  }
  // The key is kept from here on, even if the index lookup below fails.
  m_key = key;
  const CAttribute* index = ValueOf(CKA_REAL_KEY_INDEX);
  if (index == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  m_keyIndex = index->Value()[0];
  return CKR_OK;
}

CK_RV CEcPublicKeyObject::Verify(const uint8_t* hash, size_t hashLength, const uint8_t* signature,
                                 size_t signatureLength) {
  if (hash == nullptr || signature == nullptr || hashLength != kHashLength || signatureLength == 0 ||
      signatureLength % 2 != 0 || signatureLength > kMaxSignatureLength) {
    return CKR_ARGUMENTS_BAD;
  }
  if (CK_RV rv = SetupKey(nullptr); rv != CKR_OK) return rv;
  if (m_key == nullptr) return CKR_GENERAL_ERROR;
  // For example, 64 bytes give r from bytes 0–31 and s from bytes 32–63, while 48 bytes give two
  // 24-byte halves.
  const int half = static_cast<int>(signatureLength / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature, half, nullptr);
  BIGNUM* s = BN_bin2bn(signature + half, half, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure, all three are
  // freed separately.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return CKR_GENERAL_ERROR;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLength <= 0) return CKR_GENERAL_ERROR;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
  int result = -1;
  if (ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1) {
    // The 20 bytes go in as an already-computed digest, checked against the DER form of the
    // signature.
    result = EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), hash, hashLength);
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  if (result == 1) return CKR_OK;
  // A result of 1 means a valid signature and 0 a wrong one. Anything else, including a context
  // that could not be made, is an error.
  return result == 0 ? CKR_SIGNATURE_INVALID : CKR_GENERAL_ERROR;
}

CK_RV CEcPublicKeyObject::WriteMaterial(device::CTokenDevice& device, uint8_t index, const CAttribute& value) {
  return device.WriteEcPublicKey(index, value.Value(), value.Length());
}

}  // namespace r7k
