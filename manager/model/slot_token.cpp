/*
 * Keeps one CSlotToken per slot of the bound library, filled from C_GetSlotInfo and
 * C_GetTokenInfo, in the map that Refresh builds from the slot list and TokenChanged updates on
 * token events. Each slot object opens its own reference to the library file and reads the
 * auxiliary list through it; when the object is deleted, that reference moves to a store that
 * lasts until exit. Object enumeration runs on the shared g_loginSession, while OpenSession caches
 * a separate read-write session per slot. Every call goes through P11(), so each method does
 * nothing useful until CPkcs11Library::Load has succeeded.
 */
#include "manager/model/slot_token.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "manager/model/pkcs11_library.h"

namespace r7k::manager {

// All three start at slot 0; Refresh sets the first two.
std::atomic<CK_SLOT_ID> g_selectedSlot{0};
std::atomic<CK_SLOT_ID> g_currentSlot{0};
std::atomic<CK_SLOT_ID> g_lastEventSlot{0};
// 0 stands for no session; SessionAlive answers false for it.
CK_SESSION_HANDLE g_loginSession = 0;
bool g_loggedIn = false;
bool g_defaultPageShown = false;

namespace {

// The library references of deleted slot objects: kept (one per file name) until the process ends,
// so the library is never released under a token object's auxiliary list.
void KeepUntilExit(std::unique_ptr<platform::Module> module, const std::string& name) {
  // Function-local statics, built on first use; the lock serialises concurrent deletions.
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<platform::Module>> kept;
  std::lock_guard guard(lock);
  // Only the first module per path is stored; a later one for the same path is destroyed when this
  // function returns.
  auto& slot = kept[name];
  if (!slot) slot = std::move(module);
}

// A text of the token's UTF-8 fields; invalid bytes are kept as they are.
std::string Field(const CK_UTF8CHAR* field, size_t size) { return TrimField(field, size); }

// The two-call read of a template: lengths first, then buffers of length + 1. False when either
// call fails or an attribute is absent (-1).
bool ReadTemplate(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  std::vector<CK_ATTRIBUTE>& tmpl, std::vector<std::vector<uint8_t>>& values) {
  // The first call must see null buffers so that the library only reports lengths.
  for (auto& a : tmpl) {
    a.pValue = nullptr;
    a.ulValueLen = 0;
  }
  if (p11->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size()) != CKR_OK) return false;
  values.assign(tmpl.size(), {});
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return false;
    // One spare byte per buffer: a value that fills it has grown between the calls, and the check
    // below rejects it. E.g. a length of 5 gives a 6-byte buffer, and a second answer of 6 fails.
    values[i].assign(tmpl[i].ulValueLen + 1, 0);
    tmpl[i].pValue = values[i].data();
  }
  if (p11->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size()) != CKR_OK) return false;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || tmpl[i].ulValueLen >= values[i].size()) return false;
    // Drops the spare byte, leaving exactly the reported length.
    values[i].resize(tmpl[i].ulValueLen);
  }
  return true;
}

}  // namespace

