// Implementation functions of the entry points whose work the library does not offer yet.
#include "pkcs11/impl.h"

namespace r7k {

CK_RV C_WrapKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key, unsigned char *wrapped_key, unsigned long *wrapped_key_len) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_UnwrapKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key, unsigned char *wrapped_key, unsigned long wrapped_key_len, CK_ATTRIBUTE_PTR templ, unsigned long attribute_count, CK_OBJECT_HANDLE *key) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV C_DeriveKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, unsigned long attribute_count, CK_OBJECT_HANDLE *key) { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // namespace r7k
