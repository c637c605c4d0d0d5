/*
 * Stores up to six object handles in a container's 24-byte CKA_VALUE, and provides helpers that
 * place a key under a kind and name a container. GetHandle is the only reader of the value.
 * KindOfHandle, HasAnyHandle and GetKeyObject all go through it, so a value of the wrong length
 * reads as six empty entries. Names come either from CKA_CONTAINER_NAME or from the SHA-1 of an
 * RSA modulus, which CertificateRsaModulus can take from a certificate.
 */
#include "pkcs11/container_object.h"

#include <openssl/evp.h>

#include <optional>

#include "pkcs11/object_source.h"
#include "platform/bytes.h"
#include "platform/cert.h"
#include "runtime/strings.h"

namespace r7k {

int KeyUsageCode(const Obj_base& key) {
  const CK_OBJECT_CLASS cls = key.GetClass();
  // Only private keys (checked by CKA_DECRYPT) and public keys (checked by CKA_ENCRYPT) have a
  // usage flag; any other class gives 0 and ends here.
  const CK_ATTRIBUTE_TYPE flag = cls == CKO_PRIVATE_KEY ? CKA_DECRYPT : cls == CKO_PUBLIC_KEY ? CKA_ENCRYPT : 0;
  if (flag == 0) return kKindNone;
  const CAttribute* a = key.FindAttribute(flag);
  if (a == nullptr || a->Length() != 1) return kKindNone;
  const bool set = a->GetByte() == uint8_t{CK_TRUE};
  // A private key with CKA_DECRYPT TRUE goes to kind 2 (exchange); with FALSE it goes to kind 5
  // (signature).
  if (cls == CKO_PRIVATE_KEY) return set ? kKindExchangePrivate : kKindSignaturePrivate;
  return set ? kKindExchangePublic : kKindSignaturePublic;
}

bool HasContainerName(const CAttribute* name) {
  // A lone NUL (length 1) and a name that starts with a NUL both count as no name.
  return name != nullptr && name->Length() >= 2 && name->Value()[0] != 0;
}

std::u16string ContainerNameText(const CAttribute* name) {
  if (!HasContainerName(name)) return {};
  std::u16string text;
  for (size_t i = 0; i < name->Length() && name->Value()[i] != 0; ++i) text.push_back(name->Value()[i]);
  return text;
}

std::string ContainerNameOfModulus(const uint8_t* modulus, size_t length) {
  // Leading zero bytes are dropped, so 00 01 AB and 01 AB hash alike; an all-zero modulus gives no
  // name.
  while (length > 0 && *modulus == 0) {
    ++modulus;
    --length;
  }
  if (length == 0) return {};
  uint8_t digest[20];
  unsigned int digestLength = 0;
  if (EVP_Digest(modulus, length, digest, &digestLength, EVP_sha1(), nullptr) != 1 || digestLength != 20) return {};
  char hex[41];
  size_t capacity = sizeof hex;
  if (!BytesToHexString(digest, sizeof digest, hex, capacity)) return {};
  return std::string(hex, 41);  // the NUL is part of the name
}

bool CertificateRsaModulus(const uint8_t* der, size_t length, std::vector<uint8_t>& modulus) {
  modulus.clear();
  std::optional<platform::Certificate> cert = platform::Certificate::Decode(der, length);
  return cert && cert->RsaModulus(modulus);
}

CContainerObject::CContainerObject(uint32_t slotId) : Obj_base(slotId) { SetClassName(u"Container Object"); }

CContainerObject::~CContainerObject() = default;

CK_RV CContainerObject::InitDefaultAttributes() {
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_VENDOR_KEY_CONTAINER)
      .Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, false)
      .Empty(CKA_VALUE)
      .Empty(CKA_CONTAINER_NAME);
  return LoadTemplate(t);
}

CK_OBJECT_HANDLE CContainerObject::GetHandle(int kind) const {
  const CAttribute* value = FindAttribute(CKA_VALUE);
  if (kind < 1 || kind > kContainerKinds || value == nullptr || value->Length() != kContainerValueLength) return 0;
  // Kind k reads bytes 4(k-1) to 4k-1, so kind 3 reads bytes 8 to 11.
  return platform::ByteReader::LoadU32Le(value->Value() + 4 * (kind - 1));
}

CK_RV CContainerObject::SetHandle(int kind, CK_OBJECT_HANDLE handle) {
  // Kind 0 succeeds before any check, even without CKA_VALUE. The other checks run in the order
  // written, so a bad kind on an object with no value returns CKR_TEMPLATE_INCOMPLETE.
  if (kind == 0) return CKR_OK;
  CAttribute* value = FindAttribute(CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (value->Length() != kContainerValueLength) return CKR_TEMPLATE_INCONSISTENT;
  if (kind < 0 || kind > kContainerKinds || handle > 0xFFFFFFFFUL) return CKR_ARGUMENTS_BAD;
  uint8_t bytes[kContainerValueLength];
  std::copy(value->Value(), value->Value() + kContainerValueLength, bytes);
  platform::StoreU32Le(bytes + 4 * (kind - 1), static_cast<uint32_t>(handle));
  const bool wasModified = IsModified();
  const CK_RV rv = value->SetValue(bytes, sizeof bytes);
  // Storing a handle does not by itself mark the object modified, but a change made before the
  // call stays marked.
  if (!wasModified) ClearModified();
  return rv;
}

int CContainerObject::KindOfHandle(CK_OBJECT_HANDLE handle) const {
  if (handle == 0) return kKindNone;
  for (int kind = 1; kind <= kContainerKinds; ++kind) {
    // Kinds are tried in ascending order, so a handle stored twice reports the lower kind.
    if (GetHandle(kind) == handle) return kind;
  }
  return kKindNone;
}

bool CContainerObject::HasAnyHandle() const {
  for (int kind = 1; kind <= kContainerKinds; ++kind) {
    if (GetHandle(kind) != 0) return true;
  }
  return false;
}

std::shared_ptr<Obj_base> CContainerObject::GetKeyObject(int kind) const {
  const CK_OBJECT_HANDLE handle = GetHandle(kind);
  if (handle == 0) return nullptr;
  IObjectSource* source = GetObjectSource(GetSlotId());
  return source != nullptr ? source->GetObjectByHandle(handle) : nullptr;
}

std::u16string CContainerObject::GetName() const { return ContainerNameText(FindAttribute(CKA_CONTAINER_NAME)); }

}  // namespace r7k
