/*
 * Implements the RSA private and public key objects declared on CRsaKeyBase. For a private key,
 * SignPkcs1, PrivateRaw and Decrypt each build one block of exactly the modulus length k and hand
 * it to PrivateBlock. PrivateBlock sends a token key's block to the device and runs a session
 * key's block on the software key that SetupKey loaded. WriteToToken checks the numbers, may
 * recompute D, writes the key into a key file, imports the public part and then empties the
 * private attributes. Every public-key operation runs on the software key that SetupKey loads,
 * with Recover as the shared first step of verification.
 */
#include "pkcs11/rsa_key_objects.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/crypto.h>

#include <cstring>

#include "device/token_device.h"
#include "pkcs11/key_slot.h"
#include "runtime/pkcs1.h"
#include "runtime/random.h"

namespace r7k {

namespace {

// PKCS#1 type-1 padding takes at least 11 bytes (00 01, eight or more FF, 00), so a 256-byte
// modulus signs at most 245 bytes.
constexpr size_t kPkcs1Overhead = 11;

// Both mechanisms lead to the same raw operation here, because the caller adds or checks any
// padding.
CK_RV CheckRsaMechanism(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return mechanism->mechanism == CKM_RSA_PKCS || mechanism->mechanism == CKM_RSA_X_509 ? CKR_OK : CKR_MECHANISM_INVALID;
}

// The attribute's value without leading zero bytes.
KeyComponent Component(const CAttribute* a) {
  // The result points into the attribute's own storage and is valid only while that attribute is
  // unchanged. For example, a value of 00 00 C3 gives data at C3 with length 1.
  KeyComponent c;
  if (a == nullptr) return c;
  c.data = a->Value();
  c.length = a->Length();
  while (c.length > 0 && *c.data == 0) {
    ++c.data;
    --c.length;
  }
  return c;
}

// The numbers may be private, so they are cleared before being freed.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the big-endian bytes into a secure BIGNUM. A missing or empty attribute gives null, and
// callers treat null as a failure.
Bn ToBn(const CAttribute* a) {
  return Bn(a != nullptr && a->Length() != 0 ? BN_bin2bn(a->Value(), static_cast<int>(a->Length()), BN_secure_new())
                                             : nullptr);
}

// The key made of N, E, D and the CRT numbers passes the library's full check.
bool PassesCheck(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q, const BIGNUM* dp,
                 const BIGNUM* dq, const BIGNUM* qinv) {
  // Any failed step (building the parameters, importing the key pair or the check itself) answers
  // false.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return false;
  bool ok = OSSL_PARAM_BLD_push_BN(bld, "n", n) == 1 && OSSL_PARAM_BLD_push_BN(bld, "e", e) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, "d", d) == 1 && OSSL_PARAM_BLD_push_BN(bld, "rsa-factor1", p) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, "rsa-factor2", q) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, "rsa-exponent1", dp) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, "rsa-exponent2", dq) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, "rsa-coefficient1", qinv) == 1;
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  // The context is only created when the parameters were built, so each later step is skipped
  // after an earlier failure.
  EVP_PKEY_CTX* ctx = params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  ok =
      ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
  EVP_PKEY_CTX* check = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  ok = ok && check != nullptr && EVP_PKEY_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(key);  // the software key goes as soon as it is checked
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);  // the secure block of the private numbers is cleared
  return ok;
}

// The key-file index of an RSA key: the token key with this modulus, or a free key file.
CK_RV RsaKeyIndex(IKeySlot& slot, const KeyComponent& modulus, uint8_t& index) {
  // A key with the same modulus as an existing token key reuses that key file and overwrites it,
  // so no second key file is taken.
  if (slot.FindRsaKeyIndex(modulus.data, modulus.length, &index) == CKR_OK) return CKR_OK;
  return slot.AllocateKeyIndex(kKeyFileRsa, &index);
}

}  // namespace

// ---- private key -----------------------------------------------------------------------------

