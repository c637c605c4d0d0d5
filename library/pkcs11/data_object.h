#pragma once
// The two plain object classes: data objects (an application's bytes) and mechanism objects.
#include <cstdint>

#include "pkcs11/obj_base.h"

namespace r7k {

class CDataObject : public Obj_base {
 public:
  explicit CDataObject(uint32_t slotId);
  ~CDataObject() override;
  CK_RV InitDefaultAttributes() override;
};

// Carries CKA_CLASS, so that one can be created from a client's template and a stored one loads.
class CMechObject : public Obj_base {
 public:
  explicit CMechObject(uint32_t slotId);
  ~CMechObject() override;
  CK_RV InitDefaultAttributes() override;
};

}  // namespace r7k
