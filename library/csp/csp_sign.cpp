// Signing a hash value with a private key of the context's container, and verifying a signature
// with a public key, both as PKCS#1 v1.5 (CKM_RSA_PKCS over DigestInfo prefix and value) through
// the context's own session. Signatures cross the interface little-endian: the token's big-endian
// signature is reversed byte for byte.
//
// SignHash runs under the call's slot lock. VerifySignature is a lookup-only call: its hash part
// needs no lock, but the key lookup and the verification use objects of the slot, which a removal
// or a refresh on another thread frees, so it takes the slot lock itself for them (from the start
// when its container has to be looked up again).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "csp/csp_context.h"
#include "csp/csp_hash.h"
#include "pkcs11/slot.h"

namespace r7k {

using namespace capi;

namespace {

// The container kinds of a key spec's pair; false for a key spec without one.
bool PairKinds(DWORD keySpec, int& publicKind, int& privateKind) {
  switch (keySpec) {
    case AT_KEYEXCHANGE:
    case 3:
    case CALG_RSA_KEYX:
      publicKind = kKindExchangePublic;
      privateKind = kKindExchangePrivate;
      return true;
    case AT_SIGNATURE:
    case CALG_RSA_SIGN:
      publicKind = kKindSignaturePublic;
      privateKind = kKindSignaturePrivate;
      return true;
    default: return false;
  }
}

// The longest block: the longest prefix (19 bytes) and the longest value.
constexpr size_t kMaxBlock = 19 + kMaxHashValue;

// The signed block of a hash: its prefix, then its value (which this fixes).
BOOL BuildBlock(CCspHash& hash, const uint8_t* prefix, size_t prefixLength, uint8_t (&block)[kMaxBlock],
                size_t& blockLength) {
  if (prefixLength + hash.Length() > kMaxBlock) return Fail(NTE_FAIL);
  if (prefixLength != 0) std::memcpy(block, prefix, prefixLength);
  if (!hash.GetValue(block + prefixLength)) return kFalse;
  blockLength = prefixLength + hash.Length();
  return kTrue;
}

}  // namespace

BOOL CCspContext::GetSignatureSize(DWORD dwKeySpec, DWORD* out) {
  if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) return Fail(NTE_FAIL);
  int publicKind = 0, privateKind = 0;
  if (!PairKinds(dwKeySpec, publicKind, privateKind)) return Fail(NTE_BAD_KEYSET);
  std::shared_ptr<Obj_base> key;
  if (container->GetHandle(publicKind) != 0) {
    // The public key answers without the user: a size query never prompts.
    if (Slot() == nullptr) return Fail(NTE_BAD_UID);
    key = container->GetKeyObject(publicKind);
  } else if (container->GetHandle(privateKind) != 0) {
    if (!EnsureUserLogin()) return kFalse;
    // The login may have let the slot go: the container as it is now.
    container = GetContainer();
    if (!container) return Fail(NTE_BAD_KEYSET);
    if (Slot() == nullptr) return Fail(NTE_BAD_UID);
    key = container->GetKeyObject(privateKind);
  } else {
    return Fail(NTE_BAD_KEYSET);
  }
  const CAttribute* modulus = key ? key->FindAttribute(CKA_MODULUS) : nullptr;
  if (modulus == nullptr || modulus->Length() == 0) return Fail(NTE_BAD_KEY);
  *out = static_cast<DWORD>(modulus->Length());
  return kTrue;
}

