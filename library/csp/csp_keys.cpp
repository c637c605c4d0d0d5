// The provider's keys: the container's two RSA pairs (named by pseudo handles, living on the
// token), and session keys (symmetric secret-key objects of the slot, made by generation,
// derivation or import, each with its record of IV and salt in the context's key map).
//
// Every call here runs under the call's slot lock (a prepared call). A login may prompt and let
// the lock go meanwhile: the container and its objects are read again after it.
#include <algorithm>
#include <cstring>
#include <new>

#include "csp/alg_table.h"
#include "csp/csp_context.h"
#include "pkcs11/attribute.h"
#include "pkcs11/digest_objects.h"
#include "pkcs11/slot.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "runtime/random.h"
#include "runtime/strings.h"

namespace r7k {

using namespace capi;

namespace {

constexpr DWORD kDefaultModulusBits = 1024;
// The longest hash value a derivation takes (the HP_HASHVAL buffer of the derivation).
constexpr DWORD kMaxDeriveValue = 20;
constexpr size_t kExtensionBlock = 64;
constexpr size_t kMaxSalt = sizeof(CspSessionKey::salt);

bool IsPseudo(HCRYPTKEY h) { return h == kExchangePublicPseudoKey || h == kSignaturePublicPseudoKey; }

// Key specs that name a pair for generation: 1 for exchange, 2 for signature, 0 for none.
int PairOfSpec(ALG_ID spec) {
  if (spec == AT_KEYEXCHANGE || spec == CALG_RSA_KEYX) return 1;
  if (spec == AT_SIGNATURE || spec == CALG_RSA_SIGN) return 2;
  return 0;
}

std::string Narrow(const std::u16string& name) { return WideToMultiByte(name, platform::kCodePageAnsi); }

// A token cipher is offered only by a token that has its mechanism.
bool AlgOffered(CSlot& slot, const csp::AlgInfo& alg) {
  if (alg.deviceMechanism == 0) return true;
  device::CTokenDevice* device = slot.GetTokenDevice();
  return device != nullptr && device->HasHardwareMechanism(alg.deviceMechanism);
}

// The key length in bytes a generation or derivation asks for through the flags' high 16 bits;
// false for a length the algorithm does not take.
bool LengthFromFlags(const csp::AlgInfo& alg, DWORD flags, uint32_t defaultBits, uint32_t& bytes) {
  const uint32_t bits = flags >= 0x10000 ? flags >> 16 : defaultBits;
  if (bits % 8 != 0 || !csp::KeyLengthAllowed(alg, bits / 8)) return false;
  bytes = bits / 8;
  return true;
}

std::unique_ptr<CDigestBase> DigestOf(ALG_ID alg) {
  switch (alg) {
    case CALG_MD2: return CreateDigestObject(CKM_MD2);
    case CALG_MD5: return CreateDigestObject(CKM_MD5);
    case CALG_SHA1: return CreateDigestObject(CKM_SHA_1);
    default: return nullptr;
  }
}

// H(0x36-block ^ value) || H(0x5C-block ^ value), the material a short hash value is extended to.
bool ExtendHashValue(ALG_ID alg, const uint8_t* value, size_t length, SecureBytes& out) {
  std::unique_ptr<CDigestBase> digest = DigestOf(alg);
  if (!digest || length > kExtensionBlock) return false;
  const size_t n = digest->GetDigestLength();
  out.assign(2 * n, 0);
  SecureBytes block(kExtensionBlock);
  for (int half = 0; half < 2; ++half) {
    std::fill(block.begin(), block.end(), half == 0 ? 0x36 : 0x5C);
    for (size_t i = 0; i < length; ++i) block[i] ^= value[i];
    if (digest->Init() != CKR_OK || digest->Update(block.data(), block.size()) != CKR_OK ||
        digest->Final(out.data() + half * n) != CKR_OK) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Session-key records

BOOL CCspContext::AddSessionKey(CK_OBJECT_HANDLE handle, HCRYPTKEY* phKey) {
  try {
    m_sessionKeys[handle] = CspSessionKey{};
  } catch (const std::bad_alloc&) {
    if (CSlot* slot = Slot()) slot->RemoveObject(handle);
    return Fail(NTE_NO_MEMORY);
  }
  *phKey = handle;
  return kTrue;
}

// ---- User keys

BOOL CCspContext::GetUserKey(DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_FAIL);
  switch (dwKeySpec) {
    case AT_KEYEXCHANGE:
    case CALG_RSA_KEYX:
      if (container->GetHandle(kKindExchangePublic) == 0 && container->GetHandle(kKindExchangePrivate) == 0) {
        return Fail(NTE_BAD_KEYSET);
      }
      *phUserKey = kExchangePublicPseudoKey;
      return kTrue;
    case AT_SIGNATURE:
    case CALG_RSA_SIGN:
      if (container->GetHandle(kKindSignaturePublic) == 0 && container->GetHandle(kKindSignaturePrivate) == 0) {
        return Fail(NTE_NO_KEY);
      }
      *phUserKey = kSignaturePublicPseudoKey;
      return kTrue;
    case 3: return Fail(NTE_BAD_KEYSET);
    default: return Fail(NTE_FAIL);
  }
}

// ---- Generation

BOOL CCspContext::GenKey(ALG_ID algId, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (const int pair = PairOfSpec(algId); pair != 0) {
    if (!GenerateKeyPair(pair == 1, dwFlags)) return kFalse;
    *phKey = pair == 1 ? kExchangePublicPseudoKey : kSignaturePublicPseudoKey;
    return kTrue;
  }
  const csp::AlgInfo* alg = csp::FindAlg(algId);
  if (alg == nullptr || alg->unreachable) return Fail(NTE_BAD_ALGID);
  uint32_t bytes = alg->defaultBytes;
  if (alg->lengthFromFlags && !LengthFromFlags(*alg, dwFlags, alg->defaultBits, bytes)) return Fail(NTE_BAD_FLAGS);
  HCRYPTKEY key = 0;
  if (!GenerateSessionKey((dwFlags & CRYPT_EXPORTABLE) != 0, algId, bytes, &key)) return kFalse;
  if (alg->takesSalt && (dwFlags & CRYPT_CREATE_SALT) != 0) {
    // Zero salt up to 16 bytes of key and salt together (at most the record's 11).
    const size_t saltLength = bytes < 16 ? std::min<size_t>(16 - bytes, kMaxSalt) : 0;
    const uint8_t zeros[kMaxSalt] = {};
    if (!SetKeySalt(key, zeros, saltLength)) {
      // The key stays as generated, without salt; an RC4 key also leaves the key map (its
      // parameters are no longer answered, though it still encrypts).
      auto it = m_sessionKeys.find(key);
      if (it != m_sessionKeys.end()) {
        it->second.saltLen = 0;
        RandomBytes(it->second.salt, sizeof it->second.salt);
        if (alg->keyType == CKK_RC4) m_sessionKeys.erase(it);
      }
    }
  }
  *phKey = key;
  return kTrue;
}

BOOL CCspContext::GenerateKeyPair(bool exchange, DWORD dwFlags) {
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_BAD_KEYSET);
  if (Slot() == nullptr) return Fail(NTE_BAD_UID);
  if (!EnsureUserLogin()) return kFalse;
  // The login may have let the slot go: the container and the slot as they are now.
  container = GetContainer();
  CSlot* slot = Slot();
  if (!container) return Fail(NTE_BAD_KEYSET);
  if (slot == nullptr) return Fail(NTE_BAD_UID);

  const CK_ULONG bits = dwFlags > 0xFFFF ? dwFlags >> 16 : kDefaultModulusBits;
  const int publicKind = exchange ? kKindExchangePublic : kKindSignaturePublic;
  const int privateKind = exchange ? kKindExchangePrivate : kKindSignaturePrivate;
  const CK_OBJECT_HANDLE oldPublic = container->GetHandle(publicKind);
  const CK_OBJECT_HANDLE oldPrivate = container->GetHandle(privateKind);

  const std::string name = Narrow(container->GetName());
  if (name.empty()) return Fail(NTE_FAIL);
  const std::string id = name + (exchange ? "1" : "2");
  const uint8_t exponent[4] = {0x00, 0x01, 0x00, 0x01};
  CTemplate pub, priv;
  pub.Bool(CKA_TOKEN, true)
      .Bool(CKA_ENCRYPT, exchange)
      .Bool(CKA_VERIFY, true)
      .Bool(CKA_VERIFY_RECOVER, true)
      .Bool(CKA_WRAP, true)
      .Ulong(CKA_MODULUS_BITS, bits)
      .Text(CKA_ID, id.c_str(), true)
      .Text(CKA_CONTAINER_NAME, name.c_str(), true)
      .Bytes(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent);
  priv.Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, true)
      .Bool(CKA_SENSITIVE, true)
      .Bool(CKA_DECRYPT, exchange)
      .Bool(CKA_SIGN, true)
      .Bool(CKA_SIGN_RECOVER, true)
      .Bool(CKA_UNWRAP, true)
      .Text(CKA_ID, id.c_str(), true)
      .Text(CKA_CONTAINER_NAME, name.c_str(), true);
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE newPublic = 0, newPrivate = 0;
  // The new pair comes first, in a free key file of the token: a token with no free file keeps
  // its old pair and refuses.
  if (slot->GenerateKeyPair(&mechanism, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &newPublic, &newPrivate, 0,
                            true) != CKR_OK) {
    return Fail(SCARD_E_NO_MEMORY);
  }
  // The slot filed the new keys into the container by its name; the old ones go now.
  for (CK_OBJECT_HANDLE old : {oldPublic, oldPrivate}) {
    if (old == 0 || old == newPublic || old == newPrivate) continue;
    if (slot->DestroyObject(old, true) != CKR_OK) return Fail(NTE_FAIL);
  }
  return kTrue;
}

BOOL CCspContext::GenerateSessionKey(bool exportable, ALG_ID algId, uint32_t bytes, HCRYPTKEY* phKey) {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  const csp::AlgInfo* alg = csp::FindAlg(algId);
  if (alg == nullptr) return Fail(NTE_BAD_ALGID);
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
      .Ulong(CKA_KEY_TYPE, alg->keyType)
      .Bool(CKA_PRIVATE, false)
      .Bool(CKA_ENCRYPT, true)
      .Bool(CKA_DECRYPT, true)
      .Ulong(CKA_VALUE_LEN, bytes)
      .Bool(CKA_EXTRACTABLE, exportable);
  CK_MECHANISM mechanism{alg->genMechanism, nullptr, 0};
  CK_OBJECT_HANDLE handle = 0;
  // Session objects of a context belong to no PKCS#11 session: the context destroys them itself.
  const CK_RV rv = slot->GenerateKey(&mechanism, t.Data(), t.Count(), &handle, 0, true);
  if (rv == CKR_MECHANISM_INVALID) return Fail(NTE_BAD_ALGID);
  if (rv != CKR_OK) return Fail(NTE_FAIL);
  return AddSessionKey(handle, phKey);
}

BOOL CCspContext::CreateSessionKey(ALG_ID algId, const uint8_t* bytes, size_t length, HCRYPTKEY* phKey) {
  std::shared_ptr<CContainerObject> container = GetContainer();
  if (!container) container = ReattachContainer();
  if (!container) return Fail(NTE_FAIL);
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  const csp::AlgInfo* alg = csp::FindAlg(algId);
  if (alg == nullptr || alg->unreachable || !AlgOffered(*slot, *alg)) return Fail(NTE_BAD_ALGID);
  if (!csp::KeyLengthAllowed(*alg, length)) return Fail(NTE_BAD_DATA);
  // Such a key is a private object (the class's default): it is made for the logged-in user.
  if (!slot->IsUserLoggedIn()) {
    if (!EnsureUserLogin()) return kFalse;
    container = GetContainer();
    slot = Slot();
    if (!container) return Fail(NTE_FAIL);
    if (slot == nullptr) return Fail(NTE_BAD_UID);
  }
  const std::string name = Narrow(container->GetName());
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
      .Ulong(CKA_KEY_TYPE, alg->keyType)
      .Bool(CKA_TOKEN, false)
      .Bytes(CKA_ID, name.data(), name.size())
      .Bool(CKA_DECRYPT, true)
      .Bytes(CKA_VALUE, bytes, length);
  CK_OBJECT_HANDLE handle = 0;
  if (slot->CreateObject(t.Data(), t.Count(), &handle, 0, true) != CKR_OK) return Fail(NTE_FAIL);
  if (alg->keyType == CKK_RC2) m_rc2EffectiveBits = static_cast<uint32_t>(length * 8);
  return AddSessionKey(handle, phKey);
}

BOOL CCspContext::SetKeySalt(HCRYPTKEY hKey, const uint8_t* salt, size_t length) {
  CSlot* slot = Slot();
  auto record = m_sessionKeys.find(hKey);
  std::shared_ptr<Obj_base> object = slot ? slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey)) : nullptr;
  // Only the context's own session keys are rewritten; never an object on the token.
  if (record == m_sessionKeys.end() || !object || object->IsTokenObject()) return Fail(NTE_BAD_KEY);
  const CAttribute* value = object->FindAttribute(CKA_VALUE);
  if (value == nullptr || value->Length() > 16 || value->Length() < record->second.saltLen) return Fail(NTE_FAIL);
  const size_t keyLength = value->Length() - record->second.saltLen;
  if (length > kMaxSalt || keyLength + length > 16) return Fail(NTE_BAD_DATA);
  SecureBytes salted(value->Value(), value->Value() + keyLength);
  salted.insert(salted.end(), salt, salt + length);
  if (object->SetInternal(CKA_VALUE, salted.data(), salted.size()) != CKR_OK) return Fail(NTE_FAIL);
  if (object->HasAttribute(CKA_VALUE_LEN)) object->SetInternalUlong(CKA_VALUE_LEN, salted.size());
  CspSessionKey& r = record->second;
  std::memset(r.salt, 0, sizeof r.salt);
  if (length != 0) std::memcpy(r.salt, salt, length);
  r.saltLen = static_cast<uint32_t>(length);
  return kTrue;
}

