#pragma once
// Makes the key object of a record class and key type: what the token store and the slot call
// when they create a key. The object comes without its default template.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "pkcs11/obj_base.h"

namespace r7k {

// An object of class T, or null without memory.
template <class T, class... Args>
std::shared_ptr<Obj_base> MakeObject(Args&&... args) {
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Public keys (CKO_PUBLIC_KEY) and private keys (CKO_PRIVATE_KEY) of RSA, EC and DH; secret keys
// (CKO_SECRET_KEY) of DES, DES3, AES, RC2, RC4, the generic secret and the two token ciphers.
// Null for any other class or type, or without memory.
std::shared_ptr<Obj_base> CreateKeyObject(uint32_t slotId, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);

}  // namespace r7k
