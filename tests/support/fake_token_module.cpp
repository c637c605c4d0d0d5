// A scripted PKCS#11 module (see fake_token_module.h). Built three times: complete, without
// E_GetAuxFunctionList (FAKE_TOKEN_NO_AUX) and without C_GetFunctionList (FAKE_TOKEN_NO_LIST).
#include "support/fake_token_module.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkcs11/aux_interface.h"

namespace {
using namespace r7k;
using r7k::test::FakeObject;
using r7k::test::FakeSlot;

// Every field is guarded by lock, and each entry point and Control method holds it for its whole
// body. Object handles are positions in objects plus one. A destroyed handle is listed in
// destroyed rather than erased from objects, so later handles keep their numbers and LiveObjects
// can still report by handle.
struct State {
  std::mutex lock;
  bool initialized = false;
  std::vector<FakeSlot> slots;
  std::vector<std::vector<CK_SLOT_ID>> listSequence;
  // Counts C_GetSlotList calls answered from listSequence; it is the index into that sequence,
  // clamped to its last entry.
  int listCalls = 0;
  std::map<std::string, std::map<int, CK_RV>> scripts;  // function -> call (0: every) -> result
  std::map<std::string, int> calls;
  std::vector<std::string> log;
  // Slot ids queued by QueueEvent, handed out oldest first by the non-blocking C_WaitForSlotEvent.
  std::vector<CK_SLOT_ID> events;
  std::vector<FakeObject> objects;
  std::vector<FakeObject> lastTemplate;
  // Handles matched by the last C_FindObjectsInit and not yet handed out; C_FindObjects takes them
  // from the front.
  std::vector<CK_OBJECT_HANDLE> found;
  bool finding = false;
  // Session handles start at 1 and only grow; Reset leaves this counter alone, so handles stay
  // distinct across tests in one process.
  CK_SESSION_HANDLE nextSession = 1;
  uint8_t soTriesLeft = 10, userTriesLeft = 10;
  std::map<std::string, std::vector<std::string>> arguments;  // function -> its last call's arguments
  std::vector<r7k::test::FakeTemplate> created;
  std::vector<CK_OBJECT_HANDLE> destroyed;
};

// A function-local static, so the state is built on first use by any entry point or by
// FakeToken_Control, whatever the order in which static objects are initialised.
State& S() {
  static State state;
  return state;
}

// Counts and logs the call; a scripted result for it, or CKR_OK to go on.
CK_RV Enter(State& s, const char* function) {
  // The counter is bumped before the lookup, so n is 1 on the first call, and a script for that
  // exact call wins over the call-0 entry. Example: scripts {2: CKR_PIN_INCORRECT, 0:
  // CKR_DEVICE_ERROR} give CKR_DEVICE_ERROR on calls 1 and 3 and CKR_PIN_INCORRECT on call 2;
  // scripting CKR_OK for call n lets that one call go on despite the call-0 failure.
  int n = ++s.calls[function];
  s.log.emplace_back(function);
  auto it = s.scripts.find(function);
  if (it == s.scripts.end()) return CKR_OK;
  auto byCall = it->second.find(n);
  if (byCall != it->second.end()) return byCall->second;
  auto every = it->second.find(0);
  return every != it->second.end() ? every->second : CKR_OK;
}

// Declares s in the caller's scope and holds the lock until the caller returns. It leaves early
// with any nonzero scripted result; CKR_OK is 0, so the fake's own logic runs only then, and a
// scripted failure changes no state.
#define ENTER(name)              \
  State& s = S();                \
  std::lock_guard guard(s.lock); \
  if (CK_RV scripted = Enter(s, name)) return scripted

// Linear search by id; the pointer points into s.slots, so callers use it under the lock they
// already hold.
FakeSlot* FindSlot(State& s, CK_SLOT_ID id) {
  for (auto& slot : s.slots)
    if (slot.id == id) return &slot;
  return nullptr;
}

// PKCS#11 text fields are blank-padded and not terminated, and longer text is cut to the field.
// Example: "Test" in the 32-byte manufacturerID becomes "Test" followed by 28 spaces.
void Pad(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

CK_RV FakeInitialize(CK_VOID_PTR) {
  ENTER("C_Initialize");
  if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  s.initialized = true;
  return CKR_OK;
}

CK_RV FakeFinalize(CK_VOID_PTR) {
  ENTER("C_Finalize");
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  s.initialized = false;
  return CKR_OK;
}

// The CK_BBOOL filter is ignored, so slots without a token are listed too unless a sequence says
// otherwise.
CK_RV FakeGetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  ENTER("C_GetSlotList");
  std::vector<CK_SLOT_ID> ids;
  if (!s.listSequence.empty()) {
    // The size query with a null list also takes an entry, so a caller that asks for the count and
    // then the list moves two steps. Example: with three lists, calls 1 to 3 get them in order and
    // every later call gets the third.
    ids = s.listSequence[std::min<size_t>(s.listCalls, s.listSequence.size() - 1)];
    ++s.listCalls;
  } else {
    for (const auto& slot : s.slots) ids.push_back(slot.id);
  }
  if (!list) {
    *count = ids.size();
    return CKR_OK;
  }
  // The two-call contract: a short buffer gets the needed count in *count and nothing is copied.
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

CK_RV FakeGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  ENTER("C_GetSlotInfo");
  FakeSlot* slot = FindSlot(s, id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, "Fake reader " + std::to_string(id));
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Test");
  // CKF_TOKEN_PRESENT follows tokenPresent, which SetTokenPresent flips without queuing an event.
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->tokenPresent ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 2};
  return CKR_OK;
}

