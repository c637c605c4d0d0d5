// The cryptographic operations of a session: starting them by the partner rules, the login rule
// for private keys, and handing each step to its operation object.
#include <cstring>
#include <utility>

#include "device/token_device.h"
#include "pkcs11/key_slot.h"
#include "pkcs11/session.h"
#include "pkcs11/slot.h"

namespace r7k {

namespace {

// The operations that may run while one of these starts.
constexpr uint32_t kDecryptPartners = kOpDigest | kOpVerify;
// CheckStartLocked refuses when any running bit lies outside the partners. Example: DigestInit
// while an encryption runs gives 0x04 & ~(0x04 | 0x08) = 0, so the digest starts. While a signing
// runs, 0x10 survives the mask and the answer is CKR_OPERATION_ACTIVE.
constexpr uint32_t kDigestPartners = kOpEncrypt | kOpDecrypt;
constexpr uint32_t kSignPartners = kOpEncrypt;
constexpr uint32_t kVerifyPartners = kOpDecrypt;

}  // namespace

// The cached slot is used only while its id equals the session's current id, since a provider
// context can be rebound with SetSlotId. Otherwise the resolver is asked.
IObjectSource* CSession::ObjectSource() const {
  CSlot* slot = GetCachedSlot();
  const CK_SLOT_ID id = m_slotId.load();
  if (slot != nullptr && slot->GetSlotId() == id) return slot;
  return GetObjectSource(static_cast<uint32_t>(id));
}

// Same rule as ObjectSource, but answering the key-slot view of the slot.
IKeySlot* CSession::KeySlot() const {
  CSlot* slot = GetCachedSlot();
  const CK_SLOT_ID id = m_slotId.load();
  if (slot != nullptr && slot->GetSlotId() == id) return slot;
  return GetKeySlot(static_cast<uint32_t>(id));
}

CK_RV CSession::ResolveKeyLocked(CK_OBJECT_HANDLE handle, std::shared_ptr<CKeyBase>& key) const {
  IObjectSource* slot = ObjectSource();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  std::shared_ptr<Obj_base> obj = slot->GetObjectByHandle(handle);
  // Another process may have made, destroyed or changed the token's objects since this one last
  // looked (a failed refresh leaves the objects as they were); a session object is this process's
  // own and stands as it is.
  if (!obj || obj->IsTokenObject()) {
    // The lookup is retried after the refresh, so a token key made by another process since the
    // last look can be found.
    slot->RefreshObjects();
    obj = slot->GetObjectByHandle(handle);
  }
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  // A handle that names an object which is not a CKeyBase gives CKR_KEY_TYPE_INCONSISTENT rather
  // than an invalid-handle error.
  key = std::dynamic_pointer_cast<CKeyBase>(obj);
  return key ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV CSession::CheckStartLocked(uint32_t starting, uint32_t partners) const {
  // Only the mask is consulted. Example: with a digest (0x02) and a verification (0x20) running,
  // DecryptInit gives 0x22 & ~0x22 = 0, so decryption may start beside them.
  return (m_operations & ~partners) != 0 ? CKR_OPERATION_ACTIVE : CKR_OK;
}

CK_RV CSession::CheckKeyLocked(CK_OBJECT_HANDLE handle, const CKeyBase& key, bool needsLogin) const {
  IObjectSource* slot = ObjectSource();
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // A key destroyed (here or by another process), refreshed away or gone with its token ends what it
  // was used for. Only a token key can be destroyed by another process: a session key is looked up
  // as it stands.
  if (key.IsTokenObject()) slot->RefreshObjects();
  // The key must still answer to its handle after the refresh. The callers end the operation on
  // any error returned here.
  if (!slot->GetObjectByHandle(handle)) return CKR_KEY_HANDLE_INVALID;
  // A private key is usable when the user is logged in or, failing that, when this session holds a
  // context-specific login. The verification steps pass needsLogin false, so this rule never
  // applies to them.
  if (needsLogin && key.IsTrue(CKA_PRIVATE) && !slot->IsUserLoggedIn() && !m_contextSpecificLogin) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  return CKR_OK;
}

void CSession::EndCipherLocked(bool encrypt) {
  // The operation object is parked rather than freed, so the next EncryptInit or DecryptInit can
  // start it again.
  std::unique_ptr<CCipherOperation>& op = encrypt ? m_encrypt : m_decrypt;
  ParkCipherLocked(std::move(op));
  if (encrypt) {
    m_encryptKey = 0;
    m_operations &= ~kOpEncrypt;
  } else {
    m_decryptKey = 0;
    m_operations &= ~kOpDecrypt;
  }
}

void CSession::ParkCipherLocked(std::unique_ptr<CCipherOperation> op) {
  if (!op) return;
  // Release drops the operation's hold on its key before the object is kept. Only one spare is
  // kept: when one is already parked, this one is destroyed as op goes out of scope.
  op->Release();
  if (!m_spareCipher) m_spareCipher = std::move(op);
}

// Signing and verification objects are freed, not parked as cipher operations are.
void CSession::EndSignLocked(bool signing) {
  if (signing) {
    m_sign.reset();
    m_signKey = 0;
    m_operations &= ~kOpSign;
    m_contextSpecificLogin = false;  // it was for this one signature
  } else {
    m_verify.reset();
    m_verifyKey = 0;
    m_operations &= ~kOpVerify;
  }
}

// --- encryption and decryption ---

CK_RV CSession::EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::shared_ptr<CKeyBase> k;
  if (CK_RV rv = ResolveKeyLocked(key, k); rv != CKR_OK) return rv;
  // Takes the spare, if any, for Start to set up again. When Start fails, whatever it left in op
  // goes back to the spare slot.
  std::unique_ptr<CCipherOperation> op = std::move(m_spareCipher);
  if (CK_RV rv = CCipherOperation::Start(true, mechanism, std::move(k), op); rv != CKR_OK) {
    m_spareCipher = std::move(op);
    return rv;
  }
  // A new encryption replaces one under way.
  ParkCipherLocked(std::exchange(m_encrypt, std::move(op)));
  m_encryptKey = key;
  m_operations |= kOpEncrypt;
  return CKR_OK;
}

CK_RV CSession::DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (CK_RV rv = CheckStartLocked(kOpDecrypt, kDecryptPartners); rv != CKR_OK) return rv;
  std::shared_ptr<CKeyBase> k;
  if (CK_RV rv = ResolveKeyLocked(key, k); rv != CKR_OK) return rv;
  std::unique_ptr<CCipherOperation> op = std::move(m_spareCipher);
  if (CK_RV rv = CCipherOperation::Start(false, mechanism, std::move(k), op); rv != CKR_OK) {
    m_spareCipher = std::move(op);
    return rv;
  }
  // As in EncryptInit, a replaced decryption becomes the spare.
  ParkCipherLocked(std::exchange(m_decrypt, std::move(op)));
  m_decryptKey = key;
  m_operations |= kOpDecrypt;
  return CKR_OK;
}