// ---- Derivation

BOOL CCspContext::DeriveKey(ALG_ID algId, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint8_t algBytes[4] = {};
  DWORD algLength = sizeof algBytes;
  if (!GetHashParam(hBaseData, HP_ALGID, algBytes, &algLength, 0)) return kFalse;
  const ALG_ID hashAlg = platform::ByteReader::LoadU32Le(algBytes);
  SecureBytes value(kMaxDeriveValue);
  DWORD valueLength = kMaxDeriveValue;
  if (!GetHashParam(hBaseData, HP_HASHVAL, value.data(), &valueLength, 0)) return kFalse;
  value.resize(valueLength);

  const csp::AlgInfo* alg = csp::FindAlg(algId);
  if (alg == nullptr || alg->unreachable) return Fail(NTE_BAD_ALGID);
  uint32_t bytes = alg->deriveDefaultBits / 8;
  if (alg->takesSalt && !LengthFromFlags(*alg, dwFlags, alg->deriveDefaultBits, bytes)) return Fail(NTE_BAD_FLAGS);

  SecureBytes material = value;
  if (material.size() < bytes) {
    if (!ExtendHashValue(hashAlg, value.data(), value.size(), material)) return Fail(NTE_BAD_ALGID);
    // Still too short: no key, and a code of its own so the caller never reads a stale one.
    if (material.size() < bytes) return Fail(NTE_FAIL);
  }
  // With CRYPT_CREATE_SALT an RC2 or RC4 key takes the bytes after it as its salt (at most 11, and
  // 16 bytes of key and salt together); the value holds the key and then the salt, as after
  // KP_SALT.
  size_t salt = 0;
  if (alg->takesSalt && (dwFlags & CRYPT_CREATE_SALT) != 0 && bytes < 16) {
    salt = std::min({material.size() - bytes, kMaxSalt, size_t{16} - bytes});
  }
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  if (!AlgOffered(*slot, *alg)) return Fail(NTE_BAD_ALGID);
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
      .Ulong(CKA_KEY_TYPE, alg->keyType)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Bool(CKA_ENCRYPT, true)
      .Bool(CKA_DECRYPT, true)
      .Bytes(CKA_VALUE, material.data(), bytes + salt)
      .Ulong(CKA_VALUE_LEN, bytes + salt);
  CK_OBJECT_HANDLE handle = 0;
  if (slot->CreateObject(t.Data(), t.Count(), &handle, 0, true) != CKR_OK) return Fail(NTE_FAIL);
  HCRYPTKEY key = 0;
  if (!AddSessionKey(handle, &key)) return kFalse;
  if (salt != 0) {
    CspSessionKey& record = m_sessionKeys[key];
    std::memcpy(record.salt, material.data() + bytes, salt);
    record.saltLen = static_cast<uint32_t>(salt);
  }
  *phKey = key;
  return kTrue;
}

