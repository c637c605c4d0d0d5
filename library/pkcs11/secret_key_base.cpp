/*
 * Gives the symmetric keys their shared default and extension attributes, the CKA_VALUE lookup and
 * the IV-length test.
 */
#include "pkcs11/secret_key_base.h"

namespace r7k {

CK_RV CSecretKeyBase::InitDefaultAttributes() {
  if (CK_RV rv = CKeyDefaults(CKO_SECRET_KEY, m_keyType).LoadInto(*this); rv != CKR_OK) return rv;
  return LoadExtensions();
}

CK_RV CSecretKeyBase::LoadExtensions() {
  CTemplate ext;
  ext.Bool(CKA_WRAP_WITH_TRUSTED, false).Empty(CKA_UNWRAP_TEMPLATE).Empty(CKA_WRAP_TEMPLATE).Empty(CKA_CHECK_VALUE);
  return LoadExtensionTemplate(ext);
}

CK_RV CSecretKeyBase::KeyValue(const CAttribute*& value) const {
  value = ValueOf(CKA_VALUE);
  // A null from ValueOf covers both a missing and an empty value.
  return value != nullptr ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

bool HasIv(const CK_MECHANISM& mechanism, size_t length) {
  // Any other parameter length, shorter or longer, is not an IV.
  return mechanism.pParameter != nullptr && mechanism.ulParameterLen == length;
}

}  // namespace r7k
