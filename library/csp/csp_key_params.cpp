// Key parameters: a session key's IV, salt and lengths, the context-wide cipher mode and RC2
// effective bits, the facts of the container's pairs, and the certificate of a pair, which
// KP_CERTIFICATE puts on the token beside the pair's keys.
#include <algorithm>
#include <cstring>
#include <optional>

#include "csp/alg_table.h"
#include "csp/csp_context.h"
#include "pkcs11/attribute.h"
#include "pkcs11/slot.h"
#include "platform/bytes.h"
#include "platform/cert.h"
#include "platform/text.h"
#include "runtime/strings.h"

namespace r7k {

using namespace capi;

namespace {

// A token object area is sized by 16-bit values: no certificate above this is ever stored.
constexpr size_t kMaxCertificate = 0xFFFF;
constexpr DWORD kPermissions = CRYPT_ENCRYPT | CRYPT_DECRYPT;

bool IsPseudo(HCRYPTKEY h) { return h == kExchangePublicPseudoKey || h == kSignaturePublicPseudoKey; }

std::string Narrow(const std::u16string& name) { return WideToMultiByte(name, platform::kCodePageAnsi); }

BOOL AnswerBytes(const uint8_t* value, size_t length, BYTE* pbData, DWORD* pdwDataLen) {
  if (pbData == nullptr) {
    *pdwDataLen = static_cast<DWORD>(length);
    return kTrue;
  }
  if (*pdwDataLen < length) {
    *pdwDataLen = static_cast<DWORD>(length);
    return Fail(ERROR_MORE_DATA);
  }
  if (length != 0) std::memcpy(pbData, value, length);
  *pdwDataLen = static_cast<DWORD>(length);
  return kTrue;
}

BOOL AnswerDword(DWORD value, BYTE* pbData, DWORD* pdwDataLen) {
  uint8_t bytes[4];
  platform::StoreU32Le(bytes, value);
  return AnswerBytes(bytes, sizeof bytes, pbData, pdwDataLen);
}

DWORD ReadDword(const BYTE* p) { return platform::ByteReader::LoadU32Le(p); }

// The whole length of the DER element at `der` from its header alone (the caller gives no length):
// a SEQUENCE with a definite length of at most four length bytes. 0 when the header is not such.
size_t DerLengthFromHeader(const uint8_t* der) {
  if (der[0] != 0x30) return 0;
  const uint8_t first = der[1];
  if (first < 0x80) return 2 + size_t{first};
  const size_t count = first & 0x7F;
  if (count == 0 || count > 4) return 0;
  uint64_t content = 0;
  for (size_t i = 0; i < count; ++i) {
    content = (content << 8) | der[2 + i];
    // Past the cap the rest of the length is not read: the element is refused as it is.
    if (content > kMaxCertificate) return SIZE_MAX;
  }
  return 2 + count + static_cast<size_t>(content);
}

std::vector<uint8_t> MinimalModulus(const CAttribute* modulus) {
  if (modulus == nullptr) return {};
  size_t skip = 0;
  while (skip < modulus->Length() && modulus->Value()[skip] == 0) ++skip;
  return std::vector<uint8_t>(modulus->Value() + skip, modulus->Value() + modulus->Length());
}

}  // namespace

// ---- Reading

// The parameters behind a pseudo-handle: the container's exchange or signature pair and its certificate.
BOOL CCspContext::GetPseudoKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen) {
  const bool exchange = hKey == kExchangePublicPseudoKey;
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  switch (dwParam) {
    case KP_PERMISSIONS: return AnswerDword(kPermissions, pbData, pdwDataLen);
    case KP_ALGID: return AnswerDword(exchange ? CALG_RSA_KEYX : CALG_RSA_SIGN, pbData, pdwDataLen);
    case KP_BLOCKLEN:
    case KP_KEYLEN: {
      if (!container) return Fail(NTE_BAD_KEYSET);
      std::shared_ptr<Obj_base> key = container->GetKeyObject(exchange ? kKindExchangePublic : kKindSignaturePublic);
      if (!key) key = container->GetKeyObject(exchange ? kKindExchangePrivate : kKindSignaturePrivate);
      const CAttribute* modulus = key ? key->FindAttribute(CKA_MODULUS) : nullptr;
      if (modulus == nullptr || modulus->Length() == 0) return Fail(NTE_BAD_KEY);
      return AnswerDword(static_cast<DWORD>(modulus->Length() * 8), pbData, pdwDataLen);
    }
    case KP_CERTIFICATE: {
      if (!container) return Fail(NTE_BAD_KEYSET);
      const std::shared_ptr<Obj_base> cert =
          container->GetKeyObject(exchange ? kKindExchangeCertificate : kKindSignatureCertificate);
      const CAttribute* value = cert ? cert->FindAttribute(CKA_VALUE) : nullptr;
      if (value == nullptr || value->Length() == 0) return Fail(NTE_BAD_TYPE);
      return AnswerBytes(value->Value(), value->Length(), pbData, pdwDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CCspContext::GetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD /*dwFlags*/) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (IsPseudo(hKey)) return GetPseudoKeyParam(hKey, dwParam, pbData, pdwDataLen);

  CSlot* slot = Slot();
  const auto record = m_sessionKeys.find(hKey);
  const std::shared_ptr<Obj_base> key = slot != nullptr && record != m_sessionKeys.end()
                                            ? slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey))
                                            : nullptr;
  if (!key) return Fail(NTE_BAD_KEY);
  const CK_KEY_TYPE keyType = key->GetUlong(CKA_KEY_TYPE).value_or(CK_UNAVAILABLE_INFORMATION);
  const csp::AlgInfo* alg = csp::FindAlgByKeyType(keyType);
  const CspSessionKey& r = record->second;
  const CAttribute* value = key->FindAttribute(CKA_VALUE);
  const size_t valueLength = value ? value->Length() : 0;
  const size_t keyLength = valueLength - std::min<size_t>(r.saltLen, valueLength);
  switch (dwParam) {
    case KP_IV:
      if (alg == nullptr || alg->ivBytes == 0) return Fail(NTE_BAD_ALGID);
      return AnswerBytes(r.iv, alg->ivBytes, pbData, pdwDataLen);
    case KP_SALT:
      if (alg == nullptr || !alg->takesSalt) return Fail(NTE_BAD_KEY);
      return AnswerBytes(r.salt, r.saltLen, pbData, pdwDataLen);
    case KP_MODE:
      // The mode the context's ciphers run in: ECB once set, CBC otherwise.
      if (alg == nullptr || alg->blockBytes <= 1) return Fail(NTE_BAD_ALGID);
      return AnswerDword(m_cipherMode == CRYPT_MODE_ECB ? CRYPT_MODE_ECB : CRYPT_MODE_CBC, pbData, pdwDataLen);
    case KP_PERMISSIONS: return AnswerDword(kPermissions, pbData, pdwDataLen);
    case KP_ALGID: {
      const ALG_ID id = csp::AlgIdForKeyType(keyType, keyLength);
      if (id == 0) return Fail(NTE_BAD_ALGID);
      return AnswerDword(id, pbData, pdwDataLen);
    }
    case KP_BLOCKLEN:
      if (alg == nullptr) return Fail(NTE_BAD_ALGID);
      return AnswerDword(alg->blockLenBits, pbData, pdwDataLen);
    case KP_KEYLEN:
      if (keyType == CKK_RSA) {
        return AnswerDword(static_cast<DWORD>(MinimalModulus(key->FindAttribute(CKA_MODULUS)).size() * 8), pbData,
                           pdwDataLen);
      }
      if (alg == nullptr) return Fail(NTE_BAD_ALGID);
      // The 32-byte token cipher always counts as 256 bits, whatever its value holds.
      if (alg->algId == CALG_SCB2) return AnswerDword(256, pbData, pdwDataLen);
      return AnswerDword(static_cast<DWORD>(keyLength * 8), pbData, pdwDataLen);
    case KP_EFFECTIVE_KEYLEN:
      if (keyType != CKK_RC2) return Fail(NTE_BAD_FLAGS);
      return AnswerDword(m_rc2EffectiveBits, pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

// ---- Setting

BOOL CCspContext::SetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const bool pseudo = IsPseudo(hKey);
  std::shared_ptr<Obj_base> key;
  if (!pseudo) {
    CSlot* slot = Slot();
    key = slot ? slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey)) : nullptr;
    if (!key) return Fail(NTE_BAD_UID);
  }
  const CK_KEY_TYPE keyType =
      key ? key->GetUlong(CKA_KEY_TYPE).value_or(CK_UNAVAILABLE_INFORMATION) : CK_UNAVAILABLE_INFORMATION;
  const csp::AlgInfo* alg = key ? csp::FindAlgByKeyType(keyType) : nullptr;
  switch (dwParam) {
    case KP_IV: {
      auto record = m_sessionKeys.find(hKey);
      if (alg == nullptr || alg->ivBytes == 0 || record == m_sessionKeys.end()) return Fail(NTE_BAD_KEY);
      std::memcpy(record->second.iv, pbData, alg->ivBytes);
      record->second.ivLen = alg->ivBytes;
      return kTrue;
    }
    case KP_SALT:
    case KP_SALT_EX: {
      if (alg == nullptr || !alg->takesSalt) return Fail(NTE_BAD_KEY);
      auto record = m_sessionKeys.find(hKey);
      if (record == m_sessionKeys.end() || key->IsTokenObject()) return Fail(NTE_BAD_KEY);
      const CAttribute* value = key->FindAttribute(CKA_VALUE);
      if (value == nullptr || value->Length() > 16) return Fail(NTE_FAIL);
      const size_t keyLength = value->Length() - std::min<size_t>(record->second.saltLen, value->Length());
      if (dwParam == KP_SALT) {
        // As much salt as fills 16 bytes with the key, within the record's 11.
        const size_t length = std::min<size_t>(16 - keyLength, sizeof record->second.salt);
        return SetKeySalt(hKey, pbData, length);
      }
      // A CRYPT_DATA_BLOB: a 32-bit count, then (at offset 8) the pointer to the salt.
      const DWORD count = ReadDword(pbData);
      const BYTE* salt = nullptr;
      std::memcpy(&salt, pbData + offsetof(CRYPT_DATA_BLOB, pbData), sizeof salt);
      if (count > sizeof record->second.salt || keyLength + count > 16) return Fail(NTE_BAD_DATA);
      if (count != 0 && salt == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      return SetKeySalt(hKey, salt, count);
    }
    case KP_PADDING:
      if (ReadDword(pbData) != PKCS5_PADDING) return Fail(NTE_BAD_DATA);
      return kTrue;
    case KP_MODE:
      // One mode for every key of the context.
      m_cipherMode = ReadDword(pbData);
      return kTrue;
    case KP_MODE_BITS: return kTrue;
    case KP_EFFECTIVE_KEYLEN:
      if (keyType != CKK_RC2) return Fail(NTE_BAD_FLAGS);
      m_rc2EffectiveBits = ReadDword(pbData);
      return kTrue;
    case KP_CERTIFICATE:
      if (!pseudo) return Fail(NTE_BAD_KEY);
      return ImportCertificate(hKey == kExchangePublicPseudoKey, pbData);
    default: return Fail(NTE_BAD_TYPE);
  }
}

// ---- Certificates

BOOL CCspContext::ImportCertificate(bool exchange, const BYTE* certificate) {
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_FAIL);
  // The call gives no length: the DER header says it, and nothing beyond it is read.
  const size_t length = DerLengthFromHeader(certificate);
  if (length == 0 || length > kMaxCertificate) return Fail(NTE_FAIL);
  std::optional<platform::Certificate> cert = platform::Certificate::Decode(certificate, length);
  if (!cert || cert->IsSelfSigned()) return Fail(NTE_FAIL);
  if (Slot() == nullptr) return Fail(NTE_BAD_UID);

  const std::u16string subject = cert->SimpleDisplayNameUtf16();
  const std::u16string issuer = cert->IssuerDisplayNameUtf16();
  if (subject.empty() || issuer.empty()) return Fail(CERT_E_INVALID_NAME);
  const std::string label = platform::Utf8(subject + u"'s " + issuer + u" ID");
  const int certKind = exchange ? kKindExchangeCertificate : kKindSignatureCertificate;
  const int publicKind = exchange ? kKindExchangePublic : kKindSignaturePublic;
  const int privateKind = exchange ? kKindExchangePrivate : kKindSignaturePrivate;
  std::vector<uint8_t> certModulus;
  if (!cert->RsaModulus(certModulus)) return Fail(NTE_BAD_KEY);
  // The certificate must be the pair's: its modulus that of the pair's public key.
  auto matchPair = [&](const std::shared_ptr<CContainerObject>& c) -> DWORD {
    const std::shared_ptr<Obj_base> pub = c->GetKeyObject(publicKind);
    if (!pub) return NTE_NOT_FOUND;
    return MinimalModulus(pub->FindAttribute(CKA_MODULUS)) == certModulus ? 0 : NTE_BAD_KEY;
  };
  if (DWORD rv = matchPair(container); rv != 0) return Fail(rv);

  // The login comes before anything changes: a cancelled prompt leaves the token as it was. It may
  // let the slot go, so the container is read and checked again after it.
  if (!EnsureUserLogin()) return kFalse;
  container = GetContainer();
  CSlot* slot = Slot();
  if (!container) return Fail(NTE_FAIL);
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  if (DWORD rv = matchPair(container); rv != 0) return Fail(rv);

  const std::vector<uint8_t> serial = cert->SerialDer();
  if (serial.empty()) return Fail(NTE_BAD_DATA);
  const std::vector<uint8_t> subjectDer = cert->SubjectDer();
  const std::vector<uint8_t> issuerDer = cert->IssuerDer();
  const std::string name = Narrow(container->GetName());
  const std::string id = name + (exchange ? "1" : "2");
  const CK_OBJECT_HANDLE oldCertificate = container->GetHandle(certKind);

  // The new certificate first; the old one goes only once the new one is on the token.
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, false)
      .Text(CKA_LABEL, label.c_str(), false)
      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .Bytes(CKA_SUBJECT, subjectDer.data(), subjectDer.size())
      .Bytes(CKA_ISSUER, issuerDer.data(), issuerDer.size())
      .Bytes(CKA_SERIAL_NUMBER, serial.data(), serial.size())
      .Bytes(CKA_VALUE, cert->Der().data(), cert->Der().size())
      .Text(CKA_ID, id.c_str(), true)
      .Text(CKA_CONTAINER_NAME, name.c_str(), true);
  CK_OBJECT_HANDLE created = 0;
  if (slot->CreateObject(t.Data(), t.Count(), &created, 0, true) != CKR_OK) return Fail(SCARD_E_WRITE_TOO_MANY);
  if (oldCertificate != 0 && oldCertificate != created && container->KindOfHandle(oldCertificate) == kKindNone) {
    if (slot->DestroyObject(oldCertificate, true) != CKR_OK) return Fail(NTE_FAIL);
  }
  // Both keys of the pair carry the certificate's label.
  CTemplate labelTemplate;
  labelTemplate.Text(CKA_LABEL, label.c_str(), false);
  for (int kind : {publicKind, privateKind}) {
    const CK_OBJECT_HANDLE key = container->GetHandle(kind);
    if (key == 0) continue;
    if (SetAttributeValue(key, labelTemplate.Data(), labelTemplate.Count()) != CKR_OK) return Fail(NTE_FAIL);
  }
  return kTrue;
}

}  // namespace r7k
