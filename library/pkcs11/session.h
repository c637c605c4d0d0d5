#pragma once
// The base of every session of the library: a PKCS#11 session of an application, or a provider
// context that runs its token work as a session of its slot. It knows its slot, whether it may
// write, which operations are under way, and it runs the object search.
//
// A session may be used by several threads of the application at once; its own state is guarded
// by its lock. The objects a search found are held by shared ownership, so that a refresh or a
// destroy elsewhere never frees what the search still walks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pkcs11/cipher_operation.h"
#include "pkcs11/digest_objects.h"
#include "pkcs11/obj_base.h"
#include "pkcs11/object_source.h"
#include "pkcs11/sign_operation.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

class CSlot;
class IKeySlot;

// The operations a session can have under way.
enum SessionOperation : uint32_t {
  kOpFind = 0x01,
  kOpDigest = 0x02,
  kOpEncrypt = 0x04,
  kOpDecrypt = 0x08,
  kOpSign = 0x10,    // signing and signing with recovery
  kOpVerify = 0x20,  // verification and verification with recovery
};

// The CK_SESSION_INFO state of a session from its write flag and its slot's login state.
CK_STATE SessionState(bool readWrite, uint32_t slotLoginState);

class CSession {
 public:
  CSession(CK_SLOT_ID slotId, bool readWrite);
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_SLOT_ID GetSlotId() const { return m_slotId.load(); }
  // The slot object the last call on the session found for its slot id (impl_call.cpp), so that the
  // next call need not look it up: a slot object lives as long as the slot manager beside the
  // session table that holds the session. Null before the first call; a caller checks that its id
  // is still the session's.
  CSlot* GetCachedSlot() const { return m_cachedSlot.load(std::memory_order_acquire); }
  void SetCachedSlot(CSlot* slot) const { m_cachedSlot.store(slot, std::memory_order_release); }
  bool IsReadWrite() const { return m_readWrite; }
  // The token the session was opened with (the slot's token generation then); a session whose
  // token was removed since is closed. kAnyToken: not tied to one.
  static constexpr uint64_t kAnyToken = ~uint64_t{0};
  void SetTokenGeneration(uint64_t generation) { m_tokenGeneration.store(generation); }
  uint64_t GetTokenGeneration() const { return m_tokenGeneration.load(); }
  uint32_t GetOperations() const;

  // C_Login with CKU_CONTEXT_SPECIFIC: allowed while exactly one encryption, decryption or signing
  // runs; the flag lets that one operation use its private key.
  bool CanLoginContextSpecific() const;
  // The key of the operation that a context-specific login is for; null when there is none.
  virtual std::shared_ptr<Obj_base> GetOperationKey() const;
  void SetContextSpecificLogin(bool on);
  bool HasContextSpecificLogin() const;