// Each step first checks that the key still resolves and may be used, ending the operation if not.
// The operation object sets done when its outcome ends the operation; a length query or a short
// buffer leaves done false and the operation kept.
#define R7K_CIPHER_STEP(encrypt, call)                                                                      \
  std::lock_guard<std::mutex> guard(m_lock);                                                                \
  CCipherOperation* op = (encrypt) ? m_encrypt.get() : m_decrypt.get();                                     \
  if (op == nullptr) return CKR_OPERATION_NOT_INITIALIZED;                                                  \
  if (CK_RV rv = CheckKeyLocked((encrypt) ? m_encryptKey : m_decryptKey, *op->Key(), true); rv != CKR_OK) { \
    EndCipherLocked(encrypt);                                                                               \
    return rv;                                                                                              \
  }                                                                                                         \
  bool done = false;                                                                                        \
  const CK_RV rv = op->call;                                                                                \
  if (done) EndCipherLocked(encrypt);                                                                       \
  return rv

CK_RV CSession::Encrypt(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  // Single is the one-shot form, with all the data in one call.
  R7K_CIPHER_STEP(true, Single(data, length, out, outLen, done));
}
CK_RV CSession::EncryptUpdate(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  R7K_CIPHER_STEP(true, Update(data, length, out, outLen, done));
}
CK_RV CSession::EncryptFinal(uint8_t* out, CK_ULONG* outLen) { R7K_CIPHER_STEP(true, Final(out, outLen, done)); }
CK_RV CSession::Decrypt(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  R7K_CIPHER_STEP(false, Single(data, length, out, outLen, done));
}
CK_RV CSession::DecryptUpdate(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  R7K_CIPHER_STEP(false, Update(data, length, out, outLen, done));
}
CK_RV CSession::DecryptFinal(uint8_t* out, CK_ULONG* outLen) { R7K_CIPHER_STEP(false, Final(out, outLen, done)); }