CRsaPrivateKeyObject::CRsaPrivateKeyObject(uint32_t slotId) : CRsaKeyBase(slotId) {
  SetClassName(u"RSA Private Key Object");
}

// The key-file index starts as kNoKeyIndex and only gets a real value in WriteToToken.
CK_RV CRsaPrivateKeyObject::InitDefaultAttributes() {
  CKeyDefaults d(CKO_PRIVATE_KEY, CKK_RSA);
  d.Empty(CKA_MODULUS)
      .Empty(CKA_PUBLIC_EXPONENT)
      .Empty(CKA_PRIVATE_EXPONENT)
      .Empty(CKA_PRIME_1)
      .Empty(CKA_PRIME_2)
      .Empty(CKA_EXPONENT_1)
      .Empty(CKA_EXPONENT_2)
      .Empty(CKA_COEFFICIENT)
      .Empty(CKA_CONTAINER_NAME)
      .Byte(CKA_REAL_KEY_INDEX, kNoKeyIndex);
  if (CK_RV rv = d.LoadInto(*this); rv != CKR_OK) return rv;
  // The module asks for no login per operation: a key says so unless its creator set it.
  CTemplate ext;
  ext.Bool(CKA_ALWAYS_AUTHENTICATE, false).Bool(CKA_WRAP_WITH_TRUSTED, false).Empty(CKA_UNWRAP_TEMPLATE);
  return LoadExtensionTemplate(ext);
}

