/*
 * Serves slot 1's objects from a public list that a test fills directly. Construction installs a
 * resolver that returns this object for id 1 and null for any other id, and destruction restores
 * the resolver that was installed before. Lookups scan the list in insertion order, and loggedIn
 * and refresh are returned as the test sets them.
 */
#pragma once
// A slot's objects as a list the test fills, installed as the object source of slot 1 for the
// life of the stand-in.
#include <memory>
#include <vector>

#include "pkcs11/container_object.h"
#include "pkcs11/object_source.h"

namespace r7k::test {

class StandInSlot : public IObjectSource {
 public:
  StandInSlot() {
    m_previous = SetObjectSourceResolver([this](uint32_t id) -> IObjectSource* { return id == 1 ? this : nullptr; });
  }
  ~StandInSlot() override { SetObjectSourceResolver(m_previous); }

  // Token objects are known by their id.
  void Add(std::shared_ptr<Obj_base> obj) {
    const CK_OBJECT_HANDLE handle = obj->GetId();
    Add(handle, std::move(obj));
  }
  void Add(CK_OBJECT_HANDLE handle, std::shared_ptr<Obj_base> obj) { objects.push_back({handle, std::move(obj)}); }

  // Add accepts duplicate handles; the first one added wins here.
  std::shared_ptr<Obj_base> GetObjectByHandle(CK_OBJECT_HANDLE handle) override {
    for (auto& ref : objects)
      if (ref.handle == handle) return ref.object;
    return nullptr;
  }
  std::shared_ptr<CContainerObject> FindContainerHolding(CK_OBJECT_HANDLE handle) override {
    for (auto& ref : objects) {
      // Only container objects are asked. The first whose KindOfHandle is nonzero for the handle
      // is returned.
      auto c = std::dynamic_pointer_cast<CContainerObject>(ref.object);
      if (c && c->KindOfHandle(handle) != 0) return c;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<Obj_base>> FindMatching(const Obj_base& templ) override {
    std::vector<std::shared_ptr<Obj_base>> out;
    for (auto& ref : objects)
      if (ref.object->MatchTemplate(templ)) out.push_back(ref.object);
    return out;
  }
  CK_RV RefreshObjects() override { return refresh; }
  std::vector<ObjectRef> ListObjects() override { return objects; }
  bool IsUserLoggedIn() const override { return loggedIn; }

  std::vector<ObjectRef> objects;
  bool loggedIn = false;
  CK_RV refresh = CKR_OK;

 private:
  ObjectSourceResolver m_previous;
};

}  // namespace r7k::test
