/*
 * Gives the data and mechanism object classes their default attribute sets, which LoadTemplate
 * installs on the object.
 */
#include "pkcs11/data_object.h"

namespace r7k {

CDataObject::CDataObject(uint32_t slotId) : Obj_base(slotId) { SetClassName(u"Data Object"); }

CDataObject::~CDataObject() = default;

CK_RV CDataObject::InitDefaultAttributes() {
  CTemplate t;
  // A data object defaults to a modifiable, public session object with empty label, application,
  // value and object id.
  t.Ulong(CKA_CLASS, CKO_DATA)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Empty(CKA_LABEL)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_APPLICATION)
      .Empty(CKA_VALUE)
      .Empty(CKA_OBJECT_ID);
  return LoadTemplate(t);
}

CMechObject::CMechObject(uint32_t slotId) : Obj_base(slotId) { SetClassName(u"Mech Object"); }

CMechObject::~CMechObject() = default;

CK_RV CMechObject::InitDefaultAttributes() {
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_MECHANISM).Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false).Empty(CKA_MECHANISM_TYPE);
  return LoadTemplate(t);
}

}  // namespace r7k