CK_RV FakeGetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  ENTER("C_GetTokenInfo");
  FakeSlot* slot = FindSlot(s, id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  // Unlike C_GetSlotInfo, an empty slot is an error here, and info is left untouched.
  if (!slot->tokenPresent) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, slot->label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Test");
  Pad(info->model, sizeof info->model, "Fake");
  // Fifteen zeros and the last decimal digit of the id fill the 16-byte serial: slot 12 gives
  // 0000000000000002, the same serial as slot 2.
  Pad(info->serialNumber, sizeof info->serialNumber, "000000000000000" + std::to_string(id % 10));
  Pad(info->utcTime, sizeof info->utcTime, "");
  info->flags = slot->tokenFlags;
  info->ulMinPinLen = 8;
  info->ulMaxPinLen = 12;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  return CKR_OK;
}

// Flags, notification and callback are ignored; any present slot opens, and the handle comes from
// nextSession.
CK_RV FakeOpenSession(CK_SLOT_ID id, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  ENTER("C_OpenSession");
  FakeSlot* slot = FindSlot(s, id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  if (!slot->tokenPresent) return CKR_TOKEN_NOT_PRESENT;
  *session = s.nextSession++;
  return CKR_OK;
}

CK_RV FakeCloseSession(CK_SESSION_HANDLE) {
  ENTER("C_CloseSession");
  return CKR_OK;
}

// A null pointer becomes the text "(null)", so LastArguments tells a null PIN from an empty one.
std::string Bytes(const CK_UTF8CHAR* data, CK_ULONG length) {
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string("(null)");
}

CK_RV FakeCloseAllSessions(CK_SLOT_ID id) {
  ENTER("C_CloseAllSessions");
  return FindSlot(s, id) ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// Records the arguments before consulting scripts, so LastArguments shows even a call that a
// script fails. No PIN is checked: the answer is CKR_OK unless scripted.
CK_RV FakeLogin(CK_SESSION_HANDLE, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  State& s = S();
  std::lock_guard guard(s.lock);
  s.arguments["C_Login"] = {std::to_string(type), Bytes(pin, length)};
  return Enter(s, "C_Login");
}

CK_RV FakeLogout(CK_SESSION_HANDLE) {
  ENTER("C_Logout");
  return CKR_OK;
}

// Records the PIN like C_Login, before any script; it succeeds unless scripted.
CK_RV FakeInitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  State& s = S();
  std::lock_guard guard(s.lock);
  s.arguments["C_InitPIN"] = {Bytes(pin, length)};
  return Enter(s, "C_InitPIN");
}

CK_RV FakeSetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
                 CK_ULONG newLength) {
  State& s = S();
  std::lock_guard guard(s.lock);
  s.arguments["C_SetPIN"] = {Bytes(oldPin, oldLength), Bytes(newPin, newLength)};
  return Enter(s, "C_SetPIN");
}

