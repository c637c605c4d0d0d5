/*
 * Turns a (class, key type) pair into a newly made key object bound to the slot id. Objects come
 * from MakeObject, which answers null instead of throwing when memory runs out. Any unlisted class
 * or type also gives null, so callers test only for null.
 */
#include "pkcs11/key_factory.h"

#include <new>

#include "pkcs11/des_key_objects.h"
#include "pkcs11/dh_key_object.h"
#include "pkcs11/ec_key_objects.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/token_cipher_keys.h"

namespace r7k {

std::shared_ptr<Obj_base> CreateKeyObject(uint32_t slotId, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
  if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
    const bool isPrivate = cls == CKO_PRIVATE_KEY;
    switch (keyType) {
      case CKK_RSA:
        return isPrivate ? MakeObject<CRsaPrivateKeyObject>(slotId) : MakeObject<CRsaPublicKeyObject>(slotId);
      case CKK_EC:
        return isPrivate ? MakeObject<CEcPrivateKeyObject>(slotId) : MakeObject<CEcPublicKeyObject>(slotId);
      case CKK_DH:
        // DH uses one class for both sides, told apart by the constructor's private flag.
        return MakeObject<CDhKeyObject>(slotId, isPrivate);
      default:
        return nullptr;
    }
  }
  // Any class other than the three key classes ends here with null.
  if (cls != CKO_SECRET_KEY) return nullptr;
  switch (keyType) {
    case CKK_DES:
      return MakeObject<CDesObject>(slotId);
    case CKK_DES3:
      return MakeObject<CDes3Object>(slotId);
    case CKK_AES:
      return MakeObject<CAesObject>(slotId);
    case CKK_RC2:
      return MakeObject<CRc2Object>(slotId);
    case CKK_RC4:
      return MakeObject<CRc4Object>(slotId);
    case CKK_GENERIC_SECRET:
      return MakeObject<CGeneralSecretObject>(slotId);
    case CKK_TOKEN_CIPHER16:
      return MakeObject<CTokenCipher16Object>(slotId);
    case CKK_TOKEN_CIPHER32:
      return MakeObject<CTokenCipher32Object>(slotId);
    default:
      return nullptr;
  }
}

}  // namespace r7k