CK_RV CRsaPrivateKeyObject::SetupKey(const CK_MECHANISM* mechanism) {
  if (CK_RV rv = CheckRsaMechanism(mechanism); rv != CKR_OK) return rv;
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  // The result is kept for later rather than returned here, because only a token key needs the
  // device. A session key works without one.
  const CK_RV found = SlotAndDevice(slot, device, CKR_DEVICE_REMOVED);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // The size limit applies on both paths, before the token is asked or the software key is built.
  if (GetModulusLength() > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  if (IsTokenObject()) {
    // The numbers are in the key file; the token does the private-key operation.
    if (found != CKR_OK) return found;
    // A token key with no modulus cannot say how long its blocks are.
    return GetModulusLength() != 0 ? CKR_OK : CKR_GENERAL_ERROR;
  }
  return LoadSoftwareKey(true);
}

CK_RV CRsaPrivateKeyObject::PrivateBlock(const uint8_t* block, size_t k, uint8_t* out, size_t* outLen) {
  if (!IsTokenObject()) {
    // A session key must have had its private numbers loaded by SetupKey. A key loaded with only
    // the public numbers is refused.
    if (m_key == nullptr || !m_keyIsPrivate) return CKR_KEY_HANDLE_INVALID;
    return SoftwarePrivate(block, out);
  }
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  if (SlotAndDevice(slot, device, CKR_DEVICE_REMOVED) != CKR_OK)
    return slot == nullptr ? CKR_SLOT_ID_INVALID : CKR_DEVICE_REMOVED;
  // On input, written tells the device how much room there is. A device that answers any length
  // other than k counts as a device error.
  size_t written = k;
  const CK_RV rv = device->RsaPrivateOperation(m_keyIndex, block, k, out, &written);
  if (rv != CKR_OK) return rv;
  if (written != k) return CKR_DEVICE_ERROR;
  *outLen = k;
  return CKR_OK;
}

CK_RV CRsaPrivateKeyObject::SignPkcs1(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen) {
  const size_t k = GetModulusLength();
  if (k == 0 || k > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  // The output is checked first, so a length query succeeds even when the data would be too long.
  if (CK_RV rv = CheckOutput(out, outLen, k); rv != CKR_OK || out == nullptr) return rv;
  // For example, k = 128 allows at most 117 bytes of data.
  if (length > k - kPkcs1Overhead) return CKR_DATA_LEN_RANGE;
  if (in == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  SecureBytes block(k);
  if (!Pkcs1PadType1(block.data(), k, in, length)) return CKR_DATA_LEN_RANGE;
  return PrivateBlock(block.data(), k, out, outLen);
}

CK_RV CRsaPrivateKeyObject::PrivateRaw(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen) {
  const size_t k = GetModulusLength();
  if (k == 0 || k > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  if (CK_RV rv = CheckOutput(out, outLen, k); rv != CKR_OK || out == nullptr) return rv;
  if (length > k) return CKR_DATA_LEN_RANGE;
  if (in == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  // The input is right-aligned. For example, with k = 128 and 20 bytes of input, the input fills
  // bytes 108 to 127 after 108 zero bytes.
  SecureBytes block(k, 0);
  if (length != 0) std::memcpy(block.data() + k - length, in, length);
  return PrivateBlock(block.data(), k, out, outLen);
}

CK_RV CRsaPrivateKeyObject::Decrypt(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen) {
  const size_t k = GetModulusLength();
  if (k != 0 && length > k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  // A ciphertext must be a number below the modulus; neither the token nor the software key is
  // asked about one that is not.
  if (k != 0 && length == k && in != nullptr) {
    const CAttribute* n = FindAttribute(CKA_MODULUS);
    // The offset skips the modulus attribute's own leading zero bytes, because k counts only its
    // significant bytes.
    if (std::memcmp(in, n->Value() + (n->Length() - k), k) >= 0) return CKR_ENCRYPTED_DATA_INVALID;
  }
  return PrivateRaw(in, length, out, outLen);
}

CK_RV CRsaPrivateKeyObject::WriteToToken() {
  const CAttribute* n = ValueOf(CKA_MODULUS);
  const CAttribute* e = ValueOf(CKA_PUBLIC_EXPONENT);
  // The public numbers must have values, and the six private attributes must exist, though they
  // may be empty.
  if (n == nullptr || e == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  const CK_ATTRIBUTE_TYPE privateTypes[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                            CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
  for (CK_ATTRIBUTE_TYPE type : privateTypes) {
    if (FindAttribute(type) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  }
  const size_t k = GetModulusLength();
  if (k > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  // A private exponent with more significant bytes than the modulus is refused.
  if (SignificantLength(FindAttribute(CKA_PRIVATE_EXPONENT)) > k) return CKR_TEMPLATE_INCONSISTENT;

  // A complete key that passes the check gets D = E^-1 mod (P-1)(Q-1); otherwise D goes as given.
  bool complete = true;
  // All six private numbers must be non-empty for the key to count as complete.
  for (CK_ATTRIBUTE_TYPE type : privateTypes) complete = complete && SignificantLength(FindAttribute(type)) != 0;
  if (complete) {
    Bn bn = ToBn(n), be = ToBn(e), bd = ToBn(FindAttribute(CKA_PRIVATE_EXPONENT)),
       bp = ToBn(FindAttribute(CKA_PRIME_1)), bq = ToBn(FindAttribute(CKA_PRIME_2)),
       bdp = ToBn(FindAttribute(CKA_EXPONENT_1)), bdq = ToBn(FindAttribute(CKA_EXPONENT_2)),
       bqi = ToBn(FindAttribute(CKA_COEFFICIENT));
    // A failed conversion is treated as lack of memory.
    if (!bn || !be || !bd || !bp || !bq || !bdp || !bdq || !bqi) return CKR_HOST_MEMORY;
    if (PassesCheck(bn.get(), be.get(), bd.get(), bp.get(), bq.get(), bdp.get(), bdq.get(), bqi.get())) {
      Bn p1(BN_secure_new()), q1(BN_secure_new()), phi(BN_secure_new()), d(BN_secure_new());
      BN_CTX* ctx = BN_CTX_secure_new();
      const bool ok = p1 && q1 && phi && d && ctx && BN_sub(p1.get(), bp.get(), BN_value_one()) == 1 &&
                      BN_sub(q1.get(), bq.get(), BN_value_one()) == 1 &&
                      BN_mul(phi.get(), p1.get(), q1.get(), ctx) == 1 &&
                      BN_mod_inverse(d.get(), be.get(), phi.get(), ctx) != nullptr;
      BN_CTX_free(ctx);
      // Any failed step, including an exponent with no inverse, answers CKR_HOST_MEMORY.
      if (!ok) return CKR_HOST_MEMORY;
      // The recomputed D must pass the same check as the given key, or the template is
      // inconsistent.
      if (!PassesCheck(bn.get(), be.get(), d.get(), bp.get(), bq.get(), bdp.get(), bdq.get(), bqi.get())) {
        return CKR_TEMPLATE_INCONSISTENT;
      }
      // BN_num_bytes counts no leading zero bytes, so the stored exponent is the minimal
      // big-endian form.
      SecureBytes value(static_cast<size_t>(BN_num_bytes(d.get())));
      BN_bn2bin(d.get(), value.data());
      if (CK_RV rv = SetInternal(CKA_PRIVATE_EXPONENT, value.data(), value.size()); rv != CKR_OK) return rv;
    }
  }

  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  // The device is only looked up here, after CKA_PRIVATE_EXPONENT may already have been replaced.
  if (CK_RV rv = SlotAndDevice(slot, device, CKR_DEVICE_REMOVED); rv != CKR_OK) return rv;
  RsaPrivateKeyComponents key;
  key.modulus = Component(n);
  key.publicExponent = Component(e);
  key.privateExponent = Component(FindAttribute(CKA_PRIVATE_EXPONENT));
  key.prime1 = Component(FindAttribute(CKA_PRIME_1));
  key.prime2 = Component(FindAttribute(CKA_PRIME_2));
  key.exponent1 = Component(FindAttribute(CKA_EXPONENT_1));
  key.exponent2 = Component(FindAttribute(CKA_EXPONENT_2));
  key.coefficient = Component(FindAttribute(CKA_COEFFICIENT));
  uint8_t index = kNoKeyIndex;
  if (CK_RV rv = RsaKeyIndex(*slot, key.modulus, index); rv != CKR_OK) return rv;
  // The index is recorded on the object before the write, so it stays set even if the write or the
  // import fails.
  SetKeyIndex(index, true);
  // The bit length is 8 * k. For example, a 256-byte modulus is written as 2048 bits.
  if (CK_RV rv = device->WriteRsaKey(index, static_cast<uint32_t>(8 * k), key, false); rv != CKR_OK) return rv;
  if (CK_RV rv = device->ImportRsaPublicKey(index, key.modulus.data, key.modulus.length, key.publicExponent.data,
                                            key.publicExponent.length);
      rv != CKR_OK) {
    return rv;
  }
  // The private numbers stay on the token only.
  for (CK_ATTRIBUTE_TYPE type : privateTypes) SetInternal(type, nullptr, 0);
  // Once the numbers are on the token, the software key goes too, so later private operations on
  // this token object go to the device.
  ClearSoftwareKey();
  return CKR_OK;
}

CK_RV CRsaPrivateKeyObject::OnTokenDestroyed() {
  WipeKeyFile();  // the object is gone in any case
  return CKR_OK;
}

CK_RV CRsaPrivateKeyObject::WipeKeyFile() {
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  // A missing token is reported before the key-file index is looked at.
  if (CK_RV rv = SlotAndDevice(slot, device, CKR_TOKEN_NOT_PRESENT); rv != CKR_OK) return rv;
  // A key that never got a key file has nothing to overwrite.
  if (m_keyIndex == kNoKeyIndex) return CKR_OK;
  const size_t k = GetModulusLength();
  if (k == 0 || k > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  // Random numbers of the sizes the key file holds take the place of the key.
  static const uint8_t kExponent[] = {0x00, 0x01, 0x00, 0x01};
  // The filler covers D at k bytes plus five CRT numbers at k/2 bytes each. For example, k = 256
  // needs 256 + 5 * 128 = 896 bytes.
  SecureBytes filler(k + 5 * (k / 2));
  if (RandomBytes(filler.data(), filler.size()) != filler.size()) return CKR_FUNCTION_FAILED;
  RsaPrivateKeyComponents key;
  key.publicExponent = {kExponent, sizeof kExponent};
  key.privateExponent = {filler.data(), k};
  KeyComponent* crt[] = {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient};
  for (size_t i = 0; i < 5; ++i) *crt[i] = {filler.data() + k + i * (k / 2), k / 2};
  // The random numbers go into the same key file, with the same bit length as the key they
  // replace.
  return device->WriteRsaKey(m_keyIndex, static_cast<uint32_t>(8 * k), key, false);
}

// ---- public key ------------------------------------------------------------------------------

CRsaPublicKeyObject::CRsaPublicKeyObject(uint32_t slotId) : CRsaKeyBase(slotId) {
  SetClassName(u"RSA Public Key Object");
}

CK_RV CRsaPublicKeyObject::InitDefaultAttributes() {
  CKeyDefaults d(CKO_PUBLIC_KEY, CKK_RSA);
  d.Empty(CKA_MODULUS)
      .Empty(CKA_MODULUS_BITS)
      .Empty(CKA_PUBLIC_EXPONENT)
      .Bool(CKA_TRUSTED, true)
      .Empty(CKA_CONTAINER_NAME)
      .Byte(CKA_REAL_KEY_INDEX, kNoKeyIndex);
  if (CK_RV rv = d.LoadInto(*this); rv != CKR_OK) return rv;
  CTemplate ext;
  ext.Empty(CKA_WRAP_TEMPLATE);
  return LoadExtensionTemplate(ext);
}

CK_RV CRsaPublicKeyObject::SetupKey(const CK_MECHANISM* mechanism) {
  if (CK_RV rv = CheckRsaMechanism(mechanism); rv != CKR_OK) return rv;
  // A public key always runs in software, whether or not it is a token object.
  return LoadSoftwareKey(false);
}

CK_RV CRsaPublicKeyObject::WriteToToken() {
  const CAttribute* n = ValueOf(CKA_MODULUS);
  if (n == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  const size_t k = GetModulusLength();
  if (k > kMaxRsaModulusBytes) return CKR_KEY_SIZE_RANGE;
  // CKA_MODULUS_BITS is set from the significant byte count. For example, 255 bytes give 2040
  // bits. It is set before the exponent is checked, so it changes even when the exponent check
  // then fails.
  if (CK_RV rv = SetInternalUlong(CKA_MODULUS_BITS, 8 * k); rv != CKR_OK) return rv;
  const CAttribute* e = ValueOf(CKA_PUBLIC_EXPONENT);
  if (e == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  IKeySlot* slot = nullptr;
  device::CTokenDevice* device = nullptr;
  if (CK_RV rv = SlotAndDevice(slot, device, CKR_TOKEN_NOT_PRESENT); rv != CKR_OK) return rv;
  const KeyComponent modulus = Component(n), exponent = Component(e);
  uint8_t index = kNoKeyIndex;
  if (CK_RV rv = RsaKeyIndex(*slot, modulus, index); rv != CKR_OK) return rv;
  // As with the private key, the index is recorded before the import is tried.
  SetKeyIndex(index, true);
  return device->ImportRsaPublicKey(index, modulus.data, modulus.length, exponent.data, exponent.length);
}

CK_RV CRsaPublicKeyObject::EncryptRaw(const uint8_t* in, size_t length, uint8_t* out, size_t* outLen) {
  const size_t k = GetModulusLength();
  if (m_key == nullptr || k == 0) return CKR_KEY_HANDLE_INVALID;
  if (CK_RV rv = CheckOutput(out, outLen, k); rv != CKR_OK || out == nullptr) return rv;
  if (length > k) return CKR_DATA_LEN_RANGE;
  if (in == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  SecureBytes block(k, 0);
  if (length != 0) std::memcpy(block.data() + k - length, in, length);
  // Any failure of the software operation is reported as CKR_FUNCTION_FAILED.
  return SoftwarePublic(block.data(), out) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CRsaPublicKeyObject::Recover(const uint8_t* signature, size_t signatureLength, uint8_t* block) {
  const size_t k = GetModulusLength();
  if (m_key == nullptr || k == 0 || k > kMaxRsaModulusBytes) return CKR_KEY_HANDLE_INVALID;
  if (signatureLength > k) return CKR_SIGNATURE_LEN_RANGE;
  if (signature == nullptr && signatureLength != 0) return CKR_ARGUMENTS_BAD;
  // Signatures and what they recover are public: no wiping needed here.
  uint8_t in[kMaxRsaModulusBytes] = {};
  if (signatureLength != 0) std::memcpy(in + k - signatureLength, signature, signatureLength);
  // Any failure of the public operation counts as an invalid signature. `block` must hold k bytes.
  return SoftwarePublic(in, block) == CKR_OK ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CRsaPublicKeyObject::VerifyRaw(const uint8_t* data, size_t dataLength, const uint8_t* signature,
                                     size_t signatureLength) {
  if (data == nullptr && dataLength != 0) return CKR_ARGUMENTS_BAD;
  uint8_t block[kMaxRsaModulusBytes];
  if (CK_RV rv = Recover(signature, signatureLength, block); rv != CKR_OK) return rv;
  const size_t k = GetModulusLength();
  // The leading zeros of the recovered block (a) and of the data (b) are skipped, so both are
  // compared as numbers. For example, k = 128 with a = 3 needs dataLength - b = 125.
  size_t a = 0, b = 0;
  while (a < k && block[a] == 0) ++a;
  while (b < dataLength && data[b] == 0) ++b;
  if (k - a != dataLength - b) return CKR_DATA_LEN_RANGE;
  return std::memcmp(block + a, data + b, dataLength - b) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CRsaPublicKeyObject::VerifyRecover(const uint8_t* signature, size_t signatureLength, uint8_t* out, size_t* outLen,
                                         bool stripZeros) {
  // The length pointer is checked before the public operation runs. A length query still runs the
  // whole operation, because the length depends on the recovered block.
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t block[kMaxRsaModulusBytes];
  if (CK_RV rv = Recover(signature, signatureLength, block); rv != CKR_OK) return rv;
  const size_t k = GetModulusLength();
  size_t skip = 0;
  if (stripZeros) {
    while (skip < k && block[skip] == 0) ++skip;
  }
  if (CK_RV rv = CheckOutput(out, outLen, k - skip); rv != CKR_OK || out == nullptr) return rv;
  // With stripZeros and a block of all zeros, the answer is empty and nothing is copied.
  if (k > skip) std::memcpy(out, block + skip, k - skip);
  return CKR_OK;
}

CK_RV CRsaPublicKeyObject::VerifyPkcs1(const uint8_t* data, size_t dataLength, const uint8_t* signature,
                                       size_t signatureLength) {
  const size_t k = GetModulusLength();
  if (m_key == nullptr || k == 0) return CKR_KEY_HANDLE_INVALID;
  // The data must leave room for at least 00 01 and the separating 00.
  if (dataLength + 3 > k) return CKR_GENERAL_ERROR;
  if (data == nullptr && dataLength != 0) return CKR_ARGUMENTS_BAD;
  uint8_t block[kMaxRsaModulusBytes];
  if (CK_RV rv = Recover(signature, signatureLength, block); rv != CKR_OK) return rv;
  uint8_t expected[kMaxRsaModulusBytes];
  // The expected padded block is rebuilt and compared, rather than the recovered one being parsed.
  // If the padding cannot be built, the signature counts as invalid.
  if (!Pkcs1PadType1(expected, k, data, dataLength)) return CKR_SIGNATURE_INVALID;
  // CRYPTO_memcmp compares all k bytes in time that does not depend on where the first difference
  // lies.
  return CRYPTO_memcmp(expected, block, k) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace r7k