// The label is read as exactly 32 bytes, the fixed PKCS#11 label width, and stored with its
// padding. After a scripted failure the slot keeps its old label.
CK_RV FakeInitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
  State& s = S();
  std::lock_guard guard(s.lock);
  s.arguments["C_InitToken"] = {std::to_string(id), Bytes(pin, length), Bytes(label, 32)};
  if (CK_RV scripted = Enter(s, "C_InitToken")) return scripted;
  FakeSlot* slot = FindSlot(s, id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  slot->label = Bytes(label, 32);
  return CKR_OK;
}

// Evaluates the whole search at once: an object matches when it has every template attribute with
// equal bytes, so an empty template matches every object not destroyed.
CK_RV FakeFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  ENTER("C_FindObjectsInit");
  FakeObject filter;
  for (CK_ULONG i = 0; i < count; ++i) {
    auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
    filter.attributes[tmpl[i].type].assign(p, p + tmpl[i].ulValueLen);
  }
  // The template is stored as one FakeObject; when a type is repeated, its last value is kept.
  s.lastTemplate = {filter};
  s.found.clear();
  for (size_t i = 0; i < s.objects.size(); ++i) {
    bool match = true;
    for (const auto& [type, value] : filter.attributes) {
      auto it = s.objects[i].attributes.find(type);
      match = match && it != s.objects[i].attributes.end() && it->second == value;
    }
    bool gone = std::find(s.destroyed.begin(), s.destroyed.end(), i + 1) != s.destroyed.end();
    if (match && !gone) s.found.push_back(i + 1);
  }
  s.finding = true;
  return CKR_OK;
}

// Hands out at most max handles and drops them from found, so repeated calls walk the result; when
// none are left, *count is 0 with CKR_OK.
CK_RV FakeFindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  ENTER("C_FindObjects");
  if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
  *count = 0;
  while (*count < max && !s.found.empty()) {
    out[(*count)++] = s.found.front();
    s.found.erase(s.found.begin());
  }
  return CKR_OK;
}

CK_RV FakeFindObjectsFinal(CK_SESSION_HANDLE) {
  ENTER("C_FindObjectsFinal");
  s.finding = false;
  return CKR_OK;
}

// Each entry follows the PKCS#11 rules: an unknown type is marked unavailable with
// CKR_ATTRIBUTE_TYPE_INVALID, a null pValue asks for the length only, and a short buffer is marked
// unavailable with CKR_BUFFER_TOO_SMALL. The other entries are still filled, and the failure of
// the last failing entry is returned.
CK_RV FakeGetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  ENTER("C_GetAttributeValue");
  // Handles are positions plus one: 0 and anything past the end of objects are invalid.
  if (h == 0 || h > s.objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  if (std::find(s.destroyed.begin(), s.destroyed.end(), h) != s.destroyed.end()) return CKR_OBJECT_HANDLE_INVALID;
  const auto& attributes = s.objects[h - 1].attributes;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    auto it = attributes.find(tmpl[i].type);
    if (it == attributes.end()) {
      tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!tmpl[i].pValue) {
      tmpl[i].ulValueLen = it->second.size();
    } else if (tmpl[i].ulValueLen < it->second.size()) {
      tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!it->second.empty()) std::memcpy(tmpl[i].pValue, it->second.data(), it->second.size());
      tmpl[i].ulValueLen = it->second.size();
    }
  }
  return rv;
}

// Copies the template before Enter, so CreateTemplates also lists calls that a script fails; a
// null pValue is stored as an empty value. A success appends the object, so its handle is the new
// size of objects: 3 after SetObjects with two objects.
CK_RV FakeCreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR handle) {
  State& s = S();
  std::lock_guard guard(s.lock);
  r7k::test::FakeTemplate recorded;
  FakeObject object;
  for (CK_ULONG i = 0; i < count; ++i) {
    auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
    std::vector<uint8_t> value = p ? std::vector<uint8_t>(p, p + tmpl[i].ulValueLen) : std::vector<uint8_t>{};
    recorded.emplace_back(tmpl[i].type, value);
    object.attributes[tmpl[i].type] = value;
  }
  s.created.push_back(std::move(recorded));
  if (CK_RV scripted = Enter(s, "C_CreateObject")) return scripted;
  s.objects.push_back(std::move(object));
  *handle = s.objects.size();
  return CKR_OK;
}

