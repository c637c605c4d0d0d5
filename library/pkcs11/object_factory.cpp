/*
 * Maps a PKCS#11 object class, plus a selector value for certificates and keys, to the factory
 * function of the C++ class that represents it, through one static table searched in order.
 * SelectorAttribute decides whether a class needs a selector, and FindObjectKind walks the table
 * with it. CreateKeyObject and MakeObjectForRecord are the two entry points built on them.
 * MakeObjectForRecord reads the class and selector out of a stored record first, then sorts the
 * outcome into build, skip or refuse.
 */
#include "pkcs11/object_factory.h"

#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/des_key_objects.h"
#include "pkcs11/dh_key_object.h"
#include "pkcs11/ec_key_objects.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/token_cipher_keys.h"
#include "platform/bytes.h"

namespace r7k {

namespace {

// Adapts a class to the table's one-argument make signature so every row can hold a plain function
// pointer; MakeObject turns an allocation failure into null.
template <class T>
std::shared_ptr<Obj_base> Make(uint32_t slotId) {
  return MakeObject<T>(slotId);
}

// The DH key class takes a private flag besides the slot id, so one instantiation per flag gives
// it the same signature as the other rows.
template <bool isPrivate>
std::shared_ptr<Obj_base> MakeDh(uint32_t slotId) {
  return MakeObject<CDhKeyObject>(slotId, isPrivate);
}

// DH keys come only from key-pair generation, key containers only from the library; the keys of
// the token's ciphers only where the token has the cipher.
const ObjectKind kObjectKinds[] = {
    {CKO_DATA, 0, Make<CDataObject>},
    {CKO_CERTIFICATE, CKC_X_509, Make<CCertificateObject>},
    {CKO_MECHANISM, 0, Make<CMechObject>},
    {CKO_VENDOR_KEY_CONTAINER, 0, Make<CContainerObject>, false},
    {CKO_PUBLIC_KEY, CKK_RSA, Make<CRsaPublicKeyObject>},
    {CKO_PRIVATE_KEY, CKK_RSA, Make<CRsaPrivateKeyObject>},
    {CKO_PUBLIC_KEY, CKK_EC, Make<CEcPublicKeyObject>},
    {CKO_PRIVATE_KEY, CKK_EC, Make<CEcPrivateKeyObject>},
    {CKO_PUBLIC_KEY, CKK_DH, MakeDh<false>, false},
    {CKO_PRIVATE_KEY, CKK_DH, MakeDh<true>, false},
    {CKO_SECRET_KEY, CKK_GENERIC_SECRET, Make<CGeneralSecretObject>},
    {CKO_SECRET_KEY, CKK_RC2, Make<CRc2Object>},
    {CKO_SECRET_KEY, CKK_RC4, Make<CRc4Object>},
    {CKO_SECRET_KEY, CKK_DES, Make<CDesObject>},
    {CKO_SECRET_KEY, CKK_DES3, Make<CDes3Object>},
    {CKO_SECRET_KEY, CKK_AES, Make<CAesObject>},
    {CKO_SECRET_KEY, CKK_TOKEN_CIPHER16, Make<CTokenCipher16Object>, true, CKM_TOKEN_CIPHER16_KEY_GEN},
    {CKO_SECRET_KEY, CKK_TOKEN_CIPHER32, Make<CTokenCipher32Object>, true, CKM_TOKEN_CIPHER32_KEY_GEN},
};

// A CK_ULONG attribute of the record: exactly 4 bytes (anything else counts as unreadable).
bool RecordUlong(const uint8_t* record, size_t length, CK_ATTRIBUTE_TYPE type, CK_ULONG& value) {
  CK_ATTRIBUTE a{};
  // Fails when the attribute is absent, has no value, or is not exactly 4 bytes long, so a stored
  // class or type can never be wider than 32 bits.
  if (!FindRecordAttribute(record, length, type, &a) || a.ulValueLen != 4 || a.pValue == nullptr) return false;
  // Read little-endian whatever the host is; bytes 01 00 00 00 give 1.
  value = platform::ByteReader::LoadU32Le(static_cast<const uint8_t*>(a.pValue));
  return true;
}

}  // namespace

CK_ATTRIBUTE_TYPE SelectorAttribute(CK_OBJECT_CLASS cls) {
  // Certificates are tested before keys; every other class yields 0, which callers take as having
  // no selector.
  if (cls == CKO_CERTIFICATE) return CKA_CERTIFICATE_TYPE;
  return IsKeyClass(cls) ? CKA_KEY_TYPE : 0;
}

bool IsKeyClass(CK_OBJECT_CLASS cls) {
  return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
}

const ObjectKind* FindObjectKind(CK_OBJECT_CLASS cls, CK_ULONG selector) {
  // For a class without a selector, the first row of that class matches whatever selector is
  // passed, so such a class can only ever have one row that is reached.
  const bool selects = SelectorAttribute(cls) != 0;
  for (const ObjectKind& kind : kObjectKinds) {
    if (kind.cls == cls && (!selects || kind.selector == selector)) return &kind;
  }
  return nullptr;
}

std::shared_ptr<Obj_base> CreateKeyObject(uint32_t slotId, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
  // Non-key classes give null here even when the table has a row for them; clientMay and
  // requiredMechanism are not checked.
  const ObjectKind* kind = IsKeyClass(cls) ? FindObjectKind(cls, keyType) : nullptr;
  return kind != nullptr ? kind->make(slotId) : nullptr;
}

RecordObject MakeObjectForRecord(uint32_t slotId, const uint8_t* record, size_t length) {
  CK_ULONG cls = 0;
  // An unreadable class refuses the record rather than skipping it.
  if (!RecordUlong(record, length, CKA_CLASS, cls)) return {RecordKind::kRefused, nullptr};
  CK_ULONG selector = 0;
  // Only classes with a selector read a second attribute: a CKO_CERTIFICATE record must carry a
  // 4-byte CKA_CERTIFICATE_TYPE, while a CKO_DATA record keeps selector 0.
  if (CK_ATTRIBUTE_TYPE type = SelectorAttribute(cls); type != 0 && !RecordUlong(record, length, type, selector)) {
    return {RecordKind::kRefused, nullptr};
  }
  const ObjectKind* kind = FindObjectKind(cls, selector);
  // A key the library cannot use is an error; any other object it has no class for stays as it is.
  if (kind == nullptr) return {IsKeyClass(cls) ? RecordKind::kRefused : RecordKind::kSkip, nullptr};
  std::shared_ptr<Obj_base> object = kind->make(slotId);
  // A null from make means MakeObject caught an allocation failure, which is reported as a
  // refusal.
  if (!object) return {RecordKind::kRefused, nullptr};
  return {RecordKind::kBuild, std::move(object)};
}

}  // namespace r7k
