#include "pkcs11/object_factory.h"

#include <cstring>
#include <new>

#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/key_factory.h"
#include "platform/bytes.h"

namespace r7k {

namespace {

// A CK_ULONG attribute of the record: exactly 4 bytes (anything else counts as unreadable).
bool RecordUlong(const uint8_t* record, size_t length, CK_ATTRIBUTE_TYPE type, CK_ULONG& value) {
  CK_ATTRIBUTE a{};
  if (!FindRecordAttribute(record, length, type, &a) || a.ulValueLen != 4 || a.pValue == nullptr) return false;
  value = platform::ByteReader::LoadU32Le(static_cast<const uint8_t*>(a.pValue));
  return true;
}

template <typename T>
RecordObject Build(uint32_t slotId) {
  RecordObject r;
  r.object = std::shared_ptr<Obj_base>(new (std::nothrow) T(slotId));
  r.kind = r.object ? RecordKind::kBuild : RecordKind::kRefused;
  return r;
}

}  // namespace

RecordObject MakeObjectForRecord(uint32_t slotId, const uint8_t* record, size_t length) {
  CK_ULONG cls = 0;
  if (!RecordUlong(record, length, CKA_CLASS, cls)) return {RecordKind::kRefused, nullptr};
  switch (cls) {
    case CKO_DATA:
      return Build<CDataObject>(slotId);
    case CKO_CERTIFICATE: {
      CK_ULONG type = 0;
      if (!RecordUlong(record, length, CKA_CERTIFICATE_TYPE, type)) return {RecordKind::kRefused, nullptr};
      if (type != CKC_X_509) return {RecordKind::kSkip, nullptr};
      return Build<CCertificateObject>(slotId);
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY: {
      CK_ULONG keyType = 0;
      if (!RecordUlong(record, length, CKA_KEY_TYPE, keyType)) return {RecordKind::kRefused, nullptr};
      std::shared_ptr<Obj_base> key = CreateKeyObject(slotId, cls, keyType);
      if (!key) return {RecordKind::kRefused, nullptr};
      return {RecordKind::kBuild, std::move(key)};
    }
    case CKO_MECHANISM:
      return Build<CMechObject>(slotId);
    case CKO_VENDOR_KEY_CONTAINER:
      return Build<CContainerObject>(slotId);
    default:
      return {RecordKind::kSkip, nullptr};
  }
}

}  // namespace r7k
