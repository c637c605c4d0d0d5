#pragma once
// The manager's view of the library's slots: one CSlotToken per slot caching what the pages show, in
// one process-wide CSlotTokenMap, and the values that tie the pages to one token.
//
// Threads: only the GUI thread changes the map, the login values and the flags. The slot ids are
// atomics because the token monitor reads them from its own thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/aux_interface.h"
#include "platform/module.h"

namespace r7k::manager {

// The slot the window shows; set at start-up and on every token arrival.
extern std::atomic<CK_SLOT_ID> g_selectedSlot;
// The slot every page operation passes to the library (a page action first copies the selected slot).
extern std::atomic<CK_SLOT_ID> g_currentSlot;
// The slot of the last event that found a token; 0 at start.
extern std::atomic<CK_SLOT_ID> g_lastEventSlot;
// The session of the login page, used by the certificate page and the object enumeration.
extern CK_SESSION_HANDLE g_loginSession;
extern bool g_loggedIn;
// Whether the library still knows the session (it ends them all when their token goes).
bool SessionAlive(CK_SESSION_HANDLE session);
// Owned by the main window: false means the window shows its default page at its next chance.
extern bool g_defaultPageShown;

struct ObjectListEntry {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS objectClass = 0;  // CKO_DATA .. CKO_PRIVATE_KEY
  std::vector<uint8_t> id;
  std::vector<uint8_t> containerName;
  std::string label;
};

class CSlotToken {
 public:
  explicit CSlotToken(CK_SLOT_ID slot) : slotId(slot) {}
  ~CSlotToken();
  CSlotToken(const CSlotToken&) = delete;
  CSlotToken& operator=(const CSlotToken&) = delete;

  // ReadSlotInfo and LoadAuxFunctions must succeed; then ReadTokenInfo when a token is present.
  bool Open();
  bool ReadSlotInfo();
  // False without a token; else true, with tokenInfoRead telling whether C_GetTokenInfo answered.
  bool ReadTokenInfo();
  void RefreshTokenInfo();
  // Its own reference to the library and its own auxiliary list, kept until the process ends.
  bool LoadAuxFunctions();
  // The object session (opened once, read-write).
  CK_RV OpenSession(CK_SESSION_HANDLE* session);
  // Rebuilds the object list from the token objects the login session sees.
  bool FindObjects();

  bool userPinLocked = false;
  std::string model;
  std::string utcTime;
  CK_ULONG totalPrivateMemory = 0, freePrivateMemory = 0, freePublicMemory = 0, totalPublicMemory = 0;
  CK_ULONG minPinLength = 0, maxPinLength = 0;
  CK_ULONG rwSessionCount = 0, maxRwSessionCount = 0, sessionCount = 0, maxSessionCount = 0;
  CK_FLAGS slotFlags = 0;
  CK_FLAGS tokenFlags = 0;
  CK_SLOT_ID slotId = 0;
  std::string description;
  std::string manufacturer;
  CK_SESSION_HANDLE objectSession = 0;
  CK_VERSION slotHardware{}, slotFirmware{};
  std::string label;
  std::string serialNumber;
  CK_VERSION tokenHardware{}, tokenFirmware{};
  bool tokenPresent = false;
  bool tokenInfoRead = false;
  std::vector<ObjectListEntry> objects;
  AuxFunctionList* auxList = nullptr;

 private:
  std::unique_ptr<platform::Module> module_;
};

class CSlotTokenMap {
 public:
  static CSlotTokenMap& Instance();

  // Reads the slot list, creates the slots' objects and chooses the selected and current slot (the
  // last slot with a token, else the first). False when a list call fails or the count changes.
  bool Refresh();
  CSlotToken* Find(CK_SLOT_ID slot) const;
  // Creates and opens the object of a slot that has none yet (only when C_GetSlotInfo answers).
  void UpdateSlot(CK_SLOT_ID slot);
  // A token arrived in the slot (or was initialised there by another program): known slots forget
  // the token before and read the new one; an unknown slot is added.
  void TokenChanged(CK_SLOT_ID slot);
  bool Free();
  size_t size() const { return map_.size(); }

 private:
  std::map<CK_SLOT_ID, std::unique_ptr<CSlotToken>> map_;
};

// Fixed-width PKCS#11 text: the bytes up to the field's end with trailing blanks removed.
std::string TrimField(const CK_UTF8CHAR* field, size_t size);

}  // namespace r7k::manager