#undef R7K_CIPHER_STEP

// --- digests ---

void CSession::EndDigestLocked() {
  // The ended digest becomes the spare, replacing any earlier one, together with its mechanism so
  // that DigestInit can tell whether it fits.
  if (m_digest) {
    m_spareDigest = std::move(m_digest);
    m_spareDigestMechanism = m_digestMechanism;
  }
  m_digestMechanism = 0;
  m_operations &= ~kOpDigest;
}

CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> guard(m_lock);
  if (CK_RV rv = CheckStartLocked(kOpDigest, kDigestPartners); rv != CKR_OK) return rv;
  // Checked before any object is taken, so an unknown mechanism leaves the spare in place.
  if (!IsDigestMechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  std::unique_ptr<CDigestBase> digest;
  // A spare of the same mechanism is reused, and Init below returns it to its starting state. A
  // spare of another mechanism stays parked.
  if (m_spareDigest && m_spareDigestMechanism == mechanism->mechanism) {
    digest = std::move(m_spareDigest);
  } else {
    digest = CreateDigestObject(mechanism->mechanism);
  }
  // A null from CreateDigestObject is answered as CKR_HOST_MEMORY.
  if (!digest) return CKR_HOST_MEMORY;
  if (CK_RV rv = digest->Init(); rv != CKR_OK) return rv;
  m_digest = std::move(digest);
  m_digestMechanism = mechanism->mechanism;
  m_operations |= kOpDigest;
  return CKR_OK;
}

CK_RV CSession::Digest(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_digest) return CKR_OPERATION_NOT_INITIALIZED;
  auto end = [this](CK_RV rv) {
    EndDigestLocked();
    return rv;
  };
  // Bad arguments end the digest, unlike a length query or a short buffer below.
  if (outLen == nullptr || (data == nullptr && length != 0)) return end(CKR_ARGUMENTS_BAD);
  const size_t needed = m_digest->GetDigestLength();
  // A length query feeds nothing: the call that follows digests the data once.
  if (out == nullptr || *outLen < needed) {
    const bool query = out == nullptr;
    *outLen = needed;
    return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  if (CK_RV rv = m_digest->Update(data, length); rv != CKR_OK) return end(rv);
  *outLen = needed;
  // The digest ends whether Final succeeds or not.
  return end(m_digest->Final(out));
}

CK_RV CSession::DigestUpdate(const uint8_t* data, CK_ULONG length) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_digest) return CKR_OPERATION_NOT_INITIALIZED;
  // A failed update, including null data with a nonzero length, ends the digest. Null data with
  // length zero is passed on to Update.
  const CK_RV rv = data == nullptr && length != 0 ? CKR_ARGUMENTS_BAD : m_digest->Update(data, length);
  if (rv != CKR_OK) EndDigestLocked();
  return rv;
}