// Destroying only marks the handle, so the positions of other objects do not move; destroying the
// same handle again answers CKR_OBJECT_HANDLE_INVALID.
CK_RV FakeDestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h) {
  ENTER("C_DestroyObject");
  if (h == 0 || h > s.objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  if (std::find(s.destroyed.begin(), s.destroyed.end(), h) != s.destroyed.end()) return CKR_OBJECT_HANDLE_INVALID;
  s.destroyed.push_back(h);
  return CKR_OK;
}

// Unless scripted, it reports a read-write session with the user logged in, whatever the handle
// and whether C_Login ran.
CK_RV FakeGetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  ENTER("C_GetSessionInfo");
  std::memset(info, 0, sizeof *info);
  info->state = CKS_RW_USER_FUNCTIONS;
  info->flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  return CKR_OK;
}

// Only the non-blocking form is served: a blocking wait answers CKR_FUNCTION_NOT_SUPPORTED, and an
// empty queue answers CKR_NO_EVENT.
CK_RV FakeWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
  ENTER("C_WaitForSlotEvent");
  if (!(flags & CKF_DONT_BLOCK)) return CKR_FUNCTION_NOT_SUPPORTED;
  if (s.events.empty()) return CKR_NO_EVENT;
  *slot = s.events.front();
  s.events.erase(s.events.begin());
  return CKR_OK;
}

// Only the slot and label are used; a null label leaves an empty label.
CK_RV FakeSetTokenLabel(CK_SLOT_ID id, CK_ULONG, void*, CK_ULONG, const char* label) {
  ENTER("SetTokenLabel");
  FakeSlot* slot = FindSlot(s, id);
  if (!slot) return CKR_SLOT_ID_INVALID;
  slot->label = label ? label : "";
  return CKR_OK;
}

CK_RV FakeGetPinInfo(CK_SLOT_ID id, AuxPinInfo* info) {
  ENTER("GetPinInfo");
  if (!FindSlot(s, id)) return CKR_SLOT_ID_INVALID;
  *info = AuxPinInfo{10, s.soTriesLeft, 10, s.userTriesLeft, 0};
  return CKR_OK;
}