// ---- Destruction

BOOL CCspContext::DestroyKey(HCRYPTKEY hKey) {
  if (IsPseudo(hKey)) return kTrue;
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_FAIL);
  // An operation running with the key ends with it.
  if (m_encryptKeyType != kNoCipherKeyType && m_encryptKey == hKey) EndCipher(true);
  if (m_decryptKeyType != kNoCipherKeyType && m_decryptKey == hKey) EndCipher(false);
  const CK_OBJECT_HANDLE handle = static_cast<CK_OBJECT_HANDLE>(hKey);
  std::shared_ptr<Obj_base> object = slot->GetObjectByHandle(handle);
  if (!object) return Fail(NTE_FAIL);
  if (!object->IsTokenObject()) {
    CK_RV rv = slot->DestroyObject(handle, true);
    // A key of this context made for the user goes even after the user logged out.
    if (rv == CKR_USER_NOT_LOGGED_IN && m_sessionKeys.count(hKey) != 0) {
      slot->RemoveObject(handle);
      rv = CKR_OK;
    }
    if (rv != CKR_OK) return Fail(NTE_FAIL);
  }
  // A token object is never destroyed here: the handle is released and the key stays.
  m_sessionKeys.erase(hKey);
  return kTrue;
}

}  // namespace r7k