CK_RV CSession::DigestFinal(uint8_t* out, CK_ULONG* outLen) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_digest) return CKR_OPERATION_NOT_INITIALIZED;
  if (outLen == nullptr) {
    EndDigestLocked();
    return CKR_ARGUMENTS_BAD;
  }
  const size_t needed = m_digest->GetDigestLength();
  // Same length rule as Digest: both answers keep the digest, so the caller can retry.
  if (out == nullptr || *outLen < needed) {
    const bool query = out == nullptr;
    *outLen = needed;
    return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  *outLen = needed;
  const CK_RV rv = m_digest->Final(out);
  EndDigestLocked();
  return rv;
}

// --- signing ---

// Starts a signing or a verification operation (by `kind`), remembering its key's handle.
CK_RV CSession::SignInitLocked(CSignOperation::Kind kind, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // Sign and sign-recover share m_sign, while verify and verify-recover share m_verify. The kind
  // stored in the operation tells the step functions which calls are allowed.
  const bool signing = kind == CSignOperation::Kind::kSign || kind == CSignOperation::Kind::kSignRecover;
  const uint32_t bit = signing ? kOpSign : kOpVerify;
  if (CK_RV rv = CheckStartLocked(bit, signing ? kSignPartners : kVerifyPartners); rv != CKR_OK) return rv;
  std::shared_ptr<CKeyBase> k;
  if (CK_RV rv = ResolveKeyLocked(key, k); rv != CKR_OK) return rv;
  std::unique_ptr<CSignOperation> op;
  // On failure nothing in the session changes, because the operation is stored only after Start
  // succeeds.
  if (CK_RV rv = CSignOperation::Start(kind, mechanism, std::move(k), op); rv != CKR_OK) return rv;
  (signing ? m_sign : m_verify) = std::move(op);
  (signing ? m_signKey : m_verifyKey) = key;
  m_operations |= bit;
  return CKR_OK;
}

CK_RV CSession::SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> guard(m_lock);
  return SignInitLocked(CSignOperation::Kind::kSign, mechanism, key);
}

CK_RV CSession::SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> guard(m_lock);
  return SignInitLocked(CSignOperation::Kind::kSignRecover, mechanism, key);
}

CK_RV CSession::SignStepLocked(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen, bool recover) {
  // A step must match the kind. Sign on a sign-recover operation, or SignRecover on a plain one,
  // answers CKR_OPERATION_NOT_INITIALIZED without ending it.
  const bool isRecover = m_sign && m_sign->GetKind() == CSignOperation::Kind::kSignRecover;
  if (!m_sign || isRecover != recover) return CKR_OPERATION_NOT_INITIALIZED;
  if (CK_RV rv = CheckKeyLocked(m_signKey, *m_sign->Key(), true); rv != CKR_OK) {
    EndSignLocked(true);
    return rv;
  }
  // Signing needs the slot's token device; without one, the signature ends with CKR_DEVICE_ERROR.
  IKeySlot* slot = KeySlot();
  device::CTokenDevice* device = slot != nullptr ? slot->GetTokenDevice() : nullptr;
  if (device == nullptr) {
    EndSignLocked(true);
    return CKR_DEVICE_ERROR;
  }
  bool done = false;
  // The operation is told whether the device offers CKM_RSA_PKCS in hardware.
  const CK_RV rv = m_sign->Sign(data, length, out, outLen, device->HasHardwareMechanism(CKM_RSA_PKCS), done);
  if (done) EndSignLocked(true);
  return rv;
}

CK_RV CSession::Sign(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  std::lock_guard<std::mutex> guard(m_lock);
  return SignStepLocked(data, length, out, outLen, false);
}

CK_RV CSession::SignRecover(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen) {
  std::lock_guard<std::mutex> guard(m_lock);
  return SignStepLocked(data, length, out, outLen, true);
}

