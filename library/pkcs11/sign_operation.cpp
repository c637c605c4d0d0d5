/*
 * Runs one RSA signing or verification for a session. Start checks the mechanism and key and
 * builds the operation. Sign and Verify do single-part work, Update feeds a running digest, and
 * SignFinal, VerifyFinal and VerifyRecover finish. For hash-and-sign mechanisms, FinishDigest puts
 * a DigestInfo prefix in front of the host digest and hands the result to SignBlock or
 * VerifyBlock. CKM_RSA_PKCS and CKM_RSA_X_509 pass the caller's data straight to those block
 * steps. The `done` flag stays false only while the operation must survive: after a length query,
 * a too-small buffer, or a successful Update.
 */
#include "pkcs11/sign_operation.h"

#include <cstring>

#include "pkcs11/rsa_key_objects.h"

namespace r7k {

namespace {

// Pairs each hash-and-sign mechanism with the digest mechanism it hashes under; DigestOf reads it.
struct HashAndSign {
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE digest;
};

constexpr HashAndSign kHashAndSign[] = {
    {CKM_MD2_RSA_PKCS, CKM_MD2},       {CKM_MD5_RSA_PKCS, CKM_MD5},       {CKM_SHA1_RSA_PKCS, CKM_SHA_1},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256}, {CKM_SHA384_RSA_PKCS, CKM_SHA384}, {CKM_SHA512_RSA_PKCS, CKM_SHA512},
};

constexpr uint8_t kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                  0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// This is a linear search of kHashAndSign. It returns 0 for anything not listed, including the two
// bare RSA mechanisms, and Start treats 0 as "no digest".
CK_MECHANISM_TYPE DigestOf(CK_MECHANISM_TYPE mechanism) {
  for (const HashAndSign& h : kHashAndSign)
    if (h.mechanism == mechanism) return h.digest;
  return 0;
}

// Strips a PKCS#1 type-1 block (00 01 FF.. 00 data); false when it is not one.
bool StripType1(const SecureBytes& block, SecureBytes& data) {
  // A type-1 block needs at least 11 bytes: two header bytes, at least eight 0xFF bytes and the
  // 0x00 separator.
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x01) return false;
  size_t i = 2;
  while (i < block.size() && block[i] == 0xFF) ++i;
  // With 00 01 followed by eight FF bytes, i stops at 10 and passes; with seven FF bytes, i is 9
  // and the block is rejected. `i >= size` catches an FF run with no separator.
  if (i < 10 || i >= block.size() || block[i] != 0x00) return false;
  data.assign(block.begin() + i + 1, block.end());
  return true;
}

}  // namespace

// Returns a pointer into the static arrays above, so the caller must not free it. The length comes
// from sizeof, for example 19 bytes for SHA-256.
const uint8_t* DigestInfoPrefix(CK_MECHANISM_TYPE digest, size_t& length) {
  switch (digest) {
    case CKM_MD2: length = sizeof kMd2Prefix; return kMd2Prefix;
    case CKM_MD5: length = sizeof kMd5Prefix; return kMd5Prefix;
    case CKM_SHA_1: length = sizeof kSha1Prefix; return kSha1Prefix;
    case CKM_SHA256: length = sizeof kSha256Prefix; return kSha256Prefix;
    case CKM_SHA384: length = sizeof kSha384Prefix; return kSha384Prefix;
    case CKM_SHA512: length = sizeof kSha512Prefix; return kSha512Prefix;
    default: length = 0; return nullptr;
  }
}

