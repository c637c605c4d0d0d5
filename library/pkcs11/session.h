#pragma once
// The base of every session of the library: a PKCS#11 session of an application, or a provider
// context that runs its token work as a session of its slot. It knows its slot, whether it may
// write, which operations are under way, and it runs the object search.
//
// A session may be used by several threads of the application at once; its own state is guarded
// by its lock. The objects a search found are held by shared ownership, so that a refresh or a
// destroy elsewhere never frees what the search still walks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pkcs11/obj_base.h"
#include "pkcs11/object_source.h"
#include "pkcs11/pkcs11_types.h"

namespace r7k {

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

  CK_SLOT_ID GetSlotId() const { return m_slotId; }
  bool IsReadWrite() const { return m_readWrite; }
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

 protected:
  // Operation bits for the operations of derived classes; under the session's lock.
  void BeginOperation(uint32_t bit) { m_operations |= bit; }
  void EndOperation(uint32_t bit) { m_operations &= ~bit; }
  std::mutex& Lock() const { return m_lock; }
  uint32_t OperationsLocked() const { return m_operations; }

 private:
  void EndSearchLocked();

  const CK_SLOT_ID m_slotId;
  const bool m_readWrite;
  mutable std::mutex m_lock;
  uint32_t m_operations = 0;
  bool m_contextSpecificLogin = false;
  // The search under way.
  std::unique_ptr<Obj_base> m_searchTemplate;
  bool m_searchNamesClass = false;
  std::vector<ObjectRef> m_searchObjects;
  size_t m_searchPosition = 0;
};

// A session an application opened with C_OpenSession.
class CPkcs11Session : public CSession {
 public:
  using CSession::CSession;
  ~CPkcs11Session() override;
};

}  // namespace r7k