// Each method takes the same lock as the entry points, so a test can steer the module while the
// library calls it from other threads.
class Control final : public r7k::test::FakeTokenControl {
 public:
  void Reset() override {
    State& s = S();
    std::lock_guard guard(s.lock);
    s.initialized = false;
    s.slots.clear();
    s.listSequence.clear();
    s.listCalls = 0;
    s.scripts.clear();
    s.calls.clear();
    s.log.clear();
    s.events.clear();
    s.objects.clear();
    s.lastTemplate.clear();
    s.found.clear();
    s.finding = false;
    s.soTriesLeft = s.userTriesLeft = 10;
    s.arguments.clear();
    s.created.clear();
    s.destroyed.clear();
  }
  void SetSlots(const std::vector<FakeSlot>& slots) override {
    std::lock_guard guard(S().lock);
    S().slots = slots;
  }
  // Rewinds the call counter, so the new sequence starts at its first list.
  void SetSlotListSequence(const std::vector<std::vector<CK_SLOT_ID>>& lists) override {
    std::lock_guard guard(S().lock);
    S().listSequence = lists;
    S().listCalls = 0;
  }
  void SetTokenPresent(CK_SLOT_ID id, bool present) override {
    std::lock_guard guard(S().lock);
    // An unknown slot id is ignored.
    if (FakeSlot* slot = FindSlot(S(), id)) slot->tokenPresent = present;
  }
  void Script(const std::string& function, CK_RV rv, int call) override {
    std::lock_guard guard(S().lock);
    // A second script for the same function and call replaces the first.
    S().scripts[function][call] = rv;
  }
  void QueueEvent(CK_SLOT_ID slot) override {
    std::lock_guard guard(S().lock);
    S().events.push_back(slot);
  }
  void SetObjects(const std::vector<FakeObject>& objects) override {
    std::lock_guard guard(S().lock);
    // Destroyed handles are forgotten with the old objects, because they were positions in that
    // list.
    S().objects = objects;
    S().destroyed.clear();
  }
  // Counted in Enter, so calls that a script failed are included; FakeCreateObject's recording
  // step is not a call.
  int Calls(const std::string& function) override {
    std::lock_guard guard(S().lock);
    auto it = S().calls.find(function);
    return it == S().calls.end() ? 0 : it->second;
  }
  std::vector<std::string> Log() override {
    std::lock_guard guard(S().lock);
    return S().log;
  }
  std::vector<FakeObject> LastFindTemplate() override {
    std::lock_guard guard(S().lock);
    return S().lastTemplate;
  }
  void SetTriesLeft(uint8_t so, uint8_t user) override {
    std::lock_guard guard(S().lock);
    S().soTriesLeft = so;
    S().userTriesLeft = user;
  }
  std::vector<std::string> LastArguments(const std::string& function) override {
    std::lock_guard guard(S().lock);
    auto it = S().arguments.find(function);
    return it == S().arguments.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<r7k::test::FakeTemplate> CreateTemplates() override {
    std::lock_guard guard(S().lock);
    return S().created;
  }
  std::map<CK_OBJECT_HANDLE, FakeObject> LiveObjects() override {
    std::lock_guard guard(S().lock);
    std::map<CK_OBJECT_HANDLE, FakeObject> live;
    // Keys are positions plus one, the same handles the module handed out.
    for (size_t i = 0; i < S().objects.size(); ++i)
      if (std::find(S().destroyed.begin(), S().destroyed.end(), i + 1) == S().destroyed.end())
        live.emplace(i + 1, S().objects[i]);
    return live;
  }
  std::vector<CK_OBJECT_HANDLE> DestroyedHandles() override {
    std::lock_guard guard(S().lock);
    return S().destroyed;
  }
};

// Only these entries are set; every other function pointer stays null because the list is
// value-initialised. The version is 2.20.
CK_FUNCTION_LIST MakeList() {
  CK_FUNCTION_LIST list{};
  list.version = {2, 20};
  list.C_Initialize = FakeInitialize;
  list.C_Finalize = FakeFinalize;
  list.C_GetSlotList = FakeGetSlotList;
  list.C_GetSlotInfo = FakeGetSlotInfo;
  list.C_GetTokenInfo = FakeGetTokenInfo;
  list.C_OpenSession = FakeOpenSession;
  list.C_CloseSession = FakeCloseSession;
  list.C_FindObjectsInit = FakeFindObjectsInit;
  list.C_FindObjects = FakeFindObjects;
  list.C_FindObjectsFinal = FakeFindObjectsFinal;
  list.C_GetAttributeValue = FakeGetAttributeValue;
  list.C_WaitForSlotEvent = FakeWaitForSlotEvent;
  list.C_CloseAllSessions = FakeCloseAllSessions;
  list.C_Login = FakeLogin;
  list.C_Logout = FakeLogout;
  list.C_InitPIN = FakeInitPIN;
  list.C_SetPIN = FakeSetPIN;
  list.C_InitToken = FakeInitToken;
  list.C_CreateObject = FakeCreateObject;
  list.C_DestroyObject = FakeDestroyObject;
  list.C_GetSessionInfo = FakeGetSessionInfo;
  return list;
}

CK_FUNCTION_LIST g_list = MakeList();
// The lambda builds the table once at static initialisation; only SetTokenLabel and GetPinInfo are
// filled.
[[maybe_unused]] AuxFunctionList g_aux = [] {  // not exported by the variant without the list
  AuxFunctionList aux{};
  aux.version = {1, 0};
  aux.SetTokenLabel = FakeSetTokenLabel;
  aux.GetPinInfo = FakeGetPinInfo;
  return aux;
}();

}  // namespace

extern "C" {

// Neither counted nor logged; there is one Control per loaded module, found with dlsym.
__attribute__((visibility("default"))) r7k::test::FakeTokenControl* FakeToken_Control() {
  static Control control;
  return &control;
}

#ifndef FAKE_TOKEN_NO_LIST
// The call itself is counted, logged and scriptable, and a script is answered before the null
// check.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  ENTER("C_GetFunctionList");
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = &g_list;
  return CKR_OK;
}
#endif

#ifndef FAKE_TOKEN_NO_AUX
// Like C_GetFunctionList: counted, logged and scriptable before the null check, then handing out
// the single aux table.
__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(void** out) {
  ENTER("E_GetAuxFunctionList");
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = &g_aux;
  return CKR_OK;
}
#endif
}
