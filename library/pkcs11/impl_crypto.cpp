// The cryptographic functions of a session: encryption, decryption, digests, signing and
// verification (with and without recovery), and the token's random numbers. They find the
// session and its slot, hold the slot's lock, apply the role rules, and leave the work to the
// session. They do not check that the library was initialised: an open session keeps working
// before C_Initialize and after C_Finalize.
#include "device/token_device.h"
#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/impl_call.h"
#include "pkcs11/session.h"
#include "pkcs11/session_table.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"

namespace r7k {

namespace {

// The session and its slot, the slot locked for the rest of the call.
class SessionCall {
 public:
  // Locks with checkToken false, so the token is neither checked nor its objects refreshed here.
  // The slot lock stays in m_lock until this object is destroyed at the end of the calling
  // function.
  explicit SessionCall(CK_SESSION_HANDLE handle) : m_rv(LockSessionSlot(handle, m_target, m_lock, false)) {}

  CK_RV Result() const { return m_rv; }
  // Call only after Result() is CKR_OK: on an early failure the target pointers stay null.
  CSession& Session() { return *m_target.session; }
  CSlot& Slot() { return *m_target.slot; }
  // The login half comes from the slot, shared by every session on it; the session supplies only
  // read-only or read-write.
  CK_STATE State() const { return SessionState(m_target.session->IsReadWrite(), m_target.slot->GetLoginState()); }

  // Decryption and signing: no SO session, and a login for a token key (or any key in the step).
  CK_RV CheckPrivateUse(bool tokenKey) const {
    // Example: a read-only public session gets CKR_OK for a session key and CKR_USER_NOT_LOGGED_IN
    // for a token key. A read-write SO session gets CKR_USER_TYPE_INVALID for either.
    const CK_STATE state = State();
    if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_TYPE_INVALID;
    const bool loggedIn = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    if (tokenKey && !loggedIn) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
  }

 private:
  // Declared before m_rv so that both are constructed before m_rv's initialiser passes them to
  // LockSessionSlot. Moving m_rv above them would hand that call unconstructed objects.
  SessionSlot m_target;
  std::optional<CSlotLockGuard> m_lock;
  CK_RV m_rv;
};

// The key's CKA_TOKEN, read before a decryption or a signature starts. The objects are refreshed
// first unless the handle names a session object (this process's own): a private key is in the
// slot's objects only from the first refresh after the login.
CK_RV KeyIsTokenObject(CSlot& slot, CK_OBJECT_HANDLE key, bool& token) {
  // The lookups and the refresh go through the slot's IObjectSource interface.
  IObjectSource* source = &slot;
  std::shared_ptr<Obj_base> obj = source->GetObjectByHandle(key);
  // Example: a session key found at once is used as is. A token key, even when found, is looked up
  // again after a refresh, so its CKA_TOKEN comes from the refreshed object.
  if (!obj || obj->IsTokenObject()) {
    source->RefreshObjects();
    obj = source->GetObjectByHandle(key);
  }
  // Still absent after the refresh: the handle names no object visible in this slot.
  if (!obj) return CKR_OBJECT_HANDLE_INVALID;
  const CAttribute* attr = obj->FindAttribute(CKA_TOKEN);
  // An object without CKA_TOKEN cannot be classified, so the operation does not start.
  if (attr == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  token = attr->IsTrue();
  return CKR_OK;
}

// Declares `call` in the caller's scope, so the slot lock is held until that function returns. A
// failed lock returns its code at once, and a function can use the macro only once.
#define R7K_SESSION_CALL(handle) \
  SessionCall call(handle);      \
  if (call.Result() != CKR_OK) return call.Result()

}  // namespace

// Encryption applies no role rule; mechanism and key are left to the session.
CK_RV C_EncryptInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  R7K_SESSION_CALL(session);
  return call.Session().EncryptInit(mechanism, key);
}

CK_RV C_EncryptImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                    unsigned char* encrypted_data, unsigned long* encrypted_data_len) {
  R7K_SESSION_CALL(session);
  return call.Session().Encrypt(data, data_len, encrypted_data, encrypted_data_len);
}

CK_RV C_EncryptUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                          unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().EncryptUpdate(part, part_len, encrypted_part, encrypted_part_len);
}

CK_RV C_EncryptFinalImpl(CK_SESSION_HANDLE session, unsigned char* last_encrypted_part,
                         unsigned long* last_encrypted_part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().EncryptFinal(last_encrypted_part, last_encrypted_part_len);
}

CK_RV C_DecryptInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  R7K_SESSION_CALL(session);
  bool token = false;
  // The key is looked up before the role rule runs, so an unknown key gives
  // CKR_OBJECT_HANDLE_INVALID even in an SO session.
  if (CK_RV rv = KeyIsTokenObject(call.Slot(), key, token); rv != CKR_OK) return rv;
  if (CK_RV rv = call.CheckPrivateUse(token); rv != CKR_OK) return rv;
  return call.Session().DecryptInit(mechanism, key);
}

