#pragma once
// The one table of the library's object classes: which C++ class an object of a PKCS#11 class
// becomes, chosen within the class by its selector (the certificate type of a certificate, the
// key type of a key). C_CreateObject, key generation and the rebuild of the slot's objects from
// the token store's records all take their objects from here; each adds its own rules on what
// it may make and what it answers otherwise.
//
// Certificates are X.509 only. Keys: public and private keys of RSA, EC and DH; secret keys of
// DES, DES3, AES, RC2, RC4, the generic secret and the two token ciphers. Besides them data,
// mechanism and key container objects. Objects come without their default template.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "pkcs11/obj_base.h"

namespace r7k {

// An object of class T, or null without memory.
template <class T, class... Args>
std::shared_ptr<Obj_base> MakeObject(Args&&... args) {
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// One row of the table.
struct ObjectKind {
  CK_OBJECT_CLASS cls;
  CK_ULONG selector;  // ignored for a class without a selector attribute
  // The new object, or null without memory.
  std::shared_ptr<Obj_base> (*make)(uint32_t slotId);
  // A client may create it with C_CreateObject.
  bool clientMay = true;
  // 0, or the mechanism the token must have before a client creates such an object.
  CK_MECHANISM_TYPE requiredMechanism = 0;
};

// The attribute that chooses the C++ class within an object class: CKA_CERTIFICATE_TYPE for
// certificates, CKA_KEY_TYPE for keys, 0 for a class with a single C++ class (or none).
CK_ATTRIBUTE_TYPE SelectorAttribute(CK_OBJECT_CLASS cls);
// The row for a class and its selector; null when the library has no C++ class for them.
const ObjectKind* FindObjectKind(CK_OBJECT_CLASS cls, CK_ULONG selector);
bool IsKeyClass(CK_OBJECT_CLASS cls);

// A key object of a key class (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY) and key type.
// Null for any other class or type, or without memory.
std::shared_ptr<Obj_base> CreateKeyObject(uint32_t slotId, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);

// ---- the token store's records ----

// What the table answers for one record.
enum class RecordKind {
  kBuild,    // `object` is a new object of the record's class, its defaults not loaded yet
  kSkip,     // the record is left alone (another certificate type, a class the library has no object for)
  kRefused,  // the class or its selector is unreadable, the key type unknown, or no memory: CKR_TEMPLATE_INCONSISTENT
};

struct RecordObject {
  RecordKind kind = RecordKind::kSkip;
  std::shared_ptr<Obj_base> object;
};

// The object for a record: reads CKA_CLASS and the class's selector from the record itself.
RecordObject MakeObjectForRecord(uint32_t slotId, const uint8_t* record, size_t length);

}  // namespace r7k
