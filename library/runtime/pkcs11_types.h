#pragma once
// PKCS#11 types and constants (p11-kit's header, Linux ABI) plus the vendor values of this token.
#include <p11-kit/pkcs11.h>

namespace r7k {
constexpr CK_OBJECT_CLASS CKO_VENDOR_KEY_CONTAINER = 0x8043544EUL;
constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = 0x80455053UL;
constexpr CK_ATTRIBUTE_TYPE CKA_REAL_KEY_INDEX = 0x80455054UL;
// Carried empty by certificates and RSA keys and never written into their records.
constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_RESERVED = 0x80455055UL;
}  // namespace r7k
