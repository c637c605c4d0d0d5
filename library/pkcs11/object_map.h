#pragma once
// The object map of a slot: every object of the slot's token and sessions under its handle (a
// token object's handle is its object id), held by shared ownership so that an object removed or
// replaced here lives on for whoever still uses it (a search, an operation), detached from the map.
// It answers the token store (ITokenStoreHost) and the objects' own look-ups (IObjectSource).
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/object_source.h"
#include "pkcs11/token_store.h"

namespace r7k {

class CObjectMap : public ITokenStoreHost, public IObjectSource {
 public:
  explicit CObjectMap(uint32_t slotId) : m_mapSlotId(slotId) {}
  ~CObjectMap() override = default;
  CObjectMap(const CObjectMap&) = delete;
  CObjectMap& operator=(const CObjectMap&) = delete;

  // ITokenStoreHost
  uint32_t GetSlotId() const override { return m_mapSlotId; }
  bool IsUserLoggedIn() const override { return m_userLoggedIn; }
  std::recursive_mutex& ObjectMapLock() override { return m_objectLock; }
  std::shared_ptr<Obj_base> FindObject(CK_OBJECT_HANDLE handle) override;
  std::vector<std::shared_ptr<Obj_base>> SnapshotObjects() override;
  // Changes whenever an object is inserted, replaced or removed.
  uint64_t ObjectGeneration() const { return m_generation.load(); }
  bool InsertObject(const std::shared_ptr<Obj_base>& object) override;
  void ReplaceObject(CK_OBJECT_HANDLE handle, const std::shared_ptr<Obj_base>& object) override;
  void RemoveObject(CK_OBJECT_HANDLE handle) override;
  std::shared_ptr<CContainerObject> FindContainerByName(const std::string& name) override;
  void BroadcastStoreEvent(uint32_t code, uint32_t value) override;

  // IObjectSource
  std::shared_ptr<Obj_base> GetObjectByHandle(CK_OBJECT_HANDLE handle) override { return FindObject(handle); }
  std::shared_ptr<CContainerObject> FindContainerHolding(CK_OBJECT_HANDLE handle) override;
  std::vector<std::shared_ptr<Obj_base>> FindMatching(const Obj_base& templ) override;
  // A map on its own has nothing to refresh; the slot refreshes its store.
  CK_RV RefreshObjects() override { return CKR_OK; }
  std::vector<ObjectRef> ListObjects() override;

  // Gives a token object its id from the store and inserts it (false on either failure).
  bool AddObject(const std::shared_ptr<Obj_base>& object, CTokenStore& store);
  void ClearObjects();
  size_t ObjectCount();
  // A map without a slot (programs that drive a store on their own) sets its login state here.
  void SetUserLoggedIn(bool loggedIn) { m_userLoggedIn = loggedIn; }

 protected:
  // The device path and reader name that the store's slot events carry.
  virtual std::u16string EventDevicePath() const { return {}; }
  virtual std::u16string EventReaderName() const { return {}; }

 private:
  const uint32_t m_mapSlotId;
  bool m_userLoggedIn = false;
  std::recursive_mutex m_objectLock;
  std::map<CK_OBJECT_HANDLE, std::shared_ptr<Obj_base>> m_objects;
  std::atomic<uint64_t> m_generation{0};  // grows with every change of m_objects
};

}  // namespace r7k
