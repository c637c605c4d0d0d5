#pragma once
// An X.509 certificate object. A certificate belongs to the key container of its key pair: its
// CKA_CONTAINER_NAME is the container's, made from its RSA modulus when the creator gives none, and
// a stored certificate takes the name (and CKA_TRUSTED) from the container that holds it when it
// is loaded. Neither the name, CKA_TRUSTED nor the flags are written into its record.
#include <cstdint>

#include "pkcs11/obj_base.h"

namespace r7k {

class CCertificateObject : public Obj_base {
 public:
  explicit CCertificateObject(uint32_t slotId);
  ~CCertificateObject() override;

  CK_RV InitDefaultAttributes() override;
  CK_RV Deserialize(bool isPublic, const uint8_t* record, size_t length) override;
  bool IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const override;

  // The create path of the slot: the create setter, then the container name (kept when the
  // template gives one, else made from the RSA modulus of CKA_VALUE: 0xD0 without a value, 0xD1
  // when the value is not an X.509 certificate with an RSA key).
  CK_RV SetAttributesOnCreate(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  // Makes the name from the modulus when there is none (0xD0 without the attribute).
  CK_RV FillContainerName();
  // The container kind of the certificate, from the RSA key of the slot with the same modulus and
  // name: 3 when that key is an exchange key, 6 when it is a signature key, 0 when none is found.
  int FindKeySpec() const;

 private:
  CK_RV MakeContainerName();
};

}  // namespace r7k
