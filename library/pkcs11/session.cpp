/*
 * Maps a session's write flag and its slot's login state to a PKCS#11 session state, and keeps the
 * session's guarded bookkeeping: the bit set of operations under way, the context-specific login
 * flag, and the object search. Every member here takes m_lock itself, except EndSearchLocked,
 * which expects its caller to hold it. A search is one FindInit, which captures the template and a
 * list of the slot's objects. Then come any number of FindObjects calls, each walking that list
 * from a saved position, and finally FindFinal.
 */
#include "pkcs11/session.h"

namespace r7k {

// A read-only session has no SO state. With readWrite false, state 13 gives CKS_RO_PUBLIC_SESSION;
// with readWrite true, it gives CKS_RW_SO_FUNCTIONS.
CK_STATE SessionState(bool readWrite, uint32_t slotLoginState) {
  // Login states of the slot: 13 the SO, 15 the user, anything else nobody.
  if (readWrite) {
    if (slotLoginState == 13) return CKS_RW_SO_FUNCTIONS;
    return slotLoginState == 15 ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  }
  return slotLoginState == 15 ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
}

CSession::CSession(CK_SLOT_ID slotId, bool readWrite) : m_slotId(slotId), m_readWrite(readWrite) {}

CSession::~CSession() = default;

CPkcs11Session::~CPkcs11Session() = default;

uint32_t CSession::GetOperations() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_operations;
}

bool CSession::CanLoginContextSpecific() const {
  const uint32_t ops = GetOperations();
  // This is an equality test, not a bit test. With encryption and digesting both under way (0x04 |
  // 0x02 = 0x06), no value matches and the login is refused.
  return ops == kOpEncrypt || ops == kOpDecrypt || ops == kOpSign;
}

std::shared_ptr<Obj_base> CSession::GetOperationKey() const {
  std::lock_guard<std::mutex> guard(m_lock);
  switch (m_operations) {
    case kOpEncrypt: return m_encrypt ? m_encrypt->Key() : nullptr;
    case kOpDecrypt: return m_decrypt ? m_decrypt->Key() : nullptr;
    case kOpSign: return m_sign ? m_sign->Key() : nullptr;
    default: return nullptr;
  }
}

void CSession::SetContextSpecificLogin(bool on) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_contextSpecificLogin = on;
}

bool CSession::HasContextSpecificLogin() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_contextSpecificLogin;
}

void CSession::EndSearchLocked() {
  m_operations &= ~kOpFind;
  m_searchTemplate.reset();
  m_searchObjects.clear();
  m_searchPosition = 0;
  m_searchNamesClass = false;
}

CK_RV CSession::FindInit(const CK_ATTRIBUTE* templ, CK_ULONG count) {
  if (templ == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> guard(m_lock);
  // The old search is ended before the check, so its own kOpFind bit never counts as another
  // operation. A call refused here still leaves no search behind.
  EndSearchLocked();
  if (m_operations != 0) return CKR_OPERATION_ACTIVE;
  IObjectSource* slot = GetObjectSource(static_cast<uint32_t>(m_slotId));
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (CK_RV rv = slot->RefreshObjects(); rv != CKR_OK) return rv;
  auto search = std::make_unique<Obj_base>(static_cast<uint32_t>(m_slotId));
  if (CK_RV rv = search->ReplaceAttributes(templ, count); rv != CKR_OK) return rv;
  m_searchNamesClass = search->Attributes().count(CKA_CLASS) != 0;
  m_searchTemplate = std::move(search);
  m_searchObjects = slot->ListObjects();
  m_operations |= kOpFind;
  return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count) {
  if (count == nullptr || (objects == nullptr && maxCount != 0)) return CKR_ARGUMENTS_BAD;
  *count = 0;
  std::lock_guard<std::mutex> guard(m_lock);
  if ((m_operations & kOpFind) == 0 || !m_searchTemplate) return CKR_OPERATION_NOT_INITIALIZED;
  // Returns before the cursor moves, so a zero-sized request skips nothing.
  if (maxCount == 0) return CKR_OK;
  IObjectSource* slot = GetObjectSource(static_cast<uint32_t>(m_slotId));
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const bool userLoggedIn = slot->IsUserLoggedIn();
  CK_ULONG found = 0;
  while (found < maxCount && m_searchPosition < m_searchObjects.size()) {
    // The position also advances past skipped objects, so each listed object is looked at once
    // across all FindObjects calls.
    const ObjectRef& ref = m_searchObjects[m_searchPosition++];
    const Obj_base& obj = *ref.object;
    if (obj.IsPrivate() && !userLoggedIn) continue;
    const CK_OBJECT_CLASS cls = obj.GetClass();
    if ((cls == CKO_MECHANISM || cls == CKO_VENDOR_KEY_CONTAINER) && !m_searchNamesClass) continue;
    if (!obj.MatchTemplate(*m_searchTemplate)) continue;
    objects[found++] = ref.handle;
  }
  *count = found;
  return CKR_OK;
}

CK_RV CSession::FindFinal() {
  std::lock_guard<std::mutex> guard(m_lock);
  if ((m_operations & kOpFind) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  EndSearchLocked();
  return CKR_OK;
}

}  // namespace r7k