BOOL CCspContext::SignHash(HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* /*szDescription*/, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen) {
  if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CCspHash* hash = FindHash(hHash);
  if (hash == nullptr) return Fail(NTE_BAD_UID);
  if (!GetContainer() && !ReattachContainer()) return Fail(NTE_BAD_KEYSET);
  const uint8_t* prefix = nullptr;
  size_t prefixLength = 0;
  if (!SignableHashPrefix(hash->AlgId(), prefix, prefixLength)) return Fail(NTE_BAD_ALGID);
  DWORD size = 0;
  if (!GetSignatureSize(dwKeySpec, &size)) return kFalse;
  if (pbSignature == nullptr) {
    *pdwSigLen = size;
    return kTrue;
  }
  if (*pdwSigLen < size) {
    *pdwSigLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  // The value is fixed from here on, whatever becomes of the signature.
  uint8_t block[kMaxBlock];
  size_t blockLength = 0;
  if (!BuildBlock(*hash, prefix, prefixLength, block, blockLength)) return kFalse;

  if (!EnsureUserLogin()) return kFalse;
  // Read after the login, which may have let the slot go and looked the container up again.
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) return Fail(NTE_BAD_KEYSET);
  int publicKind = 0, privateKind = 0;
  PairKinds(dwKeySpec, publicKind, privateKind);
  const CK_OBJECT_HANDLE privateKey = container->GetHandle(privateKind);
  if (privateKey == 0) return Fail(NTE_BAD_KEY);

  const bool valueOnly = dwFlags == CRYPT_NOHASHOID;
  const uint8_t* data = valueOnly ? block + prefixLength : block;
  const size_t dataLength = valueOnly ? blockLength - prefixLength : blockLength;
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (SignInit(&mechanism, privateKey) != CKR_OK) return Fail(NTE_FAIL);
  CK_ULONG length = *pdwSigLen;
  const CK_RV rv = Sign(data, dataLength, pbSignature, &length);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // The key changed while the prompt was up: end the signing and tell the new size.
    Sign(nullptr, 0, nullptr, nullptr);
    *pdwSigLen = static_cast<DWORD>(length);
    return Fail(ERROR_MORE_DATA);
  }
  if (rv != CKR_OK) return Fail(NTE_FAIL);
  std::reverse(pbSignature, pbSignature + length);
  *pdwSigLen = static_cast<DWORD>(length);
  return kTrue;
}

BOOL CCspContext::VerifySignature(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                                  const char16_t* /*szDescription*/, DWORD dwFlags) {
  if (pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CCspHash* hash = FindHash(hHash);
  if (hash == nullptr) return Fail(NTE_BAD_UID);
  if (hPubKey == 0) return Fail(NTE_FAIL);
  const int pseudoKind = hPubKey == kExchangePublicPseudoKey    ? kKindExchangePublic
                         : hPubKey == kSignaturePublicPseudoKey ? kKindSignaturePublic
                                                                : kKindNone;
  // The slot's objects are used under the slot lock, after the token check that a prepared call
  // makes (it looks the containers up again when the token came back or another process changed
  // them).
  CSlotHold hold(Slot());
  auto takeSlot = [&]() -> bool {
    return hold.Lock() && !(hold.Slot()->IsTokenPresent() && hold.Slot()->CheckTokenPresent() != CKR_OK);
  };
  if (pseudoKind != kKindNone && !GetContainer()) {
    // A container dropped with a removed token returns only through that check: take the slot now.
    if (!takeSlot() || !GetContainer()) return Fail(NTE_FAIL);
  }
  const uint8_t* prefix = nullptr;
  size_t prefixLength = 0;
  if (!SignableHashPrefix(hash->AlgId(), prefix, prefixLength)) return Fail(NTE_FAIL);
  uint8_t block[kMaxBlock];
  size_t blockLength = 0;
  if (!BuildBlock(*hash, prefix, prefixLength, block, blockLength)) return Fail(NTE_BAD_HASH_STATE);
  std::vector<uint8_t> signature;
  try {
    signature.assign(pbSignature, pbSignature + cbSigLen);
  } catch (const std::bad_alloc&) {
    return Fail(NTE_NO_MEMORY);
  }
  std::reverse(signature.begin(), signature.end());

  // A slot whose lock cannot be had answers as the entry frame does for its own lock; a failed
  // token check as the frame does too.
  if (!hold.Held()) {
    if (!hold.Lock()) return Fail(NTE_BAD_UID);
    if (hold.Slot()->IsTokenPresent() && hold.Slot()->CheckTokenPresent() != CKR_OK) return Fail(NTE_FAIL);
  }
  CK_OBJECT_HANDLE key = static_cast<CK_OBJECT_HANDLE>(hPubKey);
  if (pseudoKind != kKindNone) {
    std::shared_ptr<CContainerObject> container = GetContainer();
    if (!container) return Fail(NTE_FAIL);
    key = container->GetHandle(pseudoKind);
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (VerifyInit(&mechanism, key) != CKR_OK) return Fail(NTE_BAD_SIGNATURE);
  const bool valueOnly = dwFlags == CRYPT_NOHASHOID;
  const uint8_t* data = valueOnly ? block + prefixLength : block;
  const size_t dataLength = valueOnly ? blockLength - prefixLength : blockLength;
  if (Verify(data, dataLength, signature.data(), signature.size()) != CKR_OK) return Fail(NTE_BAD_SIGNATURE);
  return kTrue;
}

}  // namespace r7k