CK_RV CSession::SignUpdate(const uint8_t* data, CK_ULONG length) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Only a plain signing takes parts; a sign-recover operation is answered here as not
  // initialized.
  if (!m_sign || m_sign->GetKind() != CSignOperation::Kind::kSign) return CKR_OPERATION_NOT_INITIALIZED;
  if (CK_RV rv = CheckKeyLocked(m_signKey, *m_sign->Key(), true); rv != CKR_OK) {
    EndSignLocked(true);
    return rv;
  }
  bool done = false;
  const CK_RV rv = m_sign->Update(data, length, done);
  if (done) EndSignLocked(true);
  return rv;
}

CK_RV CSession::SignFinal(uint8_t* out, CK_ULONG* outLen) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_sign || m_sign->GetKind() != CSignOperation::Kind::kSign) return CKR_OPERATION_NOT_INITIALIZED;
  if (CK_RV rv = CheckKeyLocked(m_signKey, *m_sign->Key(), true); rv != CKR_OK) {
    EndSignLocked(true);
    return rv;
  }
  // Unlike SignStepLocked, only the slot is needed here, not its device.
  if (KeySlot() == nullptr) {
    EndSignLocked(true);
    return CKR_DEVICE_ERROR;
  }
  bool done = false;
  const CK_RV rv = m_sign->SignFinal(out, outLen, done);
  if (done) EndSignLocked(true);
  return rv;
}

// --- verification ---

CK_RV CSession::VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> guard(m_lock);
  return SignInitLocked(CSignOperation::Kind::kVerify, mechanism, key);
}

CK_RV CSession::VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> guard(m_lock);
  return SignInitLocked(CSignOperation::Kind::kVerifyRecover, mechanism, key);
}

// Works as the cipher steps do, but with needsLogin false, so verifying never requires a login.
// The step must match the operation's kind, as for signing.
#define R7K_VERIFY_STEP(kind, call)                                                     \
  std::lock_guard<std::mutex> guard(m_lock);                                            \
  if (!m_verify || m_verify->GetKind() != (kind)) return CKR_OPERATION_NOT_INITIALIZED; \
  if (CK_RV rv = CheckKeyLocked(m_verifyKey, *m_verify->Key(), false); rv != CKR_OK) {  \
    EndSignLocked(false);                                                               \
    return rv;                                                                          \
  }                                                                                     \
  bool done = false;                                                                    \
  const CK_RV rv = m_verify->call;                                                      \
  if (done) EndSignLocked(false);                                                       \
  return rv

CK_RV CSession::Verify(const uint8_t* data, CK_ULONG length, const uint8_t* signature, CK_ULONG signatureLength) {
  // Verify is the one-shot form; VerifyUpdate and VerifyFinal form the multi-part path of the same
  // kind.
  R7K_VERIFY_STEP(CSignOperation::Kind::kVerify, Verify(data, length, signature, signatureLength, done));
}
CK_RV CSession::VerifyUpdate(const uint8_t* data, CK_ULONG length) {
  R7K_VERIFY_STEP(CSignOperation::Kind::kVerify, Update(data, length, done));
}
CK_RV CSession::VerifyFinal(const uint8_t* signature, CK_ULONG signatureLength) {
  R7K_VERIFY_STEP(CSignOperation::Kind::kVerify, VerifyFinal(signature, signatureLength, done));
}
CK_RV CSession::VerifyRecover(const uint8_t* signature, CK_ULONG signatureLength, uint8_t* out, CK_ULONG* outLen) {
  // VerifyRecover answers the recovered data under the same output-length rule as the other steps.
  R7K_VERIFY_STEP(CSignOperation::Kind::kVerifyRecover, VerifyRecover(signature, signatureLength, out, outLen, done));
}

#undef R7K_VERIFY_STEP

}  // namespace r7k
