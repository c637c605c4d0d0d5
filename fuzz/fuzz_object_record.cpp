// Token object records as the token store reads them from the token or a shared cache: the record
// loader of each object class, the update walk and the record search.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"

namespace {

std::unique_ptr<r7k::Obj_base> NewObject(uint8_t which) {
  switch (which % 4) {
    case 0: return std::make_unique<r7k::CDataObject>(1);
    case 1: return std::make_unique<r7k::CCertificateObject>(1);
    case 2: return std::make_unique<r7k::CMechObject>(1);
    default: return std::make_unique<r7k::CContainerObject>(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the class and the area; the rest is the record.
  const uint8_t selector = data[0];
  const uint8_t* record = data + 1;
  const size_t length = size - 1;

  auto obj = NewObject(selector);
  obj->InitDefaultAttributes();
  if (obj->Deserialize((selector & 4) != 0, record, length) == CKR_OK) {
    // Whatever loads writes back and loads again to the same record.
    const uint8_t* out = nullptr;
    size_t outLength = 0;
    if (obj->Serialize(&out, &outLength)) {
      auto again = NewObject(selector);
      again->InitDefaultAttributes();
      if (again->Deserialize((selector & 4) != 0, out, outLength) != CKR_OK) __builtin_trap();
    }
    // A container's handles are read only from a 24-byte value.
    if (auto* c = dynamic_cast<r7k::CContainerObject*>(obj.get())) {
      c->HasAnyHandle();
      c->KindOfHandle(1);
      c->GetName();
    }
  }
  auto update = NewObject(selector);
  update->InitDefaultAttributes();
  if (length > 2) update->UpdateFromRecords(record + 2, length - 2);

  CK_ATTRIBUTE found{};
  for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_VALUE, CKA_ID, r7k::CKA_CONTAINER_NAME}) {
    if (r7k::FindRecordAttribute(record, length, type, &found) && found.ulValueLen != 0) {
      const auto* p = static_cast<const uint8_t*>(found.pValue);
      if (p < record || p + found.ulValueLen > record + length) __builtin_trap();
    }
  }
  uint32_t id = 0;
  r7k::ReadRecordObjectId(record, length, &id);
  return 0;
}
