#pragma once
// The record-class table of the token store: which object class a stored token object record
// becomes when the slot's objects are rebuilt from the caches.
//
// Certificates (X.509 only), data, mechanism and container records are built here; key records
// (public, private and secret keys, generic secrets included) by the key factory. A key record of
// a key type the library has no class for is refused.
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

// The object for a record: reads CKA_CLASS and the class's selector from the record itself.
RecordObject MakeObjectForRecord(uint32_t slotId, const uint8_t* record, size_t length);

}  // namespace r7k
