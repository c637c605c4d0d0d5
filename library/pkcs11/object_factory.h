#pragma once
// The record-class table of the token store: which object class a stored token object record
// becomes when the slot's objects are rebuilt from the caches.
//
// Certificates (X.509 only), data, mechanism and container records are built here. Key records
// (public, private and secret keys) are built by the key factory, which the key classes register
// through SetKeyObjectFactory; until one is registered, key records are skipped (they stay on the
// token and in the caches untouched).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11/obj_base.h"

namespace r7k {

// What the table answers for one record.
enum class RecordKind {
  kBuild,    // `object` is a new object of the record's class, its defaults not loaded yet
  kSkip,     // the record is left alone (another certificate type, a class the library has no object for)
  kRefused,  // the class or its selector is unreadable or unknown: CKR_TEMPLATE_INCONSISTENT
};

struct RecordObject {
  RecordKind kind = RecordKind::kSkip;
  std::shared_ptr<Obj_base> object;
};

// The key factory: for a key record (class 2, 3 or 4) and its CKA_KEY_TYPE, a new object of the
// key's class; kSkip or kRefused as above. Generic secret (0x10) belongs to the class-4 table.
using KeyObjectFactory = RecordObject (*)(uint32_t slotId, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);

// Registers the key factory (null removes it); returns the previous one.
KeyObjectFactory SetKeyObjectFactory(KeyObjectFactory factory);

// The object for a record: reads CKA_CLASS and the class's selector from the record itself.
RecordObject MakeObjectForRecord(uint32_t slotId, const uint8_t* record, size_t length);

}  // namespace r7k
