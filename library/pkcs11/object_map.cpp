/*
 * Keeps a slot's objects in a map from handle to shared object, with every read and write taken
 * under one recursive mutex that the token store can also take through ObjectMapLock. Lookups hand
 * out copies of the shared pointers, so callers keep using objects after they leave the map. Each
 * insert, replace or remove bumps a generation counter that readers can compare to notice change.
 * Container lookups scan all objects and pick containers out by dynamic cast.
 */
#include "pkcs11/object_map.h"

#include <cctype>

#include "pkcs11/container_object.h"
#include "pkcs11/slot_events.h"

namespace r7k {

std::shared_ptr<Obj_base> CObjectMap::FindObject(CK_OBJECT_HANDLE handle) {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  auto it = m_objects.find(handle);
  return it != m_objects.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<Obj_base>> CObjectMap::SnapshotObjects() {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  std::vector<std::shared_ptr<Obj_base>> out;
  out.reserve(m_objects.size());
  // The map iterates in ascending handle order, which is the slot's order that callers see.
  for (const auto& [handle, object] : m_objects) out.push_back(object);
  return out;
}

std::vector<ObjectRef> CObjectMap::ListObjects() {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  std::vector<ObjectRef> out;
  out.reserve(m_objects.size());
  for (const auto& [handle, object] : m_objects) out.push_back({handle, object});
  return out;
}

bool CObjectMap::InsertObject(const std::shared_ptr<Obj_base>& object) {
  // The id is the key here, so an object must already have one; id 0 is refused before the lock is
  // taken.
  if (!object || object->GetId() == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  ++m_generation;
  // Nothing is overwritten: a duplicate id returns false, leaves the existing object in place, and
  // the generation has still grown.
  return m_objects.emplace(object->GetId(), object).second;
}

void CObjectMap::ReplaceObject(CK_OBJECT_HANDLE handle, const std::shared_ptr<Obj_base>& object) {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  ++m_generation;
  // A null object removes the handle; a non-null one inserts or overwrites.
  if (object) m_objects[handle] = object;
  else m_objects.erase(handle);
}

void CObjectMap::RemoveObject(CK_OBJECT_HANDLE handle) {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  ++m_generation;
  m_objects.erase(handle);
}

std::shared_ptr<CContainerObject> CObjectMap::FindContainerByName(const std::string& name) {
  // An empty name never matches, not even a container whose stored name is empty.
  if (name.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  for (const auto& [handle, object] : m_objects) {
    auto container = std::dynamic_pointer_cast<CContainerObject>(object);
    if (!container) continue;
    const CAttribute* attr = container->FindAttribute(CKA_CONTAINER_NAME);
    if (!HasContainerName(attr)) continue;
    size_t n = 0;
    while (n < attr->Length() && attr->Value()[n] != 0) ++n;
    if (n != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      same = std::toupper(attr->Value()[i]) == std::toupper(static_cast<unsigned char>(name[i]));
    }
    if (same) return container;
  }
  return nullptr;
}

void CObjectMap::BroadcastStoreEvent(uint32_t code, uint32_t value) {
  // The notifier lives only for this statement; the path and reader name come from the virtual
  // hooks, which are empty unless a subclass overrides them.
  CSlotChangeNotifier notify(m_mapSlotId, code, value, EventDevicePath(), EventReaderName(), 0);
}

std::shared_ptr<CContainerObject> CObjectMap::FindContainerHolding(CK_OBJECT_HANDLE handle) {
  // Handle 0 never belongs to a container; otherwise the first container in handle order that
  // reports a kind for the handle wins.
  if (handle == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  for (const auto& [h, object] : m_objects) {
    auto container = std::dynamic_pointer_cast<CContainerObject>(object);
    if (container && container->KindOfHandle(handle) != kKindNone) return container;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Obj_base>> CObjectMap::FindMatching(const Obj_base& templ) {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  std::vector<std::shared_ptr<Obj_base>> out;
  for (const auto& [h, object] : m_objects) {
    // MatchTemplate runs under the lock, and the lock is recursive, so a match that looks back
    // into this map on the same thread does not deadlock.
    if (object->MatchTemplate(templ)) out.push_back(object);
  }
  return out;
}

bool CObjectMap::AddObject(const std::shared_ptr<Obj_base>& object, CTokenStore& store) {
  if (!object) return false;
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  // Session objects keep the id they already have; only token objects get one from the store, and
  // the lock spans allocation and insertion so no other thread changes the map between them.
  if (object->IsTokenObject() && store.AllocObjectId(*object) != CKR_OK) return false;
  return InsertObject(object);
}

void CObjectMap::ClearObjects() {
  std::map<CK_OBJECT_HANDLE, std::shared_ptr<Obj_base>> gone;
  // The old objects sit in a local declared before the guard, so they are released only after the
  // lock is dropped.
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  gone.swap(m_objects);
}

size_t CObjectMap::ObjectCount() {
  std::lock_guard<std::recursive_mutex> guard(m_objectLock);
  return m_objects.size();
}

}  // namespace r7k
