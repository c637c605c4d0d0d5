/*
 * Builds the certificate object of a slot and ties it to a key container. The default attributes
 * are loaded first. The create path then sets the caller's attributes and derives
 * CKA_CONTAINER_NAME from the RSA modulus in CKA_VALUE unless HasContainerName accepts the name
 * already there. Loading from a record instead copies the name from the container that holds the
 * object. FindKeySpec searches the slot's RSA keys with the same modulus to tell which kind of
 * container the certificate belongs to.
 */
#include "pkcs11/certificate_object.h"

#include <vector>

#include "pkcs11/container_object.h"
#include "pkcs11/object_source.h"

namespace r7k {

CCertificateObject::CCertificateObject(uint32_t slotId) : Obj_base(slotId) { SetClassName(u"Certificate Object"); }

CCertificateObject::~CCertificateObject() = default;

// The main template comes first, and its failure returns before the extension template is loaded.
CK_RV CCertificateObject::InitDefaultAttributes() {
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_LABEL)
      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .Empty(CKA_SUBJECT)
      .Empty(CKA_ID)
      .Empty(CKA_ISSUER)
      .Empty(CKA_SERIAL_NUMBER)
      .Empty(CKA_VALUE)
      .Empty(CKA_CONTAINER_NAME)
      .Bool(CKA_TRUSTED, true)
      .Empty(CKA_VENDOR_RESERVED);
  if (CK_RV rv = LoadTemplate(t); rv != CKR_OK) return rv;
  CTemplate ext;
  ext.Ulong(CKA_CERTIFICATE_CATEGORY, 0).Empty(CKA_CHECK_VALUE);
  return LoadExtensionTemplate(ext);
}

// These attributes are kept out of the record on top of whatever the base class excludes;
// Deserialize sets CKA_TRUSTED and CKA_CONTAINER_NAME again from the holding container.
bool CCertificateObject::IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const {
  return Obj_base::IsStoredAttribute(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME &&
         type != CKA_VENDOR_RESERVED;
}

CK_RV CCertificateObject::MakeContainerName() {
  const CAttribute* value = FindAttribute(CKA_VALUE);
  // An absent or empty CKA_VALUE counts as a missing part (incomplete), while a value that yields
  // no RSA modulus counts as inconsistent.
  if (value == nullptr || value->Length() == 0) return CKR_TEMPLATE_INCOMPLETE;
  std::vector<uint8_t> modulus;
  if (!CertificateRsaModulus(value->Value(), value->Length(), modulus)) return CKR_TEMPLATE_INCONSISTENT;
  const std::string name = ContainerNameOfModulus(modulus.data(), modulus.size());
  // An empty name derived from the modulus is reported as incomplete as well.
  if (name.empty()) return CKR_TEMPLATE_INCOMPLETE;
  return SetInternal(CKA_CONTAINER_NAME, name.data(), name.size());
}

CK_RV CCertificateObject::SetAttributesOnCreate(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  if (CK_RV rv = SetAttributeValue(attrs, count); rv != CKR_OK) return rv;
  const CAttribute* name = FindAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // A name the template supplied is kept, so a name is derived only after the caller's CKA_VALUE
  // is in place.
  if (HasContainerName(name)) return CKR_OK;
  return MakeContainerName();
}

CK_RV CCertificateObject::FillContainerName() {
  const CAttribute* name = FindAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (HasContainerName(name)) return CKR_OK;
  const CK_RV rv = MakeContainerName();
  // A value that is there but is no RSA certificate is the creator's fault, not a missing part.
  return rv == CKR_TEMPLATE_INCOMPLETE && FindAttribute(CKA_VALUE) != nullptr ? CKR_TEMPLATE_INCONSISTENT : rv;
}

int CCertificateObject::FindKeySpec() const {
  const CAttribute* value = FindAttribute(CKA_VALUE);
  if (value == nullptr || value->Length() == 0) return kKindNone;
  std::vector<uint8_t> modulus;
  if (!CertificateRsaModulus(value->Value(), value->Length(), modulus)) return kKindNone;
  IObjectSource* source = GetObjectSource(GetSlotId());
  if (source == nullptr) return kKindNone;
  const CAttribute* name = FindAttribute(CKA_CONTAINER_NAME);
  // A throwaway object holding only the modulus and, when present, the certificate's container
  // name serves as the search pattern for the slot's objects.
  Obj_base search(GetSlotId());
  CTemplate t;
  t.Bytes(CKA_MODULUS, modulus.data(), modulus.size());
  if (name != nullptr) t.Bytes(CKA_CONTAINER_NAME, name->Value(), name->Length());
  if (search.ReplaceAttributes(t.Data(), t.Count()) != CKR_OK) return kKindNone;
  for (const auto& key : source->FindMatching(search)) {
    const CK_OBJECT_CLASS cls = key->GetClass();
    // Only RSA public or private keys count; the first one whose usage code is an exchange or
    // signature kind decides, and other matches are skipped.
    if ((cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) || key->GetUlong(CKA_KEY_TYPE) != CK_ULONG{CKK_RSA}) continue;
    switch (KeyUsageCode(*key)) {
      case kKindExchangePublic:
      case kKindExchangePrivate: return kKindExchangeCertificate;
      case kKindSignaturePublic:
      case kKindSignaturePrivate: return kKindSignatureCertificate;
      default: break;
    }
  }
  return kKindNone;
}

CK_RV CCertificateObject::Deserialize(bool isPublic, const uint8_t* record, size_t length) {
  if (CK_RV rv = Obj_base::Deserialize(isPublic, record, length); rv != CKR_OK) return rv;
  IObjectSource* source = GetObjectSource(GetSlotId());
  if (source == nullptr) return CKR_DEVICE_REMOVED;
  std::shared_ptr<CContainerObject> container = source->FindContainerHolding(GetId());
  // A certificate that no container holds keeps what its record gave.
  if (!container) return CKR_OK;
  const CAttribute* name = container->FindAttribute(CKA_CONTAINER_NAME);
  // The container must have a name, and the certificate must already carry both attributes from
  // its defaults; otherwise the load fails as incomplete.
  if (name == nullptr || FindAttribute(CKA_TRUSTED) == nullptr || FindAttribute(CKA_CONTAINER_NAME) == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Being held by a container marks the certificate trusted with a single CK_TRUE byte.
  const uint8_t trusted = CK_TRUE;
  if (CK_RV rv = SetInternal(CKA_TRUSTED, &trusted, 1); rv != CKR_OK) return rv;
  return SetInternal(CKA_CONTAINER_NAME, name->Value(), name->Length());
}

}  // namespace r7k