  // The object search. FindInit ends a search of its own first and refuses while any other
  // operation runs (CKR_OPERATION_ACTIVE); an empty template matches every object. Private objects
  // are found only while the user is logged in; mechanism and container objects only when the
  // template names CKA_CLASS.
  CK_RV FindInit(const CK_ATTRIBUTE* templ, CK_ULONG count);
  CK_RV FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count);
  CK_RV FindFinal();

  // Attributes of the objects of the session's slot (session_attributes.cpp); the caller holds the
  // slot's lock. CheckSensitive marks the entries that may not be read (length
  // CK_UNAVAILABLE_INFORMATION) and answers CKR_ATTRIBUTE_SENSITIVE when there are any; the
  // attribute read answers every other entry all the same. SetAttributeValue is all-or-nothing: a
  // failing entry or a failing write-back of a token object leaves the object as it was.
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count);
  CK_RV CheckSensitive(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count);
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* templ, CK_ULONG count);
  CK_RV GetAttributeBool(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, bool* out);

  // The cryptographic operations. The key is a handle of the session's slot. The step functions
  // answer the output convention: a null output gives the length and keeps the operation, a short
  // one the length and CKR_BUFFER_TOO_SMALL and keeps it; any other outcome ends it. A private key
  // is used only while the user is logged in or after a context-specific login on this session.
  CK_RV EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Encrypt(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV EncryptUpdate(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV EncryptFinal(uint8_t* out, CK_ULONG* outLen);
  CK_RV DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Decrypt(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV DecryptUpdate(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV DecryptFinal(uint8_t* out, CK_ULONG* outLen);
  CK_RV DigestInit(const CK_MECHANISM* mechanism);
  CK_RV Digest(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV DigestUpdate(const uint8_t* data, CK_ULONG length);
  CK_RV DigestFinal(uint8_t* out, CK_ULONG* outLen);
  CK_RV SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Sign(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV SignUpdate(const uint8_t* data, CK_ULONG length);
  CK_RV SignFinal(uint8_t* out, CK_ULONG* outLen);
  CK_RV SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV SignRecover(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen);
  CK_RV VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Verify(const uint8_t* data, CK_ULONG length, const uint8_t* signature, CK_ULONG signatureLength);
  CK_RV VerifyUpdate(const uint8_t* data, CK_ULONG length);
  CK_RV VerifyFinal(const uint8_t* signature, CK_ULONG signatureLength);
  CK_RV VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV VerifyRecover(const uint8_t* signature, CK_ULONG signatureLength, uint8_t* out, CK_ULONG* outLen);

 protected:
  // A provider context is bound to its slot after it was made.
  void SetSlotId(CK_SLOT_ID id) { m_slotId.store(id); }
  // Operation bits for the operations of derived classes; under the session's lock.
  void BeginOperation(uint32_t bit) { m_operations |= bit; }
  void EndOperation(uint32_t bit) { m_operations &= ~bit; }
  std::mutex& Lock() const { return m_lock; }
  uint32_t OperationsLocked() const { return m_operations; }

 private:
  void EndSearchLocked();
  // The objects and the keys of the session's slot: the slot object its calls found while that is
  // still the session's slot (no lookup), else what the resolvers answer for the slot id.
  IObjectSource* ObjectSource() const;
  IKeySlot* KeySlot() const;
  // The key of a handle in the session's slot.
  CK_RV ResolveKeyLocked(CK_OBJECT_HANDLE handle, std::shared_ptr<CKeyBase>& key) const;
  // Refuses to start when an operation other than the partners (and the one being replaced) runs.
  CK_RV CheckStartLocked(uint32_t starting, uint32_t partners) const;
  // Before a step: the key is still an object of the slot, and a private key may be used.
  CK_RV CheckKeyLocked(CK_OBJECT_HANDLE handle, const CKeyBase& key, bool needsLogin) const;
  void EndCipherLocked(bool encrypt);
  // Keeps an operation object that ended for the next encryption or decryption to start again.
  void ParkCipherLocked(std::unique_ptr<CCipherOperation> op);
  void EndSignLocked(bool signing);
  // Ends the digest; its object is kept for the next digest of the same mechanism.
  void EndDigestLocked();
  CK_RV SignInitLocked(CSignOperation::Kind kind, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV SignStepLocked(const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLen, bool recover);

  std::atomic<CK_SLOT_ID> m_slotId;
  mutable std::atomic<CSlot*> m_cachedSlot{nullptr};
  std::atomic<uint64_t> m_tokenGeneration{kAnyToken};
  const bool m_readWrite;
  mutable std::mutex m_lock;
  uint32_t m_operations = 0;
  bool m_contextSpecificLogin = false;
  // The search under way.
  std::unique_ptr<Obj_base> m_searchTemplate;
  bool m_searchNamesClass = false;
  std::vector<ObjectRef> m_searchObjects;
  size_t m_searchPosition = 0;
  // The operations under way, each with the handle of its key.
  std::unique_ptr<CCipherOperation> m_encrypt, m_decrypt;
  std::unique_ptr<CCipherOperation> m_spareCipher;  // one that ended, without its key
  CK_OBJECT_HANDLE m_encryptKey = 0, m_decryptKey = 0;
  std::unique_ptr<CSignOperation> m_sign, m_verify;
  CK_OBJECT_HANDLE m_signKey = 0, m_verifyKey = 0;
  std::unique_ptr<CDigestBase> m_digest;
  CK_MECHANISM_TYPE m_digestMechanism = 0;
  // The object of the last digest that ended, started again by the next DigestInit of its mechanism
  // rather than made anew.
  std::unique_ptr<CDigestBase> m_spareDigest;
  CK_MECHANISM_TYPE m_spareDigestMechanism = 0;
};

// A session an application opened with C_OpenSession.
class CPkcs11Session : public CSession {
 public:
  using CSession::CSession;
  ~CPkcs11Session() override;
};

}  // namespace r7k
