// Key import and export through the blobs of the provider interface: private and public RSA key
// blobs for the container's pairs, simple blobs (a session key encrypted to an RSA key) and
// plain-text blobs (a session key in the clear). The caller's input is never written to: every
// transformation works on a copy, and an output buffer is written only once the whole answer is
// ready and known to fit.
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "csp/alg_table.h"
#include "csp/csp_context.h"
#include "csp/key_blobs.h"
#include "module/library_context.h"
#include "pkcs11/attribute.h"
#include "pkcs11/session.h"
#include "pkcs11/slot.h"
#include "platform/text.h"
#include "runtime/strings.h"

namespace r7k {

using namespace capi;

namespace {

bool IsPseudo(HCRYPTKEY h) { return h == kExchangePublicPseudoKey || h == kSignaturePublicPseudoKey; }

std::string Narrow(const std::u16string& name) { return WideToMultiByte(name, platform::kCodePageAnsi); }

// A big-endian number without its leading zero bytes (one zero byte for zero).
SecureBytes Minimal(const SecureBytes& number) {
  size_t skip = 0;
  while (skip + 1 < number.size() && number[skip] == 0) ++skip;
  return SecureBytes(number.begin() + static_cast<ptrdiff_t>(skip), number.end());
}

// Copies an answer under the two-call rule: a null buffer asks for the size, a short one gets the
// size and 234, and nothing is written unless all of it fits.
template <class Bytes>
BOOL Answer(const Bytes& answer, BYTE* pbData, DWORD* pdwDataLen) {
  const DWORD size = static_cast<DWORD>(answer.size());
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return kTrue;
  }
  if (*pdwDataLen < size) {
    *pdwDataLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  if (size != 0) std::memcpy(pbData, answer.data(), size);
  *pdwDataLen = size;
  return kTrue;
}

}  // namespace

// ---- Import

BOOL CCspContext::ImportKey(const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (pbData == nullptr || phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  csp::BlobHeader header;
  if (DWORD rv = csp::ParseBlobHeader(pbData, cbDataLen, header); rv != 0) return Fail(rv);

  // A context without a token chooses one now, and the rest of the call holds its lock.
  std::optional<CSlotHold> ownHold;
  CSlotHold* const callerHold = m_hold;
  struct Restore {
    CCspContext& c;
    CSlotHold* hold;
    ~Restore() { c.SetHold(hold); }
  } restore{*this, callerHold};
  if (GetSlotId() == 0) {
    CSlot* chosen = nullptr;
    if (!SelectToken(dwFlags, std::u16string(), std::u16string(), &chosen) || chosen == nullptr) return Fail(NTE_FAIL);
    ownHold.emplace(chosen);
    if (!ownHold->Lock()) return Fail(NTE_FAIL);
    if (chosen->IsTokenPresent() && chosen->CheckTokenPresent() != CKR_OK) return Fail(NTE_FAIL);
    SetHold(&*ownHold);
  }
  CSlot* slot = Slot();
  if (slot == nullptr || !slot->IsTokenPresent()) return Fail(NTE_FAIL);

  switch (header.type) {
    case PRIVATEKEYBLOB: return ImportPrivateKeyBlob(pbData, cbDataLen, hPubKey, phKey);
    case PUBLICKEYBLOB: return ImportPublicKeyBlob(pbData, cbDataLen, phKey);
    case SIMPLEBLOB: return ImportSimpleBlob(pbData, cbDataLen, phKey);
    case PLAINTEXTKEYBLOB: {
      ALG_ID keyAlg = 0;
      SecureBytes key;
      if (DWORD rv = csp::ParsePlainTextKeyBlob(pbData, cbDataLen, keyAlg, key); rv != 0) return Fail(rv);
      return CreateSessionKey(keyAlg, key.data(), key.size(), phKey);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CCspContext::ImportPrivateKeyBlob(const BYTE* blob, DWORD length, HCRYPTKEY hPubKey, HCRYPTKEY* phKey) {
  // The keys go into the context's container: without one nothing is done.
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_BAD_KEYSET);

  SecureBytes copy(blob, blob + length);
  if (hPubKey != 0) {
    // The part behind the header comes encrypted with a session key, as one part of a decryption
    // without padding; that decryption ends here, so it holds the context's session no longer.
    DWORD body = length - static_cast<DWORD>(csp::kBlobHeaderSize);
    const BOOL decrypted = Decrypt(hPubKey, 0, kFalse, 0, copy.data() + csp::kBlobHeaderSize, &body);
    if (m_decryptKeyType != kNoCipherKeyType && m_decryptKey == hPubKey) EndCipher(false);
    if (!decrypted) return Fail(NTE_BAD_DATA);
    copy.resize(csp::kBlobHeaderSize + body);
  }
  csp::RsaPrivateKeyParts parts;
  if (DWORD rv = csp::ParsePrivateKeyBlob(copy.data(), copy.size(), parts); rv != 0) return Fail(rv);

  if (!EnsureUserLogin()) return kFalse;
  container = GetContainer();
  CSlot* slot = Slot();
  if (!container) return Fail(NTE_BAD_KEYSET);
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  const std::string name = Narrow(container->GetName());
  if (name.empty()) return Fail(NTE_FAIL);
  const bool exchange = parts.algId == CALG_RSA_KEYX;
  const CK_OBJECT_HANDLE oldPublic = container->GetHandle(exchange ? kKindExchangePublic : kKindSignaturePublic);
  const CK_OBJECT_HANDLE oldPrivate = container->GetHandle(exchange ? kKindExchangePrivate : kKindSignaturePrivate);
  const std::string id = name + (exchange ? "1" : "2");
  static constexpr char kLabel[] = "nolabel";

  const SecureBytes modulus = Minimal(parts.modulus);
  const SecureBytes n1 = Minimal(parts.privateExponent), p = Minimal(parts.prime1), q = Minimal(parts.prime2),
                    dp = Minimal(parts.exponent1), dq = Minimal(parts.exponent2), qi = Minimal(parts.coefficient);
  CTemplate priv;
  priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, true)
      .Text(CKA_LABEL, kLabel, false)
      .Text(CKA_ID, id.c_str(), true)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bool(CKA_LOCAL, false)
      .Bool(CKA_SIGN, true)
      .Bool(CKA_DECRYPT, exchange)
      .Bytes(CKA_MODULUS, modulus.data(), modulus.size())
      .Bytes(CKA_PUBLIC_EXPONENT, parts.publicExponent.data(), parts.publicExponent.size())
      .Bytes(CKA_PRIVATE_EXPONENT, n1.data(), n1.size())
      .Bytes(CKA_PRIME_1, p.data(), p.size())
      .Bytes(CKA_PRIME_2, q.data(), q.size())
      .Bytes(CKA_EXPONENT_1, dp.data(), dp.size())
      .Bytes(CKA_EXPONENT_2, dq.data(), dq.size())
      .Bytes(CKA_COEFFICIENT, qi.data(), qi.size())
      .Text(CKA_CONTAINER_NAME, name.c_str(), true);
  auto failure = [](CK_RV rv) { return Fail(rv == CKR_DEVICE_MEMORY ? NTE_NO_MEMORY : NTE_FAIL); };
  CK_OBJECT_HANDLE newPrivate = 0, newPublic = 0;
  if (CK_RV rv = slot->CreateObject(priv.Data(), priv.Count(), &newPrivate, 0, true); rv != CKR_OK) {
    return failure(rv);
  }
  CTemplate pub;
  pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, false)
      .Text(CKA_LABEL, kLabel, false)
      .Text(CKA_ID, id.c_str(), true)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bool(CKA_LOCAL, false)
      .Bool(CKA_VERIFY, true)
      .Bool(CKA_ENCRYPT, exchange)
      .Bytes(CKA_MODULUS, modulus.data(), modulus.size())
      .Bytes(CKA_PUBLIC_EXPONENT, parts.publicExponent.data(), parts.publicExponent.size())
      .Text(CKA_CONTAINER_NAME, name.c_str(), true);
  if (CK_RV rv = slot->CreateObject(pub.Data(), pub.Count(), &newPublic, 0, true); rv != CKR_OK) {
    // No half pair: the new private key goes again, and the container's entry with it.
    slot->DestroyObject(newPrivate, true);
    if (oldPrivate != 0 && container->GetHandle(exchange ? kKindExchangePrivate : kKindSignaturePrivate) == 0) {
      container->SetHandle(exchange ? kKindExchangePrivate : kKindSignaturePrivate, oldPrivate);
      slot->WriteObjectBack(*container);
    }
    return failure(rv);
  }
  // The container holds the new keys (the slot filed them by its name); the old ones go.
  for (CK_OBJECT_HANDLE old : {oldPublic, oldPrivate}) {
    if (old == 0 || old == newPublic || old == newPrivate) continue;
    if (slot->DestroyObject(old, true) != CKR_OK) return Fail(NTE_FAIL);
  }
  *phKey = exchange ? kExchangePublicPseudoKey : kSignaturePublicPseudoKey;
  return kTrue;
}

BOOL CCspContext::ImportPublicKeyBlob(const BYTE* blob, DWORD length, HCRYPTKEY* phKey) {
  csp::RsaPublicKeyParts parts;
  if (DWORD rv = csp::ParsePublicKeyBlob(blob, length, parts); rv != 0) return Fail(rv);
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  uint8_t id[SHA_DIGEST_LENGTH];
  SHA1(parts.modulus.data(), parts.modulus.size(), id);
  size_t skip = 0;
  while (skip + 1 < parts.modulus.size() && parts.modulus[skip] == 0) ++skip;
  const std::shared_ptr<CContainerObject> container = GetContainer();
  const std::string name = container ? Narrow(container->GetName()) : std::string();
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Text(CKA_LABEL, "nolabel", false)
      .Bytes(CKA_ID, id, sizeof id)
      .Text(CKA_CONTAINER_NAME, name.c_str(), true)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bool(CKA_LOCAL, false)
      .Bytes(CKA_MODULUS, parts.modulus.data() + skip, parts.modulus.size() - skip)
      .Bytes(CKA_PUBLIC_EXPONENT, parts.publicExponent.data(), parts.publicExponent.size());
  CK_OBJECT_HANDLE handle = 0;
  if (slot->CreateObject(t.Data(), t.Count(), &handle, 0, true) != CKR_OK) return Fail(NTE_FAIL);
  // Kept in the key map too, so that the context's release destroys it.
  return AddSessionKey(handle, phKey);
}

BOOL CCspContext::ImportSimpleBlob(const BYTE* blob, DWORD length, HCRYPTKEY* phKey) {
  ALG_ID keyAlg = 0;
  std::vector<uint8_t> encrypted;
  if (DWORD rv = csp::ParseSimpleBlob(blob, length, keyAlg, encrypted); rv != 0) return Fail(rv);
  if (!EnsureUserLogin()) return kFalse;
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_BAD_KEYSET);
  HCRYPTKEY pair = 0;
  if (container->GetHandle(kKindExchangePrivate) != 0) {
    pair = kExchangePublicPseudoKey;
  } else if (GetLibraryContext().KeyExtensionSigEnabled() && container->GetHandle(kKindSignaturePrivate) != 0) {
    pair = kSignaturePublicPseudoKey;
  } else {
    return Fail(NTE_BAD_KEYSET);
  }
  // The token decrypts one RSA block; the key comes back in a buffer of our own.
  SecureBytes key(encrypted.begin(), encrypted.end());
  DWORD keyLength = static_cast<DWORD>(key.size());
  if (!Decrypt(pair, 0, kTrue, 0, key.data(), &keyLength)) return kFalse;
  return CreateSessionKey(keyAlg, key.data(), std::min<size_t>(keyLength, key.size()), phKey);
}

// ---- Export

BOOL CCspContext::ExportKey(HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                            DWORD* pdwDataLen) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwBlobType) {
    case SIMPLEBLOB:
      if (hPubKey == 0) return Fail(NTE_BAD_KEY);
      if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
      return ExportSecretKey(hKey, hPubKey, true, pbData, pdwDataLen);
    case PUBLICKEYBLOB:
      if (hPubKey != 0) return Fail(NTE_BAD_KEY);
      if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
      if (!IsPseudo(hKey)) return Fail(NTE_BAD_KEY);
      return ExportPublicKeyBlob(hKey, pbData, pdwDataLen);
    case PLAINTEXTKEYBLOB:
      if (hPubKey != 0 || dwFlags != 0) return Fail(NTE_BAD_FLAGS);
      return ExportSecretKey(hKey, 0, false, pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CCspContext::ExportPublicKeyBlob(HCRYPTKEY hKey, BYTE* pbData, DWORD* pdwDataLen) {
  // The size of a 1024-bit key's blob stands for a pair without its public key.
  constexpr DWORD kEmptySize = static_cast<DWORD>(csp::PublicKeyBlobSize(128));
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_BAD_KEYSET);
  const std::shared_ptr<Obj_base> key =
      container->GetKeyObject(hKey == kExchangePublicPseudoKey ? kKindExchangePublic : kKindSignaturePublic);
  const CAttribute* modulus = key ? key->FindAttribute(CKA_MODULUS) : nullptr;
  const CAttribute* exponent = key ? key->FindAttribute(CKA_PUBLIC_EXPONENT) : nullptr;
  uint32_t e = 0;
  if (modulus == nullptr || modulus->Length() == 0 || exponent == nullptr ||
      !csp::PublicExponentValue(exponent->Value(), exponent->Length(), e)) {
    if (pbData == nullptr) {
      *pdwDataLen = kEmptySize;
      return kTrue;
    }
    return Fail(NTE_BAD_KEY);
  }
  // Both pairs' blobs name the key-exchange algorithm.
  return Answer(csp::BuildPublicKeyBlob(CALG_RSA_KEYX, modulus->Value(), modulus->Length(), e), pbData, pdwDataLen);
}

BOOL CCspContext::ExportSecretKey(HCRYPTKEY hKey, HCRYPTKEY hPubKey, bool simple, BYTE* pbData, DWORD* pdwDataLen) {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  // Only the context's own session keys leave it.
  if (IsPseudo(hKey) || m_sessionKeys.count(hKey) == 0) return Fail(NTE_BAD_KEY);
  const std::shared_ptr<Obj_base> key = slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey));
  if (!key || key->GetClass() != CKO_SECRET_KEY) return Fail(NTE_BAD_KEY);
  const CAttribute* extractable = key->FindAttribute(CKA_EXTRACTABLE);
  if (extractable == nullptr) return Fail(NTE_FAIL);
  if (!key->IsTrue(CKA_EXTRACTABLE)) return Fail(NTE_BAD_KEY_STATE);
  const std::optional<CK_ULONG> keyType = key->GetUlong(CKA_KEY_TYPE);
  const CAttribute* value = key->FindAttribute(CKA_VALUE);
  if (!keyType || value == nullptr || value->Length() == 0) return Fail(NTE_FAIL);
  const uint32_t saltLength = m_sessionKeys[hKey].saltLen;
  const ALG_ID keyAlg = csp::AlgIdForKeyType(*keyType, value->Length() - std::min<size_t>(saltLength, value->Length()));
  if (keyAlg == 0) return Fail(NTE_BAD_KEY);

  if (!simple) return Answer(csp::BuildPlainTextKeyBlob(keyAlg, value->Value(), value->Length()), pbData, pdwDataLen);

  // The public key that wraps: a pair's public key by its pseudo handle, else an object.
  CK_OBJECT_HANDLE wrapping = static_cast<CK_OBJECT_HANDLE>(hPubKey);
  if (IsPseudo(hPubKey)) {
    std::shared_ptr<CContainerObject> container = GetContainer();
    if (!container) container = ReattachContainer();
    if (!container) return Fail(NTE_BAD_KEYSET);
    wrapping = container->GetHandle(hPubKey == kExchangePublicPseudoKey ? kKindExchangePublic : kKindSignaturePublic);
  }
  const std::shared_ptr<Obj_base> wrapKey = wrapping != 0 ? slot->GetObjectByHandle(wrapping) : nullptr;
  const CAttribute* modulus = wrapKey ? wrapKey->FindAttribute(CKA_MODULUS) : nullptr;
  if (modulus == nullptr || modulus->Length() <= 11) return Fail(NTE_BAD_KEY);
  const uint64_t k = modulus->Length();
  const uint64_t blocks = (value->Length() + (k - 11) - 1) / (k - 11);
  const uint64_t size = blocks * k + 12;
  if (size > 0xFFFFFFFFu) return Fail(NTE_BAD_LEN);
  if (pbData == nullptr) {
    *pdwDataLen = static_cast<DWORD>(size);
    return kTrue;
  }
  if (*pdwDataLen < size) {
    *pdwDataLen = static_cast<DWORD>(size);
    return Fail(ERROR_MORE_DATA);
  }
  // A session of its own for the one RSA block, so that a running encryption of the context
  // goes on undisturbed. The engine encrypts one block: a longer key fails here.
  CPkcs11Session session(GetSlotId(), true);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  std::vector<uint8_t> encrypted(k);
  CK_ULONG produced = encrypted.size();
  if (session.EncryptInit(&mechanism, wrapping) != CKR_OK ||
      session.Encrypt(value->Value(), value->Length(), encrypted.data(), &produced) != CKR_OK) {
    return Fail(NTE_FAIL);
  }
  encrypted.resize(produced);
  std::reverse(encrypted.begin(), encrypted.end());
  return Answer(csp::BuildSimpleBlob(keyAlg, encrypted.data(), encrypted.size()), pbData, pdwDataLen);
}

}  // namespace r7k
