#include "pkcs11/secret_key_base.h"

namespace r7k {

CK_RV CSecretKeyBase::InitDefaultAttributes() {
  CTemplate t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, true)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_LABEL)
      .Ulong(CKA_KEY_TYPE, m_keyType)
      .Empty(CKA_ID)
      .Empty(CKA_START_DATE)
      .Empty(CKA_END_DATE)
      .Bool(CKA_DERIVE, false)
      .Bool(CKA_LOCAL, false)
      .Bool(CKA_SENSITIVE, false)
      .Bool(CKA_ENCRYPT, true)
      .Bool(CKA_DECRYPT, true)
      .Bool(CKA_SIGN, false)
      .Bool(CKA_VERIFY, false)
      .Bool(CKA_WRAP, false)
      .Bool(CKA_UNWRAP, false)
      .Bool(CKA_EXTRACTABLE, true)
      .Bool(CKA_ALWAYS_SENSITIVE, false)
      .Bool(CKA_NEVER_EXTRACTABLE, false)
      .Empty(CKA_VALUE)
      .Empty(CKA_VALUE_LEN);
  if (CK_RV rv = LoadTemplate(t); rv != CKR_OK) return rv;
  return LoadExtensions();
}

CK_RV CSecretKeyBase::LoadExtensions() {
  CTemplate ext;
  ext.Bool(CKA_WRAP_WITH_TRUSTED, false).Empty(CKA_UNWRAP_TEMPLATE).Empty(CKA_WRAP_TEMPLATE).Empty(CKA_CHECK_VALUE);
  return LoadExtensionTemplate(ext);
}

CK_RV CSecretKeyBase::KeyValue(const CAttribute*& value) const {
  value = ValueOf(CKA_VALUE);
  return value != nullptr ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

bool HasIv(const CK_MECHANISM& mechanism, size_t length) {
  return mechanism.pParameter != nullptr && mechanism.ulParameterLen == length;
}

}  // namespace r7k
