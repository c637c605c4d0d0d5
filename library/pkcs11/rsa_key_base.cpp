/*
 * Gives RSA key objects their shared behaviour: which attributes are stored, the modulus length,
 * the container name, loading a token key's public numbers from the device, and a software copy of
 * the key in OpenSSL. LoadSoftwareKey builds that copy on demand from the object's number
 * attributes and caches it with the change count it was built at; GenerateSoftware makes a fresh
 * one. SoftwarePublic and SoftwarePrivate run raw, unpadded RSA with it through contexts made on
 * first use. ClearSoftwareKey drops the key and both contexts together, and runs before each
 * rebuild and in the destructor.
 */
#include "pkcs11/rsa_key_base.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <memory>

#include "device/token_device.h"
#include "pkcs11/container_object.h"
#include "pkcs11/key_slot.h"
#include "pkcs11/object_source.h"

namespace r7k {

namespace {

struct BnFree {
  // BN_clear_free zeroes the number before freeing it, so private numbers held in a Bn do not
  // linger in freed memory.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const char* ParamName(RsaNumber which) {
  // Maps each number to the OpenSSL parameter name used both to build a key and to read its
  // numbers back.
  switch (which) {
    case RsaNumber::kModulus: return OSSL_PKEY_PARAM_RSA_N;
    case RsaNumber::kPublicExponent: return OSSL_PKEY_PARAM_RSA_E;
    case RsaNumber::kPrivateExponent: return OSSL_PKEY_PARAM_RSA_D;
    case RsaNumber::kPrime1: return OSSL_PKEY_PARAM_RSA_FACTOR1;
    case RsaNumber::kPrime2: return OSSL_PKEY_PARAM_RSA_FACTOR2;
    case RsaNumber::kExponent1: return OSSL_PKEY_PARAM_RSA_EXPONENT1;
    case RsaNumber::kExponent2: return OSSL_PKEY_PARAM_RSA_EXPONENT2;
    case RsaNumber::kCoefficient: return OSSL_PKEY_PARAM_RSA_COEFFICIENT1;
  }
  return "";
}

}  // namespace

// Follows the PKCS#11 size convention. Whenever outLen is given, the needed length is written
// back. A null buffer is a size query that succeeds. A shorter buffer fails: capacity 128 with
// needed 256 sets *outLen to 256 and returns CKR_BUFFER_TOO_SMALL.
CK_RV CheckOutput(uint8_t* out, size_t* outLen, size_t needed) {
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t capacity = *outLen;
  *outLen = needed;
  if (out == nullptr) return CKR_OK;
  return capacity < needed ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

CRsaKeyBase::CRsaKeyBase(uint32_t slotId) : CAsymKeyBase(slotId) {}

CRsaKeyBase::~CRsaKeyBase() { ClearSoftwareKey(); }

void CRsaKeyBase::ClearSoftwareKey() {
  EVP_PKEY_CTX_free(m_publicCtx);
  EVP_PKEY_CTX_free(m_privateCtx);
  EVP_PKEY_free(m_key);  // clears the private numbers
  m_publicCtx = m_privateCtx = nullptr;
  m_key = nullptr;
  m_keyIsPrivate = false;
}

bool CRsaKeyBase::IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const {
  // The range from CKA_MODULUS through CKA_COEFFICIENT, which includes CKA_MODULUS_BITS, is never
  // written to the record, nor are the trust flag, container name or reserved attribute.
  // Deserialize sets the modulus, exponent, trust flag and container name again on load.
  if (type >= CKA_MODULUS && type <= CKA_COEFFICIENT) return false;
  return Obj_base::IsStoredAttribute(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME &&
         type != CKA_VENDOR_RESERVED;
}

// Counts the bytes after leading zeros: a 257-byte modulus with one zero sign byte gives 256, and
// an absent or all-zero attribute gives 0.
size_t CRsaKeyBase::SignificantLength(const CAttribute* a) {
  if (a == nullptr) return 0;
  size_t skip = 0;
  while (skip < a->Length() && a->Value()[skip] == 0) ++skip;
  return a->Length() - skip;
}

size_t CRsaKeyBase::GetModulusLength() const { return SignificantLength(FindAttribute(CKA_MODULUS)); }

CK_RV CRsaKeyBase::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = GetModulusLength();
  return CKR_OK;
}

int CRsaKeyBase::GetKeyUsageCode() const { return KeyUsageCode(*this); }

CK_RV CRsaKeyBase::FillContainerName() {
  const CAttribute* name = FindAttribute(CKA_CONTAINER_NAME);
  // Only an existing name shorter than two bytes is filled; an absent attribute or a longer name
  // is left as it is and counts as success.
  if (name == nullptr || name->Length() >= 2) return CKR_OK;
  const CAttribute* modulus = ValueOf(CKA_MODULUS);
  if (modulus == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  const std::string text = ContainerNameOfModulus(modulus->Value(), modulus->Length());
  if (text.empty()) return CKR_TEMPLATE_INCOMPLETE;  // an all-zero modulus
  return SetInternal(CKA_CONTAINER_NAME, text.data(), text.size());
}

CK_RV CRsaKeyBase::Deserialize(bool isPublic, const uint8_t* record, size_t length) {
  if (CK_RV rv = Obj_base::Deserialize(isPublic, record, length); rv != CKR_OK) return rv;
  ClearSoftwareKey();
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  // A token key's numbers live on the device, so without slot and device the record cannot be
  // loaded.
  if (SlotAndDevice(slot, device, CKR_DEVICE_REMOVED) != CKR_OK) return CKR_DEVICE_REMOVED;
  const CAttribute* index = ValueOf(CKA_REAL_KEY_INDEX);
  if (index == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // Only the first byte of CKA_REAL_KEY_INDEX is used as the device key index.
  m_keyIndex = index->Value()[0];
  uint8_t n[kMaxRsaModulusBytes], e[kMaxRsaModulusBytes];
  size_t nLen = sizeof n, eLen = sizeof e;
  // The lengths go in as buffer capacities and come back as the lengths read.
  if (CK_RV rv = device->ReadPublicKey(m_keyIndex, e, eLen, n, nLen); rv != CKR_OK) return rv;
  if (nLen > sizeof n || eLen > sizeof e) return CKR_DEVICE_ERROR;
  if (CK_RV rv = SetInternal(CKA_MODULUS, n, nLen); rv != CKR_OK) return rv;
  // Only a public key gets its bit size and trust flag here; a 256-byte modulus gives
  // CKA_MODULUS_BITS 2048.
  if (GetClass() == CKO_PUBLIC_KEY) {
    if (CK_RV rv = SetInternalUlong(CKA_MODULUS_BITS, 8 * nLen); rv != CKR_OK) return rv;
    const uint8_t trusted = CK_TRUE;
    if (CK_RV rv = SetInternal(CKA_TRUSTED, &trusted, 1); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = SetInternal(CKA_PUBLIC_EXPONENT, e, eLen); rv != CKR_OK) return rv;
  IObjectSource* source = GetObjectSource(GetSlotId());
  // The name is found only if the container that lists this object's id is already in the slot's
  // map; otherwise the name is set empty.
  std::shared_ptr<CContainerObject> container = source != nullptr ? source->FindContainerHolding(GetId()) : nullptr;
  const CAttribute* name = container ? container->FindAttribute(CKA_CONTAINER_NAME) : nullptr;
  if (name != nullptr) return SetInternal(CKA_CONTAINER_NAME, name->Value(), name->Length());
  return SetInternal(CKA_CONTAINER_NAME, nullptr, 0);
}

CK_RV CRsaKeyBase::LoadSoftwareKey(bool withPrivate) {
  // The key made from the same values before serves again.
  if (m_key != nullptr && m_keyLoadedAt == ChangeCount() && (m_keyIsPrivate || !withPrivate)) return CKR_OK;
  ClearSoftwareKey();
  static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                             CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  static const RsaNumber kNumbers[] = {RsaNumber::kModulus,   RsaNumber::kPublicExponent, RsaNumber::kPrivateExponent,
                                       RsaNumber::kPrime1,    RsaNumber::kPrime2,         RsaNumber::kExponent1,
                                       RsaNumber::kExponent2, RsaNumber::kCoefficient};
  // The public key needs only the first two entries, modulus and exponent; the private key needs
  // all eight.
  const size_t count = withPrivate ? 8 : 2;
  // The modulus is measured without leading zeros, the same bound the device buffers and
  // GenerateSoftware use.
  if (GetModulusLength() > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  Bn numbers[8];
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = CKR_OK;
  for (size_t i = 0; i < count && rv == CKR_OK; ++i) {
    const CAttribute* a = ValueOf(kTypes[i]);
    // A missing or all-zero number stops the build with a general error.
    if (a == nullptr || SignificantLength(a) == 0) {
      rv = CKR_GENERAL_ERROR;
      break;
    }
    // The six private numbers go on OpenSSL's secure heap, the two public ones in ordinary memory.
    numbers[i].reset(i >= 2 ? BN_secure_new() : BN_new());
    // Attribute bytes are read as an unsigned big-endian number, with leading zeros allowed.
    if (!numbers[i] || BN_bin2bn(a->Value(), static_cast<int>(a->Length()), numbers[i].get()) == nullptr ||
        OSSL_PARAM_BLD_push_BN(bld, ParamName(kNumbers[i]), numbers[i].get()) != 1) {
      rv = CKR_HOST_MEMORY;
    }
  }
  // Parameters are taken from the builder only when every push succeeded; the builder is freed on
  // both paths.
  OSSL_PARAM* params = rv == CKR_OK ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  if (rv != CKR_OK) return rv;
  if (params == nullptr) return CKR_HOST_MEMORY;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_KEYPAIR takes all eight numbers given above; EVP_PKEY_PUBLIC_KEY takes only n and e.
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
    rv = CKR_FUNCTION_FAILED;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);  // the secure block of the private numbers is cleared
  if (rv != CKR_OK) return rv;
  m_key = key;
  m_keyIsPrivate = withPrivate;
  // Recording the change count lets the check at the top notice any later attribute change and
  // rebuild.
  m_keyLoadedAt = ChangeCount();
  return CKR_OK;
}

bool CRsaKeyBase::GenerateSoftware(uint32_t bits) {
  ClearSoftwareKey();
  // Sizes from 512 bits up to the largest modulus the buffers hold are accepted; any other size
  // fails after the old key is already cleared.
  if (bits < 512 || bits > 8 * kMaxRsaModulusBytes) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  // The public exponent is fixed at 65537, and the chained conditions stop at the first failing
  // step.
  const bool ok = ctx != nullptr && e != nullptr && BN_set_word(e, 0x10001) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return false;
  }
  m_key = key;
  // A generated key always holds the private numbers.
  m_keyIsPrivate = true;
  return true;
}

SecureBytes CRsaKeyBase::GetSoftwareNumber(RsaNumber which) const {
  SecureBytes out;
  BIGNUM* bn = nullptr;
  // An empty result means there is no key or the key lacks that number, such as a private number
  // asked of a public-only key.
  if (m_key == nullptr || EVP_PKEY_get_bn_param(m_key, ParamName(which), &bn) != 1) return out;
  out.resize(static_cast<size_t>(BN_num_bytes(bn)));
  // The number is written without leading zeros; a short write leaves the output empty.
  if (BN_bn2bin(bn, out.data()) != static_cast<int>(out.size())) out.clear();
  BN_clear_free(bn);
  return out;
}

CK_RV CRsaKeyBase::SoftwarePublic(const uint8_t* block, uint8_t* out) {
  if (m_key == nullptr) return CKR_KEY_HANDLE_INVALID;
  // k is the modulus size in bytes, and both the input block and the output must be exactly that
  // long.
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(m_key));
  // The context is made once and reused until ClearSoftwareKey frees it; a failed setup frees it
  // so the next call tries again.
  if (m_publicCtx == nullptr) {
    m_publicCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    if (m_publicCtx == nullptr) return CKR_HOST_MEMORY;
    // With no padding, the caller supplies a full block that is already padded and gets back the
    // bare modular exponentiation.
    if (EVP_PKEY_encrypt_init(m_publicCtx) != 1 || EVP_PKEY_CTX_set_rsa_padding(m_publicCtx, RSA_NO_PADDING) != 1) {
      EVP_PKEY_CTX_free(m_publicCtx);
      m_publicCtx = nullptr;
      return CKR_FUNCTION_FAILED;
    }
  }
  size_t written = k;
  // Any output length other than k counts as failure.
  if (EVP_PKEY_encrypt(m_publicCtx, out, &written, block, k) != 1 || written != k) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CRsaKeyBase::SoftwarePrivate(const uint8_t* block, uint8_t* out) {
  // A public-only software key cannot run the private operation.
  if (m_key == nullptr || !m_keyIsPrivate) return CKR_KEY_HANDLE_INVALID;
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(m_key));
  if (m_privateCtx == nullptr) {
    m_privateCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr);
    if (m_privateCtx == nullptr) return CKR_HOST_MEMORY;
    if (EVP_PKEY_decrypt_init(m_privateCtx) != 1 || EVP_PKEY_CTX_set_rsa_padding(m_privateCtx, RSA_NO_PADDING) != 1) {
      EVP_PKEY_CTX_free(m_privateCtx);
      m_privateCtx = nullptr;
      return CKR_FUNCTION_FAILED;
    }
  }
  size_t written = k;
  if (EVP_PKEY_decrypt(m_privateCtx, out, &written, block, k) != 1 || written != k) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

}  // namespace r7k
