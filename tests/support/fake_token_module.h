#pragma once
// A scripted PKCS#11 module for the manager's tests: C_GetFunctionList and E_GetAuxFunctionList like
// the token library, and FakeToken_Control, which the test finds with dlsym on the same handle.
// Variants built from the same source lack E_GetAuxFunctionList or C_GetFunctionList.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/pkcs11_types.h"

namespace r7k::test {

struct FakeSlot {
  CK_SLOT_ID id = 0;
  bool tokenPresent = true;
  std::string label = "FAKE TOKEN";
  CK_FLAGS tokenFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
};

struct FakeObject {
  std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>> attributes;  // CKA_VALUE included
};

// A template as C_CreateObject received it, in its order.
using FakeTemplate = std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>;

class FakeTokenControl {
 public:
  // Back to no slots, no scripts, no events, no objects, zero counters.
  virtual void Reset() = 0;
  virtual void SetSlots(const std::vector<FakeSlot>& slots) = 0;
  // The slot lists C_GetSlotList answers, one per call (the last one stays); empty: the slots' ids.
  virtual void SetSlotListSequence(const std::vector<std::vector<CK_SLOT_ID>>& lists) = 0;
  // Plugs or unplugs a slot's token (without queuing an event).
  virtual void SetTokenPresent(CK_SLOT_ID slot, bool present) = 0;
  // `function` answers `rv`: on every call (call 0) or only on its n-th call (from 1).
  virtual void Script(const std::string& function, CK_RV rv, int call = 0) = 0;
  virtual void QueueEvent(CK_SLOT_ID slot) = 0;
  // Objects get handles 1, 2, ... in order.
  virtual void SetObjects(const std::vector<FakeObject>& objects) = 0;
  virtual int Calls(const std::string& function) = 0;
  // Every call in order, by function name.
  virtual std::vector<std::string> Log() = 0;
  // The last template C_FindObjectsInit received.
  virtual std::vector<FakeObject> LastFindTemplate() = 0;
  // The tries left that GetPinInfo answers (SO, user; 10 each after Reset).
  virtual void SetTriesLeft(uint8_t so, uint8_t user) = 0;
  // The arguments of a function's last call as byte strings: C_Login user type and PIN, C_SetPIN old
  // and new PIN, C_InitPIN PIN, C_InitToken slot, SO PIN and the 32-byte label; a null PIN gives "(null)".
  virtual std::vector<std::string> LastArguments(const std::string& function) = 0;
  // Every template C_CreateObject received, failed calls included, in order. A created object joins
  // the store with the next handle; C_DestroyObject takes it out of searches and reads.
  virtual std::vector<FakeTemplate> CreateTemplates() = 0;
  // The objects not destroyed, by handle.
  virtual std::map<CK_OBJECT_HANDLE, FakeObject> LiveObjects() = 0;
  // The handles C_DestroyObject received, in order.
  virtual std::vector<CK_OBJECT_HANDLE> DestroyedHandles() = 0;

 protected:
  ~FakeTokenControl() = default;
};

using FakeTokenControlFn = FakeTokenControl* (*)();

}  // namespace r7k::test
