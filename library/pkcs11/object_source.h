#pragma once
// What objects and sessions need to know of the objects of a slot: a certificate finds the container
// that holds it and the key pair it belongs to, a container the objects it names. The slot answers
// these lookups from its object map; a slot without one (or a test) stands in through the resolver.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/pkcs11_types.h"

namespace r7k {

class Obj_base;
class CContainerObject;

// One object of a slot with the handle clients know it by.
struct ObjectRef {
  CK_OBJECT_HANDLE handle = 0;
  std::shared_ptr<Obj_base> object;
};

class IObjectSource {
 public:
  virtual ~IObjectSource() = default;
  // The object of a handle (a token object's handle is its object id); null when unknown.
  virtual std::shared_ptr<Obj_base> GetObjectByHandle(CK_OBJECT_HANDLE handle) = 0;
  // The container object that holds the handle in one of its six entries; null when none does.
  virtual std::shared_ptr<CContainerObject> FindContainerHolding(CK_OBJECT_HANDLE handle) = 0;
  // The slot's objects that match the template (Obj_base::MatchTemplate), in the slot's order.
  virtual std::vector<std::shared_ptr<Obj_base>> FindMatching(const Obj_base& templ) = 0;

  // What a session's search needs: the token checked and its store refreshed (CKR_OK, or the
  // error that the token is gone or unreadable), every object of the slot in the slot's order, and
  // whether the user is logged in (private objects are found only then).
  virtual CK_RV RefreshObjects() = 0;
  virtual std::vector<ObjectRef> ListObjects() = 0;
  virtual bool IsUserLoggedIn() const = 0;
  // Writes a token object's changed attributes back to the token and flushes the directories; on
  // failure the token keeps the object's old record. A source without a token cannot.
  virtual CK_RV WriteObjectBack(Obj_base&) { return CKR_GENERAL_ERROR; }
};

using ObjectSourceResolver = std::function<IObjectSource*(uint32_t slotId)>;

// The object source of a slot id; null when the slot is unknown.
IObjectSource* GetObjectSource(uint32_t slotId);
// Replaces the resolver (the slot manager installs the slots'; tests their own); answers the old one.
ObjectSourceResolver SetObjectSourceResolver(ObjectSourceResolver resolver);

}  // namespace r7k