CK_RV C_DecryptImpl(CK_SESSION_HANDLE session, unsigned char* encrypted_data, unsigned long encrypted_data_len,
                    unsigned char* data, unsigned long* data_len) {
  R7K_SESSION_CALL(session);
  // Passing true demands a user login whatever key DecryptInit accepted. For example, a session
  // key in a public session passes DecryptInit but fails here with CKR_USER_NOT_LOGGED_IN.
  if (CK_RV rv = call.CheckPrivateUse(true); rv != CKR_OK) return rv;
  return call.Session().Decrypt(encrypted_data, encrypted_data_len, data, data_len);
}

// The update and final steps apply no role rule.
CK_RV C_DecryptUpdateImpl(CK_SESSION_HANDLE session, unsigned char* encrypted_part, unsigned long encrypted_part_len,
                          unsigned char* part, unsigned long* part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().DecryptUpdate(encrypted_part, encrypted_part_len, part, part_len);
}

CK_RV C_DecryptFinalImpl(CK_SESSION_HANDLE session, unsigned char* last_part, unsigned long* last_part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().DecryptFinal(last_part, last_part_len);
}

// Digesting takes no key and applies no role rule.
CK_RV C_DigestInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  R7K_SESSION_CALL(session);
  return call.Session().DigestInit(mechanism);
}

CK_RV C_DigestImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* digest,
                   unsigned long* digest_len) {
  R7K_SESSION_CALL(session);
  return call.Session().Digest(data, data_len, digest, digest_len);
}

CK_RV C_DigestUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().DigestUpdate(part, part_len);
}

CK_RV C_DigestFinalImpl(CK_SESSION_HANDLE session, unsigned char* digest, unsigned long* digest_len) {
  R7K_SESSION_CALL(session);
  return call.Session().DigestFinal(digest, digest_len);
}

CK_RV C_SignInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  R7K_SESSION_CALL(session);
  bool token = false;
  // Same order as DecryptInit: key lookup and its refresh, then the role rule on the key's
  // CKA_TOKEN.
  if (CK_RV rv = KeyIsTokenObject(call.Slot(), key, token); rv != CKR_OK) return rv;
  if (CK_RV rv = call.CheckPrivateUse(token); rv != CKR_OK) return rv;
  return call.Session().SignInit(mechanism, key);
}

CK_RV C_SignImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* signature,
                 unsigned long* signature_len) {
  R7K_SESSION_CALL(session);
  // As in C_DecryptImpl, the single-part call demands a user login and rejects an SO session.
  if (CK_RV rv = call.CheckPrivateUse(true); rv != CKR_OK) return rv;
  return call.Session().Sign(data, data_len, signature, signature_len);
}

// The update and final steps apply no role rule.
CK_RV C_SignUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().SignUpdate(part, part_len);
}

CK_RV C_SignFinalImpl(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long* signature_len) {
  R7K_SESSION_CALL(session);
  return call.Session().SignFinal(signature, signature_len);
}

// No key lookup or role rule here, unlike C_SignInitImpl; the key is left to the session.
CK_RV C_SignRecoverInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  R7K_SESSION_CALL(session);
  return call.Session().SignRecoverInit(mechanism, key);
}

CK_RV C_SignRecoverImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                        unsigned char* signature, unsigned long* signature_len) {
  R7K_SESSION_CALL(session);
  return call.Session().SignRecover(data, data_len, signature, signature_len);
}

// Verification applies no role rule at any step, with or without recovery.
CK_RV C_VerifyInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  R7K_SESSION_CALL(session);
  return call.Session().VerifyInit(mechanism, key);
}

CK_RV C_VerifyImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* signature,
                   unsigned long signature_len) {
  R7K_SESSION_CALL(session);
  return call.Session().Verify(data, data_len, signature, signature_len);
}

CK_RV C_VerifyUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  R7K_SESSION_CALL(session);
  return call.Session().VerifyUpdate(part, part_len);
}

CK_RV C_VerifyFinalImpl(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long signature_len) {
  R7K_SESSION_CALL(session);
  return call.Session().VerifyFinal(signature, signature_len);
}

CK_RV C_VerifyRecoverInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  R7K_SESSION_CALL(session);
  return call.Session().VerifyRecoverInit(mechanism, key);
}

CK_RV C_VerifyRecoverImpl(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long signature_len,
                          unsigned char* data, unsigned long* data_len) {
  R7K_SESSION_CALL(session);
  return call.Session().VerifyRecover(signature, signature_len, data, data_len);
}

CK_RV GenerateRandomBody(CK_SESSION_HANDLE session, unsigned char* random_data, unsigned long random_len) {
  CLibraryContext& context = GetLibraryContext();
  // The only function in this file that checks initialisation, and it does so before taking the
  // slot lock.
  if (!context.GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  R7K_SESSION_CALL(session);
  // Needed because SessionCall locked without checkToken; a missing token returns its error before
  // the device is touched.
  if (CK_RV rv = call.Slot().CheckTokenPresent(); rv != CKR_OK) return rv;
  device::CTokenDevice* device = call.Slot().GetTokenDevice();
  // A slot with no device, or whose token went away, answers CKR_GENERAL_ERROR rather than a
  // token-absent code.
  if (device == nullptr || !call.Slot().IsTokenPresent()) return CKR_GENERAL_ERROR;
  // The device's result is returned unchanged.
  return device->GetRandom(random_data, random_len);
}

#undef R7K_SESSION_CALL

}  // namespace r7k