CK_RV CSignOperation::Start(Kind kind, const CK_MECHANISM* mechanism, std::shared_ptr<CKeyBase> key,
                            std::unique_ptr<CSignOperation>& out) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!key) return CKR_KEY_HANDLE_INVALID;
  const bool recover = kind == Kind::kSignRecover || kind == Kind::kVerifyRecover;
  const bool signing = kind == Kind::kSign || kind == Kind::kSignRecover;
  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  const CK_MECHANISM_TYPE digest = DigestOf(type);
  const bool bare = type == CKM_RSA_PKCS || type == CKM_RSA_X_509;
  // Recovery only works with the bare mechanisms. An unknown mechanism has digest 0 and is not
  // bare, so it also fails here.
  if (!bare && (recover || digest == 0)) return CKR_MECHANISM_INVALID;
  if (recover && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (key->GetUlong(CKA_KEY_TYPE) != CK_ULONG{CKK_RSA}) return CKR_KEY_TYPE_INCONSISTENT;
  if (key->GetClass() != (signing ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)) return CKR_KEY_TYPE_INCONSISTENT;
  auto* rsa = dynamic_cast<CRsaKeyBase*>(key.get());
  if (rsa == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  const CK_ATTRIBUTE_TYPE use =
      signing ? (recover ? CKA_SIGN_RECOVER : CKA_SIGN) : (recover ? CKA_VERIFY_RECOVER : CKA_VERIFY);
  const CAttribute* allowed = key->FindAttribute(use);
  // An absent usage attribute allows the operation; only an explicit CK_FALSE refuses it.
  if (allowed != nullptr && allowed->GetByte() == uint8_t{CK_FALSE}) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // Verification needs the public modulus and exponent present on the key object.
  if (!signing && (!key->HasAttribute(CKA_MODULUS) || !key->HasAttribute(CKA_PUBLIC_EXPONENT))) {
    return CKR_GENERAL_ERROR;
  }
  // The key itself knows only the two bare mechanisms; the hash-and-sign ones sign a DigestInfo
  // with PKCS#1 padding.
  CK_MECHANISM keyMechanism{bare ? type : CKM_RSA_PKCS, nullptr, 0};
  if (CK_RV rv = key->SetupKey(&keyMechanism); rv != CKR_OK) return rv;
  const size_t k = rsa->GetModulusLength();
  // Below 11 bytes no PKCS#1 type-1 block fits (see StripType1).
  if (k < 11) return CKR_KEY_SIZE_RANGE;

  // The constructor is private, so Start is the only way to get an operation.
  std::unique_ptr<CSignOperation> op(new CSignOperation);
  op->m_kind = kind;
  op->m_mechanism = type;
  op->m_digestMechanism = digest;
  op->m_k = k;
  op->m_key = std::move(key);
  out = std::move(op);
  return CKR_OK;
}

// Any result here ends the operation. `produced` starts at m_k as the output capacity. Raw
// failures are reported as CKR_SIGNATURE_INVALID and PKCS#1 failures as CKR_GENERAL_ERROR.
CK_RV CSignOperation::SignBlock(const uint8_t* data, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done) {
  auto* priv = dynamic_cast<CRsaPrivateKeyObject*>(m_key.get());
  done = true;
  if (priv == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  size_t produced = m_k;
  CK_RV rv;
  if (m_mechanism == CKM_RSA_X_509) {
    rv = priv->PrivateRaw(data, length, out, &produced);
    if (rv != CKR_OK) return CKR_SIGNATURE_INVALID;
  } else {
    rv = priv->SignPkcs1(data, length, out, &produced);
    if (rv != CKR_OK) return CKR_GENERAL_ERROR;
  }
  *outLen = produced;
  return CKR_OK;
}

// Makes the digest object when no Update did, so a SignFinal or VerifyFinal over no data still
// hashes empty input. The output is prefix plus digest, for SHA-256 19 + 32 = 51 bytes.
CK_RV CSignOperation::FinishDigest(SecureBytes& info) {
  size_t prefixLength = 0;
  const uint8_t* prefix = DigestInfoPrefix(m_digestMechanism, prefixLength);
  if (!m_digest) {
    m_digest = CreateDigestObject(m_digestMechanism);
    if (!m_digest) return CKR_HOST_MEMORY;
    if (CK_RV rv = m_digest->Init(); rv != CKR_OK) return rv;
  }
  info.assign(prefix, prefix + prefixLength);
  info.resize(prefixLength + m_digest->GetDigestLength());
  return m_digest->Final(info.data() + prefixLength);
}

CK_RV CSignOperation::Sign(const uint8_t* data, size_t length, uint8_t* out, CK_ULONG* outLen, bool hardwarePkcs,
                           bool& done) {
  done = true;
  if (outLen == nullptr || (data == nullptr && length != 0)) return CKR_ARGUMENTS_BAD;
  // The length limits are checked before the buffer, so oversized data fails even on a length
  // query. With a 256-byte modulus, CKM_RSA_PKCS takes at most 253 bytes, or 256 when hardwarePkcs
  // is set.
  if (m_mechanism == CKM_RSA_PKCS && length > (hardwarePkcs ? m_k : m_k - 3)) return CKR_DATA_LEN_RANGE;
  if (m_mechanism == CKM_RSA_X_509 && length > m_k) return CKR_DATA_LEN_RANGE;
  if (out == nullptr || *outLen < m_k) {
    // The length is known before anything is signed: a query keeps the operation.
    done = false;
    *outLen = m_k;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (m_digestMechanism == 0) return SignBlock(data, length, out, outLen, done);
  // Discards any digest left by earlier Update calls, so a single-part Sign hashes only this data.
  m_digest.reset();
  // On success Update leaves `done` false; SignBlock then sets it true.
  if (CK_RV rv = Update(data, length, done); rv != CKR_OK) return rv;
  SecureBytes info;
  if (CK_RV rv = FinishDigest(info); rv != CKR_OK) return rv;
  return SignBlock(info.data(), info.size(), out, outLen, done);
}

// Errors set `done` to true and end the operation; a successful update keeps the operation alive
// for more parts or a final step.
CK_RV CSignOperation::Update(const uint8_t* data, size_t length, bool& done) {
  done = false;
  if (m_digestMechanism == 0) {
    // The bare RSA mechanisms have no multi-part form.
    done = true;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  if (data == nullptr && length != 0) {
    done = true;
    return CKR_ARGUMENTS_BAD;
  }
  if (!m_digest) {
    m_digest = CreateDigestObject(m_digestMechanism);
    if (!m_digest) {
      done = true;
      return CKR_HOST_MEMORY;
    }
    if (CK_RV rv = m_digest->Init(); rv != CKR_OK) {
      done = true;
      return rv;
    }
  }
  const CK_RV rv = m_digest->Update(data, length);
  done = rv != CKR_OK;
  return rv;
}

CK_RV CSignOperation::SignFinal(uint8_t* out, CK_ULONG* outLen, bool& done) {
  done = true;
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_digestMechanism == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  // A query or a too-small buffer leaves m_digest untouched, so the repeated call can still finish
  // the same digest.
  if (out == nullptr || *outLen < m_k) {
    done = false;
    *outLen = m_k;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  SecureBytes info;
  if (CK_RV rv = FinishDigest(info); rv != CKR_OK) return rv;
  return SignBlock(info.data(), info.size(), out, outLen, done);
}

// The signature must be exactly m_k bytes. A raw verify's CKR_DATA_LEN_RANGE is answered as
// CKR_SIGNATURE_INVALID.
CK_RV CSignOperation::VerifyBlock(const uint8_t* data, size_t length, const uint8_t* signature,
                                  size_t signatureLength) {
  auto* pub = dynamic_cast<CRsaPublicKeyObject*>(m_key.get());
  if (pub == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  if (signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (signatureLength != m_k) return CKR_SIGNATURE_LEN_RANGE;
  if (m_mechanism == CKM_RSA_X_509) {
    const CK_RV rv = pub->VerifyRaw(data, length, signature, signatureLength);
    return rv == CKR_DATA_LEN_RANGE ? CKR_SIGNATURE_INVALID : rv;
  }
  return pub->VerifyPkcs1(data, length, signature, signatureLength);
}

CK_RV CSignOperation::Verify(const uint8_t* data, size_t length, const uint8_t* signature, size_t signatureLength,
                             bool& done) {
  done = true;
  if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  if (m_digestMechanism == 0) return VerifyBlock(data, length, signature, signatureLength);
  // As in Sign, a single-part Verify starts from a fresh digest.
  m_digest.reset();
  if (CK_RV rv = Update(data, length, done); rv != CKR_OK) return rv;
  // Update left `done` false on success; Verify always ends the operation.
  done = true;
  return VerifyFinal(signature, signatureLength, done);
}

CK_RV CSignOperation::VerifyFinal(const uint8_t* signature, size_t signatureLength, bool& done) {
  done = true;
  if (m_digestMechanism == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  if (signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (signatureLength != m_k) return CKR_SIGNATURE_LEN_RANGE;
  SecureBytes info;
  if (CK_RV rv = FinishDigest(info); rv != CKR_OK) return rv;
  return VerifyBlock(info.data(), info.size(), signature, signatureLength);
}

CK_RV CSignOperation::VerifyRecover(const uint8_t* signature, size_t signatureLength, uint8_t* out, CK_ULONG* outLen,
                                    bool& done) {
  // Null arguments keep the operation alive; any later failure ends it.
  done = false;
  if (signature == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  done = true;
  if (signatureLength != m_k) return CKR_SIGNATURE_LEN_RANGE;
  auto* pub = dynamic_cast<CRsaPublicKeyObject*>(m_key.get());
  if (pub == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  SecureBytes block(m_k);
  size_t produced = m_k;
  // The public-key operation runs again on each call, including the repeat after a length query.
  if (pub->VerifyRecover(signature, signatureLength, block.data(), &produced, false) != CKR_OK) {
    return CKR_SIGNATURE_INVALID;
  }
  block.resize(produced);
  SecureBytes data;
  if (m_mechanism == CKM_RSA_PKCS) {
    // The signed data is what the type-1 padding carries.
    if (!StripType1(block, data)) return CKR_SIGNATURE_INVALID;
  } else {
    // For CKM_RSA_X_509 only leading zero bytes are dropped: the block 00 00 AB CD yields AB CD,
    // and an all-zero block yields no data.
    size_t zeros = 0;
    while (zeros < block.size() && block[zeros] == 0) ++zeros;
    data.assign(block.begin() + zeros, block.end());
  }
  // The needed length is written back both for a query and for a too-small buffer.
  const CK_ULONG capacity = *outLen;
  *outLen = data.size();
  if (out == nullptr || capacity < data.size()) {
    done = false;  // the caller asks again with room for it
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return CKR_OK;
}

}  // namespace r7k