std::string TrimField(const CK_UTF8CHAR* field, size_t size) {
  // The bytes are copied as they are, embedded NULs included.
  std::string text(reinterpret_cast<const char*>(field), size);
  size_t end = text.find_last_not_of(' ');
  // An all-blank field gives npos and becomes empty; e.g. "abc  " of size 5 keeps 3 bytes.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

CSlotToken::~CSlotToken() {
  // Hands the module to the process-wide store under the library path instead of releasing it.
  if (module_) KeepUntilExit(std::move(module_), CPkcs11Library::Instance().LibraryPath());
}

bool CSlotToken::Open() {
  // A slot without its own module and auxiliary list is not opened; a missing token is not a
  // failure.
  if (!ReadSlotInfo() || !LoadAuxFunctions()) return false;
  if (tokenPresent) ReadTokenInfo();
  return true;
}

bool CSlotToken::ReadSlotInfo() {
  CK_FUNCTION_LIST* p11 = P11();
  if (!p11) return false;
  CK_SLOT_INFO info{};
  if (p11->C_GetSlotInfo(slotId, &info) != CKR_OK) return false;
  description = Field(info.slotDescription, sizeof info.slotDescription);
  manufacturer = Field(info.manufacturerID, sizeof info.manufacturerID);
  slotHardware = info.hardwareVersion;
  slotFirmware = info.firmwareVersion;
  slotFlags = info.flags;
  // ReadTokenInfo depends on this flag, so ReadSlotInfo must run first.
  tokenPresent = (info.flags & CKF_TOKEN_PRESENT) != 0;
  return true;
}

bool CSlotToken::ReadTokenInfo() {
  if (!tokenPresent) return false;
  CK_FUNCTION_LIST* p11 = P11();
  // Without a function list it still answers true and leaves tokenInfoRead unchanged.
  if (!p11) return true;
  CK_TOKEN_INFO info{};
  tokenInfoRead = p11->C_GetTokenInfo(slotId, &info) == CKR_OK;
  if (!tokenInfoRead) return true;
  label = Field(info.label, sizeof info.label);
  utcTime = Field(info.utcTime, sizeof info.utcTime);
  model = Field(info.model, sizeof info.model);
  // Unlike the other text fields, the serial number keeps its trailing blanks: all 16 bytes.
  serialNumber = std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  tokenHardware = info.hardwareVersion;
  tokenFirmware = info.firmwareVersion;
  totalPrivateMemory = info.ulTotalPrivateMemory;
  freePrivateMemory = info.ulFreePrivateMemory;
  freePublicMemory = info.ulFreePublicMemory;
  totalPublicMemory = info.ulTotalPublicMemory;
  minPinLength = info.ulMinPinLen;
  maxPinLength = info.ulMaxPinLen;
  rwSessionCount = info.ulRwSessionCount;
  maxRwSessionCount = info.ulMaxRwSessionCount;
  sessionCount = info.ulSessionCount;
  maxSessionCount = info.ulMaxSessionCount;
  tokenFlags = info.flags;
  userPinLocked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
  return true;
}

void CSlotToken::RefreshTokenInfo() {
  if (tokenPresent) ReadTokenInfo();
}

bool CSlotToken::LoadAuxFunctions() {
  // A slot object opens the library at most once; later calls keep what they have.
  if (module_) return true;
  auto module = std::make_unique<platform::Module>(CPkcs11Library::Instance().LibraryPath());
  if (!module->loaded()) return false;
  module_ = std::move(module);
  if (auxList) return true;
  auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(module_->Symbol("E_GetAuxFunctionList"));
  void* aux = nullptr;
  if (!getAux || getAux(&aux) != CKR_OK) return false;
  auxList = static_cast<AuxFunctionList*>(aux);
  return true;
}

CK_RV CSlotToken::OpenSession(CK_SESSION_HANDLE* session) {
  if (!session) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST* p11 = P11();
  if (!p11) return CKR_GENERAL_ERROR;
  // The session is opened once per slot object and reused; TokenChanged clears it once the library
  // has ended it.
  if (objectSession) {
    *session = objectSession;
    return CKR_OK;
  }
  CK_SESSION_HANDLE h = 0;
  // No notification callback; PKCS#11 requires CKF_SERIAL_SESSION on every session.
  CK_RV rv = p11->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return rv;
  objectSession = h;
  *session = h;
  return CKR_OK;
}

bool CSlotToken::FindObjects() {
  objects.clear();
  CK_FUNCTION_LIST* p11 = P11();
  if (!p11) return false;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE filter{CKA_TOKEN, &yes, 1};
  // A search that cannot start is not an error: the list stays empty and true is returned.
  if (p11->C_FindObjectsInit(g_loginSession, &filter, 1) != CKR_OK) return true;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG count = 0;
    // One handle per call; the loop ends on a failing call or when no object is left.
    if (p11->C_FindObjects(g_loginSession, &h, 1, &count) != CKR_OK || count == 0) break;
    std::vector<CK_ATTRIBUTE> classTmpl{{CKA_CLASS, nullptr, 0}};
    std::vector<std::vector<uint8_t>> values;
    // Objects whose attributes cannot be read, or whose class is not exactly one CK_ULONG wide,
    // are skipped.
    if (!ReadTemplate(p11, g_loginSession, h, classTmpl, values) || values[0].size() != sizeof(CK_ULONG)) continue;
    CK_OBJECT_CLASS cls = 0;
    std::memcpy(&cls, values[0].data(), sizeof cls);
    // Only classes 0 to 3 (data, certificate, public key, private key) are listed.
    if (cls > CKO_PRIVATE_KEY) continue;
    ObjectListEntry entry;
    entry.handle = h;
    entry.objectClass = cls;
    std::vector<CK_ATTRIBUTE> tmpl;
    // Data objects are read by label only; the others by container name, label and CKA_ID, in the
    // order the indexes below rely on.
    if (cls == CKO_DATA) tmpl = {{CKA_LABEL, nullptr, 0}};
    else tmpl = {{CKA_CONTAINER_NAME, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
    if (!ReadTemplate(p11, g_loginSession, h, tmpl, values)) continue;
    if (cls == CKO_DATA) {
      entry.label.assign(values[0].begin(), values[0].end());
    } else {
      entry.containerName = values[0];
      entry.label.assign(values[1].begin(), values[1].end());
      entry.id = values[2];
    }
    objects.push_back(std::move(entry));
  }
  // Closes the search once after the loop, so the login session can start the next one.
  p11->C_FindObjectsFinal(g_loginSession);
  return true;
}

CSlotTokenMap& CSlotTokenMap::Instance() {
  static CSlotTokenMap map;
  return map;
}

bool CSlotTokenMap::Refresh() {
  CK_FUNCTION_LIST* p11 = P11();
  if (!p11) return false;
  CK_ULONG n = 0;
  // A sizing call over all slots, with or without a token.
  if (p11->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK) return false;
  if (n == 0) return true;
  std::vector<CK_SLOT_ID> ids(n);
  CK_ULONG second = n;
  // If the count changed between the calls, the list is not trusted and no slot object is made.
  if (p11->C_GetSlotList(CK_FALSE, ids.data(), &second) != CKR_OK || second != n) return false;
  // UpdateSlot leaves known slots alone, so a repeated Refresh only adds new slots.
  for (CK_SLOT_ID id : ids) UpdateSlot(id);
  const CK_SLOT_ID first = ids.front();
  CK_ULONG third = n;
  // The list is read a third time after the slot objects are made; if that call fails, no slot is
  // tested and the first slot is chosen.
  if (p11->C_GetSlotList(CK_FALSE, ids.data(), &third) != CKR_OK) third = 0;
  ids.resize(std::min<CK_ULONG>(third, n));
  bool found = false;
  // Every slot whose token answers overwrites the choice, so the last one wins; e.g. slots 1, 4
  // and 7 with tokens in 1 and 4 select 4.
  for (CK_SLOT_ID id : ids) {
    CK_TOKEN_INFO info{};
    if (p11->C_GetTokenInfo(id, &info) == CKR_OK) {
      g_selectedSlot = id;
      g_currentSlot = id;
      found = true;
    }
  }
  if (!found) {
    g_selectedSlot = first;
    g_currentSlot = first;
  }
  return true;
}

CSlotToken* CSlotTokenMap::Find(CK_SLOT_ID slot) const {
  auto it = map_.find(slot);
  return it == map_.end() ? nullptr : it->second.get();
}

void CSlotTokenMap::UpdateSlot(CK_SLOT_ID slot) {
  // A known slot is never rebuilt here; TokenChanged rereads it instead.
  if (map_.count(slot)) return;
  CK_FUNCTION_LIST* p11 = P11();
  if (!p11) return;
  CK_SLOT_INFO info{};
  if (p11->C_GetSlotInfo(slot, &info) != CKR_OK) return;
  auto token = std::make_unique<CSlotToken>(slot);
  // A slot that fails to open is not stored, so a later UpdateSlot tries again.
  if (!token->Open()) return;
  map_.emplace(slot, std::move(token));
}

void CSlotTokenMap::TokenChanged(CK_SLOT_ID slot) {
  auto it = map_.find(slot);
  if (it == map_.end()) {
    UpdateSlot(slot);
    return;
  }
  // Another token, or the same one initialised afresh by another program: the library ended the
  // sessions of the token before, and with them went its objects. Its facts are read again either way.
  CSlotToken& token = *it->second;
  // Only a session the library no longer knows is dropped, together with the cached object list.
  if (token.objectSession != 0 && !SessionAlive(token.objectSession)) {
    token.objectSession = 0;
    token.objects.clear();
  }
  // Token facts are read only when the slot read succeeds and reports a token.
  if (token.ReadSlotInfo() && token.tokenPresent) token.ReadTokenInfo();
}

bool SessionAlive(CK_SESSION_HANDLE session) {
  CK_FUNCTION_LIST* p11 = P11();
  CK_SESSION_INFO info{};
  // C_GetSessionInfo is called only with a bound library and a non-zero handle.
  return p11 && session != 0 && p11->C_GetSessionInfo(session, &info) == CKR_OK;
}

bool CSlotTokenMap::Free() {
  // Deleting the slot objects moves their library references into the exit store.
  map_.clear();
  return true;
}

}  // namespace r7k::manager
