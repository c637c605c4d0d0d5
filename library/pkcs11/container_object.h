#pragma once
// The key container object: binds up to six keys and certificates into one CryptoAPI key
// container, and the container-name convention every member shares.
//
// CKA_VALUE is exactly 24 bytes: six u32 little-endian object handles (0 = empty), by kind:
// 1 exchange public key, 2 exchange private key, 3 exchange certificate, 4 signature public key,
// 5 signature private key, 6 signature certificate. A handle is the object's id, so the entries of
// token objects stay valid across processes and loads. A container is always a public token object.
//
// CKA_CONTAINER_NAME is single-byte text with its NUL counted in the length; a name whose text
// before the first NUL is empty counts as no name. Names the library makes itself are the 40
// upper-case hexadecimal characters of the SHA-1 of an RSA modulus (length 41).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/obj_base.h"

namespace r7k {

inline constexpr size_t kContainerValueLength = 24;
inline constexpr int kContainerKinds = 6;
enum ContainerKind : int {
  kKindNone = 0,
  kKindExchangePublic = 1,
  kKindExchangePrivate = 2,
  kKindExchangeCertificate = 3,
  kKindSignaturePublic = 4,
  kKindSignaturePrivate = 5,
  kKindSignatureCertificate = 6,
};

// The kind under which a container holds a key: a private key with CKA_DECRYPT TRUE 2, FALSE 5; a
// public key with CKA_ENCRYPT TRUE 1, FALSE 4; 0 for anything else (the flag must be one byte).
int KeyUsageCode(const Obj_base& key);

// True when the attribute holds a usable name (text before the first NUL not empty).
bool HasContainerName(const CAttribute* name);
// The name's text up to its first NUL, widened; empty for no name.
std::u16string ContainerNameText(const CAttribute* name);
// The library's name for an RSA modulus (big-endian, leading zeros allowed): 40 upper-case hex
// characters of the SHA-1 of its minimal form, and a NUL (41 bytes). Empty when it cannot be made.
std::string ContainerNameOfModulus(const uint8_t* modulus, size_t length);
// The minimal big-endian RSA modulus of a DER X.509 certificate; false when the bytes are not a
// certificate with an RSA key.
bool CertificateRsaModulus(const uint8_t* der, size_t length, std::vector<uint8_t>& modulus);

class CContainerObject : public Obj_base {
 public:
  explicit CContainerObject(uint32_t slotId);
  ~CContainerObject() override;

  CK_RV InitDefaultAttributes() override;

  // 0 when the kind is empty, out of range or the value is not 24 bytes.
  CK_OBJECT_HANDLE GetHandle(int kind) const;
  // Kind 0 changes nothing; 0xD0 without CKA_VALUE, 0xD1 when it is not 24 bytes, 7 for a kind or
  // handle out of range. The value changes in place and the object is not marked modified.
  CK_RV SetHandle(int kind, CK_OBJECT_HANDLE handle);
  // The first kind whose entry holds the handle; 0 when none does (and for handle 0).
  int KindOfHandle(CK_OBJECT_HANDLE handle) const;
  bool HasAnyHandle() const;
  // The object of a kind through the slot; null when the slot, the kind or the handle is unknown.
  std::shared_ptr<Obj_base> GetKeyObject(int kind) const;
  std::u16string GetName() const;
};

}  // namespace r7k
